# Cross-building for 64-bit Windows with Debian's MinGW-w64. The "posix" flavour of the
# compilers is the one whose C++ runtime has std::thread and std::mutex.
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DSORANE_FFTW_PREFIX=<FFTW3 built for Windows>
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SORANE_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SORANE_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SORANE_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${SORANE_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${SORANE_MINGW} ${SORANE_FFTW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config finds the cross-built FFTW3 and nothing of the build machine's.
if(SORANE_FFTW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${SORANE_FFTW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# The C and C++ runtimes and winpthreads linked in, so that the products need nothing
# beside them but Windows' own DLLs. No link time in the headers: the same sources give
# the same bytes, and so the same release zip.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")

# Programs built here run under Wine when the tests run them.
find_program(SORANE_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(SORANE_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SORANE_WINE64})
endif()
