// A text as its lines and back, for tests that edit files line by line.
#ifndef SBK_TESTS_SUPPORT_LINES_H
#define SBK_TESTS_SUPPORT_LINES_H

#include <cstddef>
#include <string>
#include <vector>

namespace sbk::testsupport {

// The lines of the text, without their line ends.
inline std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// The lines joined, each ended by "\n".
inline std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

} // namespace sbk::testsupport

#endif
