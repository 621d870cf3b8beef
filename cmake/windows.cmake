# SPDX-License-Identifier: MIT
# The cross-built Windows programs: where their libraries come from, where they are put, the
# DLLs they need beside them, and wine to run the tests.

# Qt and libsodium built for Windows, as .ci/windows-deps unpacks them.
set(FERRIK_WINDOWS_DEPS "${PROJECT_BINARY_DIR}" CACHE PATH
  "Folder holding qt6-mingw/ and sodium-mingw/ (made by .ci/windows-deps)")
foreach(dep qt6-mingw sodium-mingw xxhash-mingw)
  list(APPEND CMAKE_PREFIX_PATH "${FERRIK_WINDOWS_DEPS}/${dep}")
  list(APPEND CMAKE_FIND_ROOT_PATH "${FERRIK_WINDOWS_DEPS}/${dep}")
endforeach()
if(FERRIK_BUILD_APP AND NOT EXISTS "${FERRIK_WINDOWS_DEPS}/qt6-mingw/lib/cmake/Qt6")
  message(FATAL_ERROR "No Qt for Windows in ${FERRIK_WINDOWS_DEPS}/qt6-mingw: "
    "run  bash .ci/windows-deps ${FERRIK_WINDOWS_DEPS}  first")
endif()
# moc, rcc and uic are the host's own, of the same Qt version.
set(QT_HOST_PATH /usr CACHE PATH "")
file(GLOB ferrik_host_qt /usr/lib/*/cmake/Qt6/Qt6Config.cmake)
if(ferrik_host_qt)
  list(GET ferrik_host_qt 0 ferrik_host_qt)
  get_filename_component(ferrik_host_qt "${ferrik_host_qt}" DIRECTORY)
  get_filename_component(ferrik_host_qt "${ferrik_host_qt}" DIRECTORY)
  set(QT_HOST_PATH_CMAKE_DIR "${ferrik_host_qt}" CACHE PATH "")
endif()

# Every program in one folder with its DLLs, as it will be installed: Windows looks for a
# program's DLLs beside it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

# Tests run under wine, with a prefix of the build's own (about 700 MB, made on the first
# start). No display: nothing a test starts opens a window, and no dialog can wait for a click.
if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(FERRIK_WINE wine)
  if(FERRIK_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
      env -u DISPLAY WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix WINEDEBUG=-all
      # No Mono or Gecko installer at the prefix's making: nothing here needs .NET or HTML.
      WINEDLLOVERRIDES=mscoree,mshtml= ${FERRIK_WINE})
  endif()
endif()

# The mingw runtime, stripped: Debian's copies carry debug information (libstdc++ 24 MB).
# Every target with the shared flags waits for it, so no program runs before its DLLs are there.
set(ferrik_mingw_runtime)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${dll} is")
  endif()
  add_custom_command(OUTPUT ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll} ${found}
    DEPENDS ${found}
    COMMENT "Stripped ${dll} beside the programs")
  list(APPEND ferrik_mingw_runtime ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${dll})
endforeach()
add_custom_target(ferrik_mingw_runtime ALL DEPENDS ${ferrik_mingw_runtime})
add_dependencies(ferrik_options ferrik_mingw_runtime)
install(FILES ${ferrik_mingw_runtime} DESTINATION ${CMAKE_INSTALL_BINDIR})
