// Literal text inside the regular expressions of death tests and error
// messages.
#ifndef SBK_TESTS_SUPPORT_REGEX_H
#define SBK_TESTS_SUPPORT_REGEX_H

#include <string>

namespace sbk::testsupport {

// The text with every regular-expression metacharacter escaped, so that it
// matches itself in both the POSIX extended syntax of death tests and the
// ECMAScript syntax of std::regex (file names hold dots, slashes, blanks).
inline std::string quoteRegex(const std::string& text)
{
    static const std::string special = "\\^$.|?*+()[]{}";
    std::string quoted;
    for (char c : text) {
        if (special.find(c) != std::string::npos)
            quoted += '\\';
        quoted += c;
    }
    return quoted;
}

} // namespace sbk::testsupport

#endif
