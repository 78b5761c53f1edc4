# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TQCN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TQCN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TQCN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TQCN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TQCN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${TQCN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
# The dependency prefix (zlib, libarchive, Qt) joins the compiler's own root; host programs (moc,
# rcc) are never looked up there.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${TQCN_MINGW_TRIPLE})
if(DEFINED ENV{TQCN_WINDOWS_PREFIX})
    list(APPEND CMAKE_FIND_ROOT_PATH $ENV{TQCN_WINDOWS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
