// The one error type of the library.
#ifndef SBK_BASE_SBKERROR_H
#define SBK_BASE_SBKERROR_H

#include <stdexcept>
#include <string>
#include <utility>

namespace sbk {

// What kind of failure an SBKerror reports, for callers that act on it (a
// width search skips a width whose training broke down or degenerated).
enum class ErrorKind {
    General,     // a bad setting, bad data, a malformed file, ...
    Breakdown,   // the numerics failed: a factorisation, lost accuracy
    Degenerate,  // training gave up on a model that interpolates its samples
    // The two breakdowns of the matrix layer's stops, told apart so that a
    // caller can say what failed without reading the message:
    NotPositiveDefinite,  // a Cholesky factorisation met a pivot that is not positive
    Singular,             // Gauss-Jordan elimination met a zero pivot
};

// Every failure of the model, model file and trainer API: a bad setting, bad
// data, an unreadable or malformed model file, a numerical breakdown. The
// message is complete and meant for the user; nothing in the API prints or
// ends the process. A setting out of range also names its field (the
// member of the settings struct, such as "width" or "folds"), so that a
// front end can tell its user which of its own options to change.
class SBKerror : public std::runtime_error {
public:
    explicit SBKerror(const std::string& message, ErrorKind kind_ = ErrorKind::General, std::string field_ = "")
        : std::runtime_error(message), kind(kind_), field(std::move(field_))
    {
    }
    ErrorKind Kind() const { return kind; }
    // The setting that failed; empty when the error is not about one.
    const std::string& Field() const { return field; }

private:
    ErrorKind kind;
    std::string field;
};

// Throws the SBKerror of a setting out of range: the message, and the
// settings field it is about.
[[noreturn]] inline void throwBadSetting(const char* field, const std::string& message)
{
    throw SBKerror(message, ErrorKind::General, field);
}

} // namespace sbk

#endif
