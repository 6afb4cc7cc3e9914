// The README's example sessions run as shown: every "$ " line of its
// indented blocks is run by the shell, in order, in one scratch folder that
// sees the shipped data/ and the built programs (as build/ and on PATH),
// and what the README shows after it, if anything, is what the command
// prints: its standard output, then its standard error, line for line. A
// "..." line stands for any lines; timings ("0.01 s" at the end of a line)
// are not compared.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/Ghostscript.h"
#include "support/Process.h"
#include "support/ScratchDir.h"

namespace {

namespace fs = std::filesystem;
using namespace sbk::testsupport;

struct Example {
    std::size_t line;                   // of the command in the README
    std::string command;                // after "$ "
    std::vector<std::string> expected;  // the lines shown after it
};

// The example commands of a Markdown text, with the lines shown after each
// up to the next command, a blank line or the end of the indented block.
std::vector<Example> examplesOf(const std::string& text)
{
    std::vector<Example> examples;
    std::istringstream in(text);
    std::string line;
    bool collecting = false;
    for (std::size_t number = 1; std::getline(in, line); ++number) {
        if (line.rfind("    $ ", 0) == 0) {
            examples.push_back({number, line.substr(6), {}});
            collecting = true;
        } else if (collecting && line.rfind("    ", 0) == 0 && line.size() > 4) {
            examples.back().expected.push_back(line.substr(4));
        } else {
            collecting = false;
        }
    }
    return examples;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string withoutTiming(const std::string& line)
{
    static const std::regex timing("[0-9]+(\\.[0-9]+)? s$");
    return std::regex_replace(line, timing, "<time> s");
}

// Whether the shown lines match the printed ones: the same lines, or with
// "..." lines, the others in order with anything between them.
bool matches(const std::vector<std::string>& shown, const std::vector<std::string>& printed)
{
    bool gaps = false;
    for (const std::string& s : shown)
        gaps = gaps || s == "...";
    if (!gaps) {
        if (shown.size() != printed.size())
            return false;
        for (std::size_t i = 0; i < shown.size(); ++i)
            if (withoutTiming(shown[i]) != withoutTiming(printed[i]))
                return false;
        return true;
    }
    std::size_t at = 0;
    for (const std::string& s : shown) {
        if (s == "...")
            continue;
        while (at < printed.size() && withoutTiming(printed[at]) != withoutTiming(s))
            ++at;
        if (at == printed.size())
            return false;
        ++at;
    }
    return true;
}

TEST(ReadmeTest, ExampleSessionsRunAsShown)
{
    SBK_REQUIRE_GHOSTSCRIPT();  // one example renders a PNG
    std::ifstream file(std::string(SBK_SOURCE_DIR) + "/README.md");
    ASSERT_TRUE(file) << "README.md";
    std::stringstream text;
    text << file.rdbuf();
    const std::vector<Example> examples = examplesOf(text.str());
    ASSERT_GE(examples.size(), 8u) << "the README's example sessions were not found";

    ScratchDir scratch;
    const fs::path dir = scratch.Root();
    fs::create_directory_symlink(fs::path(SBK_SOURCE_DIR) / "data", dir / "data");
    fs::create_directory_symlink(fs::path(SBK_BINARY_DIR), dir / "build");
    const std::string path = std::string(SBK_BINARY_DIR) + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    for (const Example& e : examples) {
        SCOPED_TRACE("README.md:" + std::to_string(e.line) + ": $ " + e.command);
        const RunResult r = runCommand({"/bin/sh", {"-c", e.command}, "", dir.string(), {{"PATH", path}}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> printed = linesOf(r.out);
        for (const std::string& line : linesOf(r.err))
            printed.push_back(line);
        std::string all;
        for (const std::string& line : printed)
            all += line + "\n";
        if (!e.expected.empty()) {  // nothing shown: only that it runs
            EXPECT_TRUE(matches(e.expected, printed)) << "printed:\n" << all;
        }
    }
}

} // namespace
