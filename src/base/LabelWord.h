// The one rule for a class label written as a word of a text file.
#ifndef SBK_BASE_LABELWORD_H
#define SBK_BASE_LABELWORD_H

#include <string_view>

namespace sbk {

// A class label word: one or more bytes, none a space, a control character
// or DEL (UTF-8 text is allowed), so that it is one field of a
// whitespace-separated file (a data file, a predictor file's class list).
inline bool IsLabelWord(std::string_view label)
{
    for (char c : label) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f)
            return false;
    }
    return !label.empty();
}

} // namespace sbk

#endif
