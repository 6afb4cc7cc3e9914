/*
 * Checks a single sample object: its starting state, its accessors, its feature array and its text
 * form. A sample is built with a dimension or read from a stream, then examined through its
 * getters or through featuresOf. Calls that must end the process run in a child through
 * EXPECT_EXIT, which compares the exit code and the error message. Order matters when resizing:
 * the dimension is set first and the array allocated afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sbk/data/SBKpoint.h"
#include "DataTestSupport.h"

using namespace sbk;

namespace {

// The attribute is needed because a sanitizer build leaves out the call below, and the unused
// function could then raise a warning.
[[maybe_unused]] void allocateUnderCappedAddressSpace()
{
    // The cap must come before the constructor. It lowers the hard limit too, so this belongs in a
    // death-test child.
    capAddressSpace();
    SBKpoint point(4294967295u);
}

} // namespace

TEST(SBKpointTest, NewSamplesAreRelevantWithZeroResults)
{
    SBKpoint empty;
    EXPECT_TRUE(empty.IsRelevant());
    EXPECT_EQ(empty.GetDimension(), 0u);
    EXPECT_EQ(empty.GetFeatures(), nullptr);
    EXPECT_EQ(empty.GetWeight(), 0.0);
    EXPECT_EQ(empty.GetTarget(), 0.0);
    EXPECT_EQ(empty.GetPrediction(), 0.0);

    SBKpoint sized(3);
    EXPECT_TRUE(sized.IsRelevant());
    EXPECT_EQ(sized.GetDimension(), 3u);
    EXPECT_NE(sized.GetFeatures(), nullptr);
    EXPECT_EQ(sized.GetWeight(), 0.0);
    EXPECT_EQ(sized.GetTarget(), 0.0);
    EXPECT_EQ(sized.GetPrediction(), 0.0);
}

TEST(SBKpointTest, AccessorsKeepWhatIsSet)
{
    SBKpoint point(2);
    point.GetFeature(0) = 1.25;
    point.GetFeature(1) = -3.0;
    point.SetRelevant(false);
    point.SetWeight(0.5);
    point.SetTarget(7.0);
    point.SetPrediction(-2.5);

    const SBKpoint& view = point;
    EXPECT_EQ(view.GetFeature(0), 1.25);
    EXPECT_EQ(view.GetFeature(1), -3.0);
    EXPECT_EQ(view.GetFeatures()[1], -3.0);
    EXPECT_FALSE(view.IsRelevant());
    EXPECT_EQ(view.GetWeight(), 0.5);
    EXPECT_EQ(view.GetTarget(), 7.0);
    EXPECT_EQ(view.GetPrediction(), -2.5);
}

TEST(SBKpointTest, AllocateFeaturesFollowsANewDimension)
{
    // Growing the count and reallocating must give room for every feature
    // (the sanitizer build catches a write past a stale array).
    SBKpoint point(1);
    point.SetDimension(5);
    point.AllocateFeatures();
    for (uint32_t i = 0; i < 5; ++i) {
        point.GetFeature(i) = i;
    }
    EXPECT_EQ(featuresOf(point), (std::vector<double>{0, 1, 2, 3, 4}));

    point.SetDimension(0);
    point.AllocateFeatures();
    EXPECT_EQ(point.GetDimension(), 0u);
}

TEST(SBKpointTest, StreamExtractionReadsOneSample)
{
    // Target 1.5, count 2, then features 3 and -0.4. Blank, newline and tab separate equally well,
    // and the 9 must stay unread.
    std::istringstream in(" 1.5\n2\t3 -4e-1 9");
    SBKpoint point;
    in >> point;
    ASSERT_FALSE(in.fail());
    EXPECT_EQ(point.GetTarget(), 1.5);
    EXPECT_EQ(featuresOf(point), (std::vector<double>{3, -0.4}));
    int rest = 0;
    in >> rest;
    EXPECT_EQ(rest, 9);

    // The count promises two features but the text ends after one, so readSample returns a reason
    // and leaves the stream failed.
    std::istringstream bad("1 2 3");
    SBKpoint cut;
    EXPECT_EQ(readSample(bad, cut), "cut short by the end of the file");
    EXPECT_TRUE(bad.fail());
}

TEST(SBKpointTest, StreamInsertionWritesOneResultLine)
{
    std::unique_ptr<SBKpoint> point(makePoint({0.5, -2}));
    point->SetTarget(9);
    point->SetPrediction(0.25);
    std::ostringstream out;
    out << *point;
    // A tab follows every value, even the last, and the target 9 does not appear.
    EXPECT_EQ(out.str(), "0.25\t2\t0.5\t-2\t\n");

    SBKpoint empty;
    empty.SetPrediction(-1);
    std::ostringstream none;
    none << empty;
    EXPECT_EQ(none.str(), "-1\t0\t\n");
}

TEST(SBKpointDeathTest, GetFeatureRefusesIndexAtDimension)
{
    const char* message = "^Fatal Error: Index Out of Range in SBKpoint::GetFeature\n$";
    SBKpoint point(2);
    point.GetFeature(1) = 4.0;
    EXPECT_EQ(static_cast<const SBKpoint&>(point).GetFeature(1), 4.0);
    EXPECT_EXIT(point.GetFeature(2) = 1.0, testing::ExitedWithCode(1), message);
    EXPECT_EXIT(static_cast<const SBKpoint&>(point).GetFeature(2), testing::ExitedWithCode(1),
                message);
    // As a signed 32-bit number this index would be -294967296 and pass a plain upper-bound test,
    // so the comparison has to be unsigned.
    EXPECT_EXIT(static_cast<const SBKpoint&>(point).GetFeature(4000000000u),
                testing::ExitedWithCode(1), message);
    SBKpoint empty;
    EXPECT_EXIT(empty.GetFeature(0), testing::ExitedWithCode(1), message);
}

TEST(SBKpointDeathTest, UnallocatableFeatureArrayIsFatal)
{
#ifdef SBK_UNDER_ASAN
    GTEST_SKIP() << "AddressSanitizer aborts on a failed allocation instead of returning null";
#else
    // 4294967295 doubles are 32 GiB; with the address space capped at 4 GiB
    // in the child the allocation cannot succeed.
    EXPECT_EXIT(allocateUnderCappedAddressSpace(), testing::ExitedWithCode(1),
        "^Fatal Error: cannot allocate 4294967295 features in SBKpoint::AllocateFeatures\n$");
#endif
}
