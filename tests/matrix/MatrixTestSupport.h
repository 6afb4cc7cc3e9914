// Small helpers shared by the matrix tests.
#ifndef SBK_MATRIX_TEST_SUPPORT_H
#define SBK_MATRIX_TEST_SUPPORT_H

#include <cstring>
#include <initializer_list>
#include <string>

#include "sbk/matrix/SBKmatrix.h"

using namespace sbk;

// A rows x cols matrix filled row by row from the values.
inline SBKmatrix makeMatrix(uint32_t rows, uint32_t cols, std::initializer_list<double> values)
{
    SBKmatrix m(rows, cols);
    uint32_t index = 0;
    for (double v : values)
        m._(index++) = v;
    return m;
}

// Same counts and the same bytes in every element.
inline bool sameBits(const SBKmatrix& a, const SBKmatrix& b)
{
    if (a.GetRows() != b.GetRows() || a.GetCols() != b.GetCols())
        return false;
    const size_t bytes = size_t(a.GetRows()) * a.GetCols() * sizeof(double);
    return bytes == 0 || std::memcmp(a.Buffer(), b.Buffer(), bytes) == 0;
}

// The anchored regular expression of the whole line "Fatal Error: " + text.
inline std::string fatalLine(const std::string& text)
{
    std::string regex = "^Fatal Error: ";
    for (char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
            regex += '\\';
        regex += c;
    }
    return regex + "\n$";
}

#endif
