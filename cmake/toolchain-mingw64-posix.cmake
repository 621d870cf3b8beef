# SPDX-License-Identifier: MIT
# Cross-building for 64-bit Windows with Debian's mingw-w64. The -posix flavour of the
# compilers: its runtime gives std::thread and std::mutex, which the win32 flavour lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ferrik_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER /usr/bin/${ferrik_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER /usr/bin/${ferrik_mingw}-g++-posix)
set(CMAKE_RC_COMPILER /usr/bin/${ferrik_mingw}-windres)
# The gcc- wrappers, so that archives of LTO objects would work too.
set(CMAKE_AR /usr/bin/${ferrik_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB /usr/bin/${ferrik_mingw}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_STRIP /usr/bin/${ferrik_mingw}-strip CACHE FILEPATH "")
set(CMAKE_OBJCOPY /usr/bin/${ferrik_mingw}-objcopy CACHE FILEPATH "")

# Libraries, headers and packages from the mingw sysroot and whatever the configure line adds
# (the Windows Qt); programs (moc, rcc, wine) from the host.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ferrik_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
