# Cross-builds the Windows executables with Debian's mingw-w64 (the posix thread model:
# the win32 one has no std::thread or std::mutex); cmake/windows.cmake runs the tests
# under Wine.
# QUILLMARK_WINDOWS_DEPS is the folder scripts/build prepares: header-only libraries in
# include/, GoogleTest installed under gtest/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(QUILLMARK_WINDOWS_DEPS "" CACHE PATH "Header-only libraries and GoogleTest built for Windows")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${QUILLMARK_WINDOWS_DEPS}/gtest)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLL beside the executables but the system's.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# GCC 12 miscompiles or fails to link some C++23 code at -O0 in static Windows builds
# (GCC bug 110572): the test builds use -Og.
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
