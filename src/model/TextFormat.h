// The pieces shared by the model file and the files that embed model blocks
// (the predictor file): numbers written in their shortest round-trip form,
// strict number fields, quoting for messages, and the reader of one model
// block. Internal to the library; not installed.
#ifndef SBK_MODEL_TEXTFORMAT_H
#define SBK_MODEL_TEXTFORMAT_H

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sbk/base/LabelWord.h"
#include "sbk/model/MultinomialModel.h"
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

// Whether the text is one field of a predictor file's class list
// (IsLabelWord).
inline bool isLabel(std::string_view text) { return IsLabelWord(text); }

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

// The longest header line the readers accept: far more than any real one
// needs, and a bound on what a file of another kind can make them hold.
const std::size_t kHeaderLineLimit = 4096;

// The reader of the keyed text files (the model file, the predictor file):
// lines ended by "\n", fields separated by exactly one space, most lines a
// key and its values. Every failure is an SBKerror "<name>:<line>: <what>",
// what saying what was expected and what was found. fileKind names the
// files in messages ("model files"); knownWords are the format's keys and
// first words, so that a key out of place is told from an unknown one.
class KeyedLineReader {
public:
    KeyedLineReader(std::istream& in, const std::string& name, const char* fileKind,
                    std::vector<std::string_view> knownWords, uint64_t lineNumber = 0);
    uint64_t LineNumber() const { return lineNumber; }

protected:
    [[noreturn]] void Fail(const std::string& what) const;
    // Takes the next line's bytes (without its line end) into line; tells
    // whether the line end was there. expected says what the line should
    // be, for the messages; limit bounds its length.
    bool Take(const std::string& expected, std::size_t limit);
    // Checks the taken line and splits it into fields.
    void Split(const std::string& expected, bool ended);
    void Next(const std::string& expected, std::size_t limit)
    {
        const bool ended = Take(expected, limit);
        Split(expected, ended);
    }
    bool AtEnd() const;
    // Whether the next line's first field is key, without taking the line
    // (the bytes looked at are kept for the next Take).
    bool NextKeyIs(std::string_view key);
    // Reads the line of the key; fails unless its first field is the key
    // and it has between least and most values (most 0: no limit).
    void KeyLine(const char* key, const std::string& value, std::size_t least, std::size_t most,
                 std::size_t limit = kHeaderLineLimit);
    // Reads "key value" and returns the value field.
    std::string_view Key(const char* key, const char* value)
    {
        KeyLine(key, value, 1, 1);
        return fields[1];
    }
    // The field as a <number>; what is what was expected, for the message.
    double Number(std::string_view field, const std::string& what);
    double KeyNumber(const char* key);
    uint32_t KeyUnsigned(const char* key, const char* value = "<uint>");
    bool KeyFlag(const char* key);
    // Fails unless the input ends here (after the "end" line).
    void NoMoreInput();
    // Whether the word is one of the format's keys or first words.
    bool IsKey(std::string_view word) const;

    std::istream& in;
    const std::string& name;
    uint64_t lineNumber = 0;
    std::string line;
    std::vector<std::string_view> fields;

private:
    const char* fileKind;
    std::vector<std::string_view> knownWords;
    std::string peeked;  // the start of the next line, looked at by NextKeyIs
};

// One model block of a longer file: reads "sbk-model 1" to "end" from in,
// the first of them being line lineNumber + 1 of the file called name, and
// leaves what follows unread; lineNumber is then the line of the block's
// "end". Throws SBKerror "<name>:<line>: ..." as the model file's reader
// does.
SBKmodel ReadModelBlock(std::istream& in, const std::string& name, uint64_t& lineNumber);
// The same for a multinomial model block (MultinomialModelFile.cpp).
MultinomialModel ReadMultinomialBlock(std::istream& in, const std::string& name, uint64_t& lineNumber);

} // namespace textformat
} // namespace sbk

#endif
