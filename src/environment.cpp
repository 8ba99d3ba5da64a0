// Wipes the environment before the run confines itself (see environment.h).
#include "environment.h"

#include <unistd.h>

#include <cstring>

#include "run_under.h"

void wipe_environment()
{
    if (sanitizer_runtime_loaded() || environ == nullptr) {
        return;
    }
    // explicit_bzero, since nothing in the program reads the bytes again:
    // a plain memset of memory never read could be left out.
    for (char** entry = environ; *entry != nullptr; ++entry) {
        explicit_bzero(*entry, std::strlen(*entry));
        *entry = nullptr;
    }
}
