# SPDX-License-Identifier: MIT
# QtTest for the Windows build. The Qt built for Windows comes without its Test module, so the
# module's sources (src/testlib of Debian's qt6-base, unpacked by .ci/windows-deps) are built
# here against that Qt, as Qt6Test.dll beside the tests. Its public headers, generated ones
# included, are those of the host's Qt of the same version (Debian's qt6-base-dev), with the
# Windows build's own features. Defines the target Qt6::Test, or nothing where the sources
# are absent.
set(FERRIK_QTTEST_SOURCE "${FERRIK_WINDOWS_DEPS}/qttest-src" CACHE PATH
  "src/testlib of Qt's qtbase sources, of the Windows Qt's version")
file(GLOB ferrik_host_qttest /usr/include/*/qt6/QtTest/qttestglobal.h)
if(TARGET Qt6::Test OR NOT EXISTS "${FERRIK_QTTEST_SOURCE}/qtestcase.cpp" OR NOT ferrik_host_qttest)
  return()
endif()
list(GET ferrik_host_qttest 0 ferrik_host_qttest)
get_filename_component(ferrik_host_qttest "${ferrik_host_qttest}" DIRECTORY)
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)

set(include "${CMAKE_BINARY_DIR}/qttest-include")
file(GLOB public "${ferrik_host_qttest}/*")
file(COPY ${public} DESTINATION "${include}/QtTest")
file(GLOB private "${FERRIK_QTTEST_SOURCE}/*_p.h" "${FERRIK_QTTEST_SOURCE}/3rdparty/*_p.h")
file(COPY ${private} DESTINATION "${include}/QtTest/private")
# The features as a Windows build has them: no valgrind there.
file(WRITE "${include}/QtTest/qttestlib-config.h"
  "#define QT_FEATURE_testlib_selfcover -1\n#define QT_FEATURE_itemmodeltester 1\n"
  "#define QT_FEATURE_valgrind -1\n")

set(sources)
foreach(name qabstracttestlogger qasciikey qbenchmark qbenchmarkevent qbenchmarkmeasurement
    qbenchmarkmetric qbenchmarkperfevents qcsvbenchmarklogger qjunittestlogger qplaintestlogger
    qsignaldumper qtaptestlogger qteamcitylogger qtestblacklist qtestcase qtestdata qtestelement
    qtestelementattribute qtestjunitstreamer qtestlog qtestmouse qtestresult qtesttable
    qxmltestlogger qabstractitemmodeltester)
  list(APPEND sources "${FERRIK_QTTEST_SOURCE}/${name}.cpp")
endforeach()
# The headers whose classes moc reads.
list(APPEND sources "${include}/QtTest/qtesteventloop.h" "${include}/QtTest/qsignalspy.h")
add_library(ferrik_qttest SHARED ${sources})
set_target_properties(ferrik_qttest PROPERTIES OUTPUT_NAME Qt6Test PREFIX "" AUTOMOC ON
  CXX_VISIBILITY_PRESET default)
target_include_directories(ferrik_qttest SYSTEM PUBLIC "${include}" "${include}/QtTest"
  PRIVATE "${include}/QtTest/private")
target_compile_definitions(ferrik_qttest
  PRIVATE QT_BUILD_TESTLIB_LIB QT_USE_QSTRINGBUILDER QT_NO_CAST_TO_ASCII QT_NO_DATASTREAM QT_NO_FOREACH
          QT_NO_MESSAGELOGCONTEXT
  INTERFACE QT_TESTLIB_LIB
            QT_TESTCASE_BUILDDIR="$<TARGET_PROPERTY:BINARY_DIR>"
            QT_TESTCASE_SOURCEDIR="$<TARGET_PROPERTY:SOURCE_DIR>")
# Qt's own sources, built as Qt builds them: not with this project's warnings.
target_compile_options(ferrik_qttest PRIVATE -w)
target_link_libraries(ferrik_qttest PUBLIC Qt6::Core Qt6::Gui Qt6::Widgets PRIVATE Qt6::CorePrivate)
add_dependencies(ferrik_qttest ferrik_mingw_runtime)
add_library(Qt6::Test ALIAS ferrik_qttest)
