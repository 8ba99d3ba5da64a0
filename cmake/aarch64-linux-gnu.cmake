# Cross-build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the target's GoogleTest from Debian
# multiarch (libgtest-dev:arm64). Programs run under qemu-user, found on
# PATH, which takes the target's loader from the cross compiler's own
# tree. They are linked to find the C and C++ libraries there too: the
# multiarch C library that GoogleTest brings (libc6:arm64) may be of
# another build than that loader, and the two do not mix (a program that
# starts a thread then hangs).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath,/usr/aarch64-linux-gnu/lib")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath,/usr/aarch64-linux-gnu/lib")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath,/usr/aarch64-linux-gnu/lib")
