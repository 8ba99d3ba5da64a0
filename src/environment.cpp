// Wipes the environment before the run confines itself (see environment.h).
#include "environment.h"

#include <sys/auxv.h>
#include <unistd.h>

#include <bit>
#include <cstddef>
#include <cstdint>

#include "run_under.h"
#include "vector_registers.h"

namespace {

// The bytes are read and written one at a time through volatile pointers:
// the compiler can neither leave out stores that nothing reads again nor
// turn the loops into vector code, and no C library function that reads
// a string is called (getauxval, which copies none, is the only one),
// whose vector code would leave pieces of the strings in registers.
std::size_t length_of(const char* text)
{
    const volatile char* at = text;
    std::size_t length = 0;
    while (at[length] != '\0') {
        ++length;
    }
    return length;
}

void zero_bytes(char* bytes, std::size_t length)
{
    volatile char* at = bytes;
    for (std::size_t i = 0; i < length; ++i) {
        at[i] = '\0';
    }
}

struct area {
    char* begin = nullptr;
    std::size_t length = 0;
};

// The area where the kernel laid the environment's strings, one after the
// other: from the end of the last argument to the program's path
// (AT_EXECFN), which the kernel lays right after them (the area that
// /proc/PID/environ shows). The loader may have changed what it holds
// (GLIBC_TUNABLES is cut up in place) but not where it lies. Under
// valgrind, which lays out the first stack its own way (with the 16
// random bytes of AT_RANDOM between the strings and the path), and where
// the layout is not the kernel's (no string ends where the path begins),
// none is returned, and only the strings environ points at are wiped.
area kernel_area(int argc, char** argv)
{
    if (argc < 1 || argv == nullptr || argv[argc - 1] == nullptr || running_on_valgrind()) {
        return {};
    }
    char* const last = argv[argc - 1];
    char* const begin = last + length_of(last) + 1;
    char* const end = std::bit_cast<char*>(getauxval(AT_EXECFN));
    const auto from = reinterpret_cast<std::uintptr_t>(begin);
    const auto to = reinterpret_cast<std::uintptr_t>(end);
    if (to <= from || *static_cast<const volatile char*>(end - 1) != '\0') {
        return {};
    }
    return {begin, to - from};
}

} // namespace

void wipe_environment(int argc, char** argv)
{
    if (sanitizer_runtime_loaded()) {
        return;
    }
    // The kernel's area and the registers are wiped whatever environ
    // holds: code run before the program (a preloaded library that called
    // clearenv) may have emptied it, or set it to null, and left the
    // strings where the kernel laid them.
    const area laid = kernel_area(argc, argv);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        zero_bytes(*entry, length_of(*entry));
        *entry = nullptr;
    }
    zero_bytes(laid.begin, laid.length);
    clear_vector_registers();
}
