#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"

using namespace sbk;

TEST(FatalDeathTest, WritesPrefixedLineAndExitsWithStatus)
{
    EXPECT_EXIT(fatalError("Something in somewhere "), testing::ExitedWithCode(1),
                "^Fatal Error: Something in somewhere \n$");
    EXPECT_EXIT(fatalError("Other", 3), testing::ExitedWithCode(3), "^Fatal Error: Other\n$");
}

// The message of what fatalError throws under a scope, or "" when it did not.
static std::string thrownText(const std::string& text, int status)
{
    try {
        fatalError(text, status);
    } catch (const SBKerror& e) {
        return e.what();
    }
}

TEST(FatalDeathTest, ThrowsOnlyWhileAScopeLivesOnTheThread)
{
    {
        testing::internal::CaptureStderr();
        FatalErrorsThrow outer;
        {
            FatalErrorsThrow inner;
            EXPECT_EQ(thrownText("Singular Matrix in gaussj", 0), "Singular Matrix in gaussj");
        }
        // Still inside the outer scope: scopes nest.
        EXPECT_TRUE(fatalErrorsThrow());
        EXPECT_EQ(thrownText("Trailing blank ", 1), "Trailing blank ");
        // Another thread has no scope of its own.
        bool otherThrows = true;
        std::thread([&] { otherThrows = fatalErrorsThrow(); }).join();
        EXPECT_FALSE(otherThrows);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    EXPECT_FALSE(fatalErrorsThrow());
    EXPECT_EXIT(fatalError("After the scope"), testing::ExitedWithCode(1),
                "^Fatal Error: After the scope\n$");
}
