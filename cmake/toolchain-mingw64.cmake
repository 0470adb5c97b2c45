# Cross-building the 64-bit Windows plug-in on Linux with mingw-w64.
#
#   cmake -G Ninja -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
#
# The posix thread model is required: under the win32 model (what the plain
# x86_64-w64-mingw32-g++ selects on Debian) std::mutex and std::thread do not
# exist. The same file is passed on to the ncnn build, so both are built by
# the same compiler.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(SR_MINGW_TRIPLE x86_64-w64-mingw32)

find_program(CMAKE_C_COMPILER NAMES ${SR_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${SR_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${SR_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${SR_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${SR_MINGW_TRIPLE}-ranlib REQUIRED)

# Libraries, headers and packages come from the mingw-w64 sysroot only, never
# from the Linux host; programs (python, patch) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${SR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every Windows module of the project links libgcc, the C++ runtime,
# winpthread and libgomp statically: the plug-in has to import only system
# DLLs, and test programs then run under Wine without mingw's DLLs beside
# them. (For a DLL this is safe on mingw: the system libraries exist only as
# import libraries, so -static still links them to their DLLs.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
