#include <gtest/gtest.h>

#include "sbk/base/Fatal.h"

using namespace sbk;

TEST(FatalDeathTest, WritesPrefixedLineAndExitsWithStatus)
{
    EXPECT_EXIT(fatalError("Something in somewhere "), testing::ExitedWithCode(1),
                "^Fatal Error: Something in somewhere \n$");
    EXPECT_EXIT(fatalError("Other", 3), testing::ExitedWithCode(3), "^Fatal Error: Other\n$");
}
