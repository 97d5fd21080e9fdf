# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (GCC, posix threads). The libraries of the
# target live in a prefix built by cmake/windows/deps.sh; pass it as -DLUMAQ_MINGW_PREFIX=<dir>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LUMAQ_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LUMAQ_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMAQ_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMAQ_MINGW_HOST}-windres)

# try_compile runs this file again in a fresh project; it must see the prefix there too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LUMAQ_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${LUMAQ_MINGW_HOST} ${LUMAQ_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only the target's .pc files, never the build machine's.
if(LUMAQ_MINGW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} ${LUMAQ_MINGW_PREFIX}/lib/pkgconfig:/usr/${LUMAQ_MINGW_HOST}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()

# Test executables (and GoogleTest's discovery) run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
