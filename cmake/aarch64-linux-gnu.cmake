# Cross-build for 64-bit ARM Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the target's GoogleTest from Debian multiarch
# (libgtest-dev:arm64). Programs run under qemu-user, which takes the
# target's loader and libraries from the cross compiler's own tree.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /usr/aarch64-linux-gnu)
