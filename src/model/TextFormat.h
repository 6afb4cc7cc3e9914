// The pieces shared by the model file and the files that embed model blocks
// (the predictor file): numbers written in their shortest round-trip form,
// strict number fields, quoting for messages, and the reader of one model
// block. Internal to the library; not installed.
#ifndef SBK_MODEL_TEXTFORMAT_H
#define SBK_MODEL_TEXTFORMAT_H

#include <cstdint>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "sbk/model/SBKmodel.h"

namespace sbk {
namespace textformat {

// Appends the shortest decimal form that reads back to the same double
// (std::to_chars), or the decimal integer.
void appendNumber(std::string& text, double value);
void appendUnsigned(std::string& text, uint64_t value);
// The same shortest form of a double, as a string (for messages too).
std::string numberText(double value);
// A number for progress reports and summaries: printf's "%.<significant>g"
// (six significant digits by default), or with fixedNumber "%.<decimals>f";
// independent of the locale.
std::string briefNumber(double value, int significant = 6);
std::string fixedNumber(double value, int decimals);

// Whether the text is one field of a predictor file's class list: one or
// more bytes, none a space, a control character or DEL (UTF-8 text is
// allowed).
bool isLabel(std::string_view text);

// A field quoted for a message: printable characters as they are, others
// escaped, at most 40 characters.
std::string quoted(std::string_view text);
// Why the field is not a <number> (a finite decimal floating-point number
// as std::from_chars reads it in the general format), or empty when it is
// one (stored in value).
std::string parseNumber(std::string_view field, double& value);
// Why the field is not a <uint> (decimal digits only, at most 4294967295),
// or empty when it is one.
std::string parseUnsigned(std::string_view field, uint32_t& value);

// Writes the whole text to the stream and flushes it; throws SBKerror
// "cannot write the <what>: the output stream failed".
void writeText(std::ostream& out, const std::string& text, const char* what);
// Saves the text as the file through AtomicFile (kind names it in messages).
void saveText(const std::string& path, const std::string& text, const char* kind);
// Opens the file for reading; throws SBKerror "cannot open <kind> <path>:
// <reason>" (a folder included).
void openText(std::ifstream& in, const std::string& path, const char* kind);

// One model block of a longer file: reads "sbk-model 1" to "end" from in,
// the first of them being line lineNumber + 1 of the file called name, and
// leaves what follows unread; lineNumber is then the line of the block's
// "end". Throws SBKerror "<name>:<line>: ..." as the model file's reader
// does.
SBKmodel ReadModelBlock(std::istream& in, const std::string& name, uint64_t& lineNumber);

} // namespace textformat
} // namespace sbk

#endif
