/*
 * Checks the text that a PlotFile writes and when it stops writing. A file starts with the header,
 * takes font and line width records while open, and ends with a single showpage when it is closed
 * or destroyed. A Plot built on the file shares its stream and its open state, so closing either
 * one closes both. The tests read the file back only after the page is finished, since the closing
 * record is part of the expected text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "sbk/plot/Plot.h"
#include "sbk/plot/PlotFile.h"
#include "plot/PlotTestUtil.h"
#include "support/ScratchDir.h"

using namespace sbk;
using namespace sbk::testsupport;

TEST(PlotFileTest, HeaderIsWrittenAndPageFinishedOnClose)
{
    ScratchDir dir;
    const std::string name = dir.File("header.ps");
    PlotFile file(name, 40, 65, 500, 337);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetFontName(), "Times-Roman");
    EXPECT_EQ(file.GetFontSize(), 12.0);
    file.close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(readFile(name), std::string(plotHeader) + "showpage\n");
}

TEST(PlotFileTest, BoundingBoxKeepsNegativeAndWideIntegers)
{
    ScratchDir dir;
    const std::string name = dir.File("box.ps");
    {
        // Uses both ends of the 32-bit int range. The smallest value is written as -2147483647 - 1
        // because 2147483648 does not fit an int, so negating it would not give an int constant.
        PlotFile file(name, -12, 0, 2147483647, -2147483647 - 1);
    }
    const std::string text = readFile(name);
    // rfind with position 0 can match only at the very start, so the result 0 means that the text
    // begins with these lines.
    EXPECT_EQ(text.rfind("%%BoundingBox: -12 0 2147483647 -2147483648\n"
                         "%%HiResBoundingBox: -12 0 2147483647 -2147483648\n%!\n", 0),
              0u)
        << text;
}

TEST(PlotFileTest, ConstructorThrowsItsTextWhenTheFileCannotBeOpened)
{
    ScratchDir dir;
    // The parent directories do not exist, so opening for writing fails; the last check makes sure
    // that nothing was created on the way.
    const std::string name = dir.File("no/such/dir/plot.ps");
    const char* caught = nullptr;
    try {
        PlotFile file(name, 0, 0, 10, 10);
    } catch (const char* text) {
        caught = text;
    }
    ASSERT_NE(caught, nullptr);
    EXPECT_STREQ(caught, "failure opening output file for plot");
    EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(PlotFileTest, FontAndLineWidthRecordsUseShortestRealForm)
{
    ScratchDir dir;
    const std::string name = dir.File("font.ps");
    // Far longer than a usual font name, so a fixed-size buffer or a cut-off would show both in
    // the getter and in the record.
    const std::string longFont(300, 'F');
    {
        PlotFile file(name, 40, 65, 500, 337);
        file.setfont("Helvetica", 10.5);
        file.setlinewidth(1);
        file.setlinewidth(0.125);
        // Reals keep six significant digits and switch to an exponent when that is shorter:
        // 1234567 becomes 1.23457e+06, while 0.125 and 1 stay plain.
        file.setlinewidth(1234567);
        file.setfont(longFont, 9);
        EXPECT_EQ(file.GetFontName(), longFont);
        EXPECT_EQ(file.GetFontSize(), 9.0);
    }
    EXPECT_EQ(readFile(name), std::string(plotHeader) +
                                  "/Helvetica findfont 10.5 scalefont setfont\n"
                                  "1 setlinewidth\n"
                                  "0.125 setlinewidth\n"
                                  "1.23457e+06 setlinewidth\n"
                                  "/" + longFont + " findfont 9 scalefont setfont\n"
                                  "showpage\n");
}

TEST(PlotFileTest, LongFileNameIsUsedInFull)
{
    ScratchDir dir;
    // 203 characters in one path component, which stays below the usual limit of 255.
    const std::string name = dir.File(std::string(200, 'n') + ".ps");
    {
        PlotFile file(name, 0, 0, 1, 1);
        EXPECT_EQ(file.GetFileName(), name);
    }
    EXPECT_TRUE(std::filesystem::exists(name));
}

// The stream is one record: whichever object closes first finishes the page,
// and every later close or drawing call through either object writes nothing.
TEST(PlotFileTest, SharedStreamIsFinishedExactlyOnce)
{
    ScratchDir dir;
    struct Case {
        const char* what;
        void (*run)(const std::string& name);
    };
    const Case cases[] = {
        {"destructors only, frame first",
         [](const std::string& name) {
             PlotFile file(name, 40, 65, 500, 337);
             // Declared after the file, so it is destroyed first: the frame's destructor runs
             // while the file object still exists.
             Plot plot(file, 100, 500, 100, 337);
         }},
        {"file destroyed before the frame",
         [](const std::string& name) {
             auto file = std::make_unique<PlotFile>(name, 40, 65, 500, 337);
             Plot plot(*file, 100, 500, 100, 337);
             // The frame outlives its file here, so its later calls must not depend on the
             // destroyed PlotFile object.
             file.reset();
             EXPECT_FALSE(plot.IsOpen());
             plot.pageline(1, 2, 3, 4);
         }},
        {"close on the frame, then on the file",
         [](const std::string& name) {
             PlotFile file(name, 40, 65, 500, 337);
             Plot plot(file, 100, 500, 100, 337);
             plot.close();
             EXPECT_FALSE(file.IsOpen());
             file.close();
             plot.close();
         }},
        {"close on the file, drawing afterwards",
         [](const std::string& name) {
             PlotFile file(name, 40, 65, 500, 337);
             Plot plot(file, 100, 500, 100, 337);
             file.close();
             EXPECT_FALSE(plot.IsOpen());
             file.setfont("Courier", 8);
             file.setlinewidth(2);
             plot.setlinewidth(2);
             plot.frame();
             plot.line(0, 0, 1, 1);
             plot.pageline(0, 0, 1, 1);
             plot.box(0, 0, 1, 1);
             plot.pagebox(0, 0, 1, 1);
             plot.marker(0, 0, 108, 7);
             plot.pagemarker(0, 0, 108, 7);
             plot.polyline({0, 1}, {0, 1}, 1, 1, 1);
             plot.pagepolyline({0, 1}, {0, 1}, 0, 0, 0);
             plot.text("t", 0, 0, 0);
             plot.xlabel("x");
             plot.ylabel("y");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases reuse one name, so opening must replace the old contents; text left from an
        // earlier case would break the exact comparison. Both objects are gone when run returns,
        // so the file is complete when it is read.
        const std::string name = dir.File("shared.ps");
        c.run(name);
        EXPECT_EQ(readFile(name), std::string(plotHeader) + "showpage\n");
    }
}
