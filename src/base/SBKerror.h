// The one error type of the library.
#ifndef SBK_BASE_SBKERROR_H
#define SBK_BASE_SBKERROR_H

#include <stdexcept>
#include <string>

namespace sbk {

// Every failure of the model, model file and trainer API: a bad setting, bad
// data, an unreadable or malformed model file, a numerical breakdown. The
// message is complete and meant for the user; nothing in the API prints or
// ends the process.
class SBKerror : public std::runtime_error {
public:
    explicit SBKerror(const std::string& message) : std::runtime_error(message) {}
};

} // namespace sbk

#endif
