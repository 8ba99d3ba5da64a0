# Build for 32-bit x86 Linux with Debian's cross compiler
# (g++-i686-linux-gnu) and the target's GoogleTest from Debian multiarch
# (libgtest-dev:i386). An x86-64 kernel runs the programs natively; they
# are linked to load the cross compiler's own C and C++ libraries, which
# match it, so no i386 system libraries are needed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "-Wl,--dynamic-linker=/usr/i686-linux-gnu/lib/ld-linux.so.2 -Wl,-rpath,/usr/i686-linux-gnu/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,/usr/i686-linux-gnu/lib")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath,/usr/i686-linux-gnu/lib")
