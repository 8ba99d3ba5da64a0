// The tests' main: every test under its bound against hanging.
#include <gtest/gtest.h>

#include "hang_guard.h"

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    bound_every_test();
    return RUN_ALL_TESTS();
}
