# SPDX-License-Identifier: MIT
# cpack on Windows: an NSIS installer and a zip of the same files, ferrik-<version>-win64.
# Both programs and the DLLs beside them are installed by their own folders' rules.
install(FILES copyright DESTINATION . RENAME copyright.txt)

set(CPACK_GENERATOR NSIS ZIP)
set(CPACK_PACKAGE_FILE_NAME ferrik-${PROJECT_VERSION}-win64)
set(CPACK_PACKAGE_INSTALL_DIRECTORY Ferrik)
# CPack's default, set before installer.nsh.in is made: it names the key too.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Ferrik)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/copyright)

# makensis defaults to a 32-bit installer, which 64-bit Windows without its 32-bit layer (and
# wine without wine32) cannot start.
set(CPACK_NSIS_DEFINES "Target amd64-unicode\n!include '${CMAKE_CURRENT_BINARY_DIR}/installer.nsh'")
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

# The firewall rules, the Send to entry and the PATH entry (installer.nsh.in). Adding the bin
# folder to PATH is a section of that script's own, offered on a components page. (CPack's own
# components cannot carry it: CPack drops a component without files, and with components it
# replaces CPACK_NSIS_DEFINES, the 64-bit target above.)
configure_file(installer.nsh.in installer.nsh @ONLY)
set(CPACK_NSIS_PAGE_COMPONENTS "!insertmacro MUI_PAGE_COMPONENTS")
set(CPACK_NSIS_INSTALLER_MUI_COMPONENTS_DESC "!insertmacro FERRIK_COMPONENTS_DESC")
set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "!insertmacro FERRIK_INSTALL")
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS "!insertmacro FERRIK_UNINSTALL")

include(CPack)
