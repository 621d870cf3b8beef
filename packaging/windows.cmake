# SPDX-License-Identifier: MIT
# cpack on Windows: an NSIS installer and a zip of the same files, ferrik-<version>-win64.
# Both programs and the DLLs beside them are installed by their own folders' rules.
install(FILES copyright DESTINATION . RENAME copyright.txt)

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_FILE_NAME ferrik-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Ferrik)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/copyright)

# makensis defaults to a 32-bit installer, which 64-bit Windows without its 32-bit layer (and
# wine without wine32) cannot start.
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME Ferrik)
set(CPACK_NSIS_DISPLAY_NAME Ferrik)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/images/smb4k.ico)
set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/images/smb4k.ico)
# Apps & features shows the program's own icon resource.
set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\ferrik.exe")
# The Start menu entry: bin\ferrik.exe, whose icon is its resource. ferrik-cli has none: it
# is started from a console.
if(FERRIK_BUILD_APP)
  set(CPACK_PACKAGE_EXECUTABLES ferrik Ferrik)
endif()
set(CPACK_NSIS_EXECUTABLES_DIRECTORY bin)

include(CPack)
