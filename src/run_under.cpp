// Asks valgrind whether the program runs under it (see run_under.h).
#include "run_under.h"

#if defined(CAESAR_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#endif

bool running_on_valgrind()
{
#if defined(CAESAR_HAVE_VALGRIND_H)
    return RUNNING_ON_VALGRIND != 0;
#else
    return false;
#endif
}
