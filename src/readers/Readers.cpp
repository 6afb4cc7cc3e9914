// The table of readers, the choice among them, the bounded reading of a
// file's bytes, and what is made of the targets (numbers or class labels).
#include "sbk/readers/Readers.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sbk/base/SBKerror.h"
#include "sbk/readers/Numbers.h"
#include "sbk/readers/ReaderSupport.h"

namespace sbk {

using namespace readers;

// The table is built on the first call and lives until the program ends, so the pointers and
// references to its entries that other functions return stay valid. The order of the entries
// matters: the first is the fallback of detection, and equal scores go to the earlier entry.
const std::vector<Reader>& Readers()
{
    // name, kind, binary, target column, header, detect, read
    static const std::vector<Reader> table = {
        {"sample", "sample", false, false, false, detectSample, readSample},
        {"sparse", "sparse", false, false, false, detectSparse, readSparse},
        {"csv", "CSV", false, true, true, detectCsv, readCsv},
        {"tsv", "TSV", false, true, true, detectTsv, readTsv},
        {"npy", "NumPy", true, true, false, detectNpy, readNpy},
        {"npz", "NumPy", true, true, false, detectNpz, readNpz},
    };
    return table;
}

// Names are compared exactly, including case. "auto" is no entry and gives nullptr, so callers
// handle it before they look up a name.
const Reader* FindReader(std::string_view name)
{
    for (const Reader& reader : Readers())
        if (name == reader.name)
            return &reader;
    return nullptr;
}

std::string ReaderNames()
{
    std::string names = "auto";
    for (const Reader& reader : Readers())
        names += std::string(", ") + reader.name;
    return names;
}

// The pointer to member selects which flag is tested, so one loop serves both capabilities. A kind
// shared by two entries is listed once: targetColumn gives "CSV, TSV and NumPy", header gives "CSV
// and TSV".
std::string ReaderKinds(bool Reader::*capability)
{
    std::vector<std::string> kinds;
    for (const Reader& reader : Readers())
        if (reader.*capability && std::find(kinds.begin(), kinds.end(), reader.kind) == kinds.end())
            kinds.push_back(reader.kind);
    std::string text;
    for (std::size_t k = 0; k < kinds.size(); ++k)
        text += (k == 0 ? "" : k + 1 == kinds.size() ? " and " : ", ") + kinds[k];
    return text;
}

Sniff::Sniff(std::string_view bytes_, std::string_view fileName_) : bytes(bytes_), fileName(fileName_) {}

namespace {

// The entry with the highest score for what the sniff saw.
const Reader& bestReader(const Sniff& sniff)
{
    // The first entry stands when no rule scores above 0. The strict comparison below lets the
    // earlier entry win a tie.
    const Reader* best = &Readers().front();
    int bestScore = 0;
    for (const Reader& reader : Readers()) {
        const int score = reader.detect(sniff);
        if (score > bestScore) {
            best = &reader;
            bestScore = score;
        }
    }
    return *best;
}

} // namespace

const Reader& DetectReader(std::string_view bytes, std::string_view fileName)
{
    return bestReader(Sniff(bytes, fileName));
}

const Reader& ChooseReader(std::string_view bytes, std::string_view fileName, const ReadOptions& options)
{
    if (options.format.empty() || options.format == "auto")
        return DetectReader(bytes, fileName);
    const Reader* reader = FindReader(options.format);
    if (reader == nullptr)
        throw SBKerror("unknown data format \"" + options.format + "\"; the formats are " + ReaderNames());
    return *reader;
}

namespace {

// The suffix of a file name that names a format, or nullptr.
const Reader* namedBySuffix(std::string_view fileName)
{
    static const char* const suffixes[][2] = {{".txt", "sample"}, {".svm", "sparse"}, {".csv", "csv"},
                                              {".tsv", "tsv"},    {".npy", "npy"},    {".npz", "npz"}};
    // Dots in folder names must not count, so just the part after the last '/' is examined.
    const std::size_t slash = fileName.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    for (const auto& entry : suffixes) {
        const std::string_view suffix = entry[0];
        // The name must be longer than the suffix: a file called just ".csv" names no format. The
        // ending is lowered first, so DATA.CSV matches ".csv".
        if (base.size() > suffix.size()) {
            std::string end(base.substr(base.size() - suffix.size()));
            for (char& c : end)
                c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (end == suffix)
                return FindReader(entry[1]);
        }
    }
    return nullptr;
}

// What a table read by an entry is, for the message that names the
// choices: "the sample format (1 feature)", "TSV (3 columns)".
std::string tableShapeText(const Reader& reader, const DataTable& table)
{
    // The target was a column of the file but is not part of dimension, so it is added back: 2
    // features with targets are shown as 3 columns.
    if (reader.targetColumn)
        return std::string(reader.kind) + " (" + readers::counted(table.dimension + (table.hasTargets ? 1 : 0), "column") +
               ")";
    return std::string("the ") + reader.name + " format (" + readers::features(table.dimension) + ")";
}

// A score from which the content fits a format (below it: the fallback).
const int fitScore = 10;

} // namespace

std::vector<const Reader*> DetectReaders(std::string_view bytes, std::string_view fileName,
                                         const ReadOptions& options)
{
    // One sniff, so that the text is looked at once for every rule.
    const Sniff sniff(bytes, fileName);
    const Reader& best = bestReader(sniff);
    // A given delimiter settles the format among the text ones, tab for tsv and anything else for
    // csv. A best match that is binary is kept, and the delimiter is then refused by ReadTableAs.
    // DelimiterChar leaves separator alone when it rejects the text, so the choice is then csv.
    if (!options.delimiter.empty() && !best.binary) {
        char separator = ',';
        DelimiterChar(options.delimiter, separator);
        return {FindReader(separator == '\t' ? "tsv" : "csv")};
    }
    // Scores are stored negated so that an ascending sort puts the best fit first; being stable,
    // it keeps equal scores in the order of the table.
    std::vector<std::pair<int, const Reader*>> fits;
    for (const Reader& reader : Readers()) {
        const int score = reader.detect(sniff);
        if (score >= fitScore)
            fits.emplace_back(-score, &reader);
    }
    // With fewer than two fits there is nothing to weigh. best may score below fitScore here, or
    // be the fallback entry.
    if (fits.size() < 2)
        return {&best};
    std::stable_sort(fits.begin(), fits.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // The suffix decides only between formats the content fits; it cannot bring in one that scored
    // too low. A nullptr equals no entry, so an unknown suffix changes nothing.
    const Reader* named = namedBySuffix(fileName);
    for (const auto& fit : fits)
        if (fit.second == named)
            return {named};
    // Formats that could not honour a given setting are ruled out: with a target given, the sample
    // and sparse entries drop out because they have no target column.
    std::vector<const Reader*> candidates;
    for (const auto& fit : fits)
        if (UnusedSetting(*fit.second, options) == nullptr)
            candidates.push_back(fit.second);
    // best is itself among the fits, so here it too has a setting it cannot use, and ReadTableAs
    // will throw and name that setting.
    if (candidates.empty())
        return {&best};
    return candidates;
}

DataTable ReadTableAmong(const std::vector<const Reader*>& readers, std::string_view bytes,
                         const std::string& name, const ReadOptions& options)
{
    // A single candidate is read directly, so its own error reaches the caller unchanged.
    if (readers.size() == 1)
        return ReadTableAs(*readers[0], bytes, name, options);
    std::vector<std::pair<const Reader*, DataTable>> read;
    std::string firstError;
    // Each candidate parses the whole input, and the tables that succeed are held together until
    // the choice is made. Only an SBKerror counts as "does not read as this format"; other
    // exceptions pass through.
    for (const Reader* reader : readers) {
        try {
            read.emplace_back(reader, ReadTableAs(*reader, bytes, name, options));
        } catch (const SBKerror& e) {
            // The candidates come best fit first, so the first error kept is that of the likeliest
            // format.
            if (firstError.empty())
                firstError = e.what();
        }
    }
    if (read.empty())
        throw SBKerror(firstError);
    // The table is a member of a vector element, which a plain return would copy, features and
    // all; std::move avoids that.
    if (read.size() == 1)
        return std::move(read[0].second);
    std::string shapes, choices;
    for (std::size_t k = 0; k < read.size(); ++k) {
        // Three shapes are joined as "A, as B or as C" to continue the words "reads as"; the
        // choices below use the same pattern without "as".
        const char* joint = k == 0 ? "" : k + 1 == read.size() ? " or as " : ", as ";
        shapes += joint + tableShapeText(*read[k].first, read[k].second);
        choices += std::string(k == 0 ? "" : k + 1 == read.size() ? " or " : ", ") + readers::settingWith(options.names.format, read[k].first->name);
    }
    throw SBKerror(name + ": the content reads as " + shapes + "; give " + choices);
}

bool DelimiterChar(const std::string& text, char& separator)
{
    if (text == "tab" || text == "\t") {
        separator = '\t';
        return true;
    }
    // Where char is signed, the byte 0xE9 is -23; the casts make it 233, so it is refused by the
    // upper bound. On failure separator keeps the caller's value.
    if (text.size() != 1 || text[0] == ' ' || text[0] == '"' || text[0] == '\n' || text[0] == '\r' ||
        static_cast<unsigned char>(text[0]) < ' ' || static_cast<unsigned char>(text[0]) >= 0x7F)
        return false;
    separator = text[0];
    return true;
}

// Gives the first setting the reader cannot use, or nullptr when there is none. ReadTableAs and
// UnusedSettingMessage compare these words, so a changed spelling has to be changed there as well.
const char* UnusedSetting(const Reader& reader, const ReadOptions& options)
{
    if (!options.target.empty() && !reader.targetColumn)
        return "target";
    if (options.header && !reader.header)
        return "header";
    if (!options.columns.empty() && !reader.targetColumn)
        return "columns";
    if (!options.drop.empty() && !reader.targetColumn)
        return "drop";
    if (!options.delimiter.empty() && !reader.header)
        return "delimiter";
    return nullptr;
}

std::string UnusedSettingMessage(const Reader& reader, const std::string& setting, const std::string& shown,
                                 const std::string& file)
{
    const bool table = setting == "target" || setting == "columns" || setting == "drop";
    return shown + " applies to " + ReaderKinds(table ? &Reader::targetColumn : &Reader::header) +
           " files; " + file + " is read as the " + reader.name + " format";
}

namespace {

const char byteOrderMark[] = "\xEF\xBB\xBF";

// at counts from 0, the message from 1.
[[noreturn]] void nulByte(const std::string& file, std::size_t at)
{
    throw SBKerror("cannot read data file " + file + ": byte " + std::to_string(at + 1) +
                   " is a NUL byte: it is not a text file of samples");
}

// Whether the first bytes of an input of no given format show a binary one.
bool looksBinary(std::string_view prefix, const std::string& path)
{
    // Any score above 0 from a binary entry is enough here, a lower bar than choosing that entry
    // as the reader.
    const Sniff sniff(prefix, path);
    for (const Reader& reader : Readers())
        if (reader.binary && reader.detect(sniff) > 0)
            return true;
    return false;
}

} // namespace

std::string LoadInput(const std::string& path, const Reader* format, const ReadProgressSink& progress)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
    if (S_ISDIR(st.st_mode))
        throw SBKerror("cannot read data file " + path + ": it is a folder");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, including the throws below. It is set up after the
    // check of open, so it does not hold -1.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The path may have come to mean something else between stat and open, so type and size are
    // taken again from the open file.
    if (::fstat(fd, &st) != 0)
        throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISSOCK(st.st_mode))
        throw SBKerror("cannot read data file " + path + ": it is a device, not a file of samples " +
                       "(give a file, or a pipe that ends)");
    const std::size_t maxInputBytes = ReadLimits::maxInputBytes;
    const std::string tooLong = "cannot read data file " + path + ": it is longer than " +
                                std::to_string(maxInputBytes >> 20) + " MiB, more than this program reads";
    // Refuses an oversized file before anything is read. The check in the loop is still needed for
    // pipes and for a file that grows meanwhile.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > maxInputBytes)
        throw SBKerror(tooLong);
    // A regular file is read into a string of its size. A pipe's length is
    // unknown: its text is gathered in blocks and joined at the end, so
    // that no growing string is copied into one twice its size on the way.
    const bool regular = S_ISREG(st.st_mode);
    const std::size_t blockBytes = std::size_t(1) << 22;
    std::string content;
    std::vector<std::string> blocks;
    std::size_t total = 0;
    if (regular)
        content.reserve(static_cast<std::size_t>(st.st_size));
    // Whether a NUL byte is allowed: known from the format asked for, else
    // from the first bytes (a binary format's signature) once they are in.
    const std::size_t prefixBytes = 16;
    std::string prefix;
    // Three states: 1 is binary, 0 is text, -1 is undecided until the prefix is full or the input
    // ends.
    int binary = format != nullptr ? (format->binary ? 1 : 0) : -1;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal has failed without losing data, so it is simply tried
        // again.
        if (got < 0) {
            if (errno == EINTR)
                continue;
            throw SBKerror("cannot read data file " + path + ": " + std::strerror(errno));
        }
        const std::size_t n = static_cast<std::size_t>(got);
        // A pipe may deliver the prefix in pieces: after reads of 5 and 20 bytes it holds 5 and
        // then 5 + 11 = 16.
        if (binary < 0 && prefix.size() < prefixBytes)
            prefix.append(buffer, std::min(n, prefixBytes - prefix.size()));
        if (binary < 0 && (prefix.size() == prefixBytes || got == 0)) {
            // total does not yet include the current block. In the case of 5 and then 20 bytes,
            // the 5 earlier bytes are searched here, since they passed while the kind was
            // undecided, and the 20 new ones further down, where their offset starts at total.
            binary = looksBinary(prefix, path) ? 1 : 0;
            // What came before this block was short: the prefix holds it.
            if (binary == 0 && total <= prefixBytes)
                if (const void* nul = std::memchr(prefix.data(), '\0', std::min(total, prefix.size())))
                    nulByte(path, static_cast<std::size_t>(static_cast<const char*>(nul) - prefix.data()));
        }
        if (got == 0)
            break;
        if (total + n > maxInputBytes)
            throw SBKerror(tooLong);
        // No text format holds a NUL byte: binary data (or an endless
        // stream of zeros) is refused at once, not gathered to the limit.
        if (binary == 0)
            if (const void* nul = std::memchr(buffer, '\0', n))
                nulByte(path, total + static_cast<std::size_t>(static_cast<const char*>(nul) - buffer));
        // A block is closed once it has reached blockBytes, which is tested before appending. It
        // can therefore exceed that size by less than one buffer, and the reserve below leaves
        // room for this so that append does not reallocate.
        std::string& into = regular ? content : blocks.empty() || blocks.back().size() >= blockBytes
                                                    ? blocks.emplace_back()
                                                    : blocks.back();
        if (!regular && into.empty())
            into.reserve(blockBytes + sizeof buffer);
        into.append(buffer, n);
        total += n;
        // Reports when total crosses a multiple of 1 MiB (1048576): going from 1000000 to 1060000
        // changes the shifted value from 0 to 1. A total of 0 tells the sink that a pipe's length
        // is unknown.
        if (progress && total >> 20 != (total - n) >> 20) {
            ReadProgress p;
            p.done = total;
            p.total = regular ? static_cast<std::size_t>(st.st_size) : 0;
            progress(p);
        }
    }
    if (progress) {
        ReadProgress p;
        p.done = total;
        p.total = total;
        progress(p);
    }
    if (!regular) {
        // Room is reserved once, and each block is released right after it is copied. Swapping
        // with an empty string gives the memory back, which clear() need not do.
        content.reserve(total);
        for (std::string& block : blocks) {
            content += block;
            std::string().swap(block);
        }
    }
    return content;
}

std::string_view WithoutByteOrderMark(std::string_view bytes)
{
    // substr shortens its count for inputs under 3 bytes, so these compare unequal instead of
    // throwing. The result is a view into the same bytes.
    if (bytes.substr(0, 3) == byteOrderMark)
        bytes.remove_prefix(3);
    return bytes;
}

DataTable ReadTable(std::string_view bytes, const std::string& name, const ReadOptions& options)
{
    // The mark has to go before detection and parsing, or it would be taken as part of the first
    // field.
    bytes = WithoutByteOrderMark(bytes);
    if (options.format.empty() || options.format == "auto")
        return ReadTableAmong(DetectReaders(bytes, name, options), bytes, name, options);
    return ReadTableAs(ChooseReader(bytes, name, options), bytes, name, options);
}

DataTable ReadTableAs(const Reader& reader, std::string_view bytes, const std::string& name,
                      const ReadOptions& options)
{
    // Checked before any parsing, so that a setting without effect is reported instead of being
    // silently ignored.
    if (const char* setting = UnusedSetting(reader, options)) {
        const std::string which = setting;
        throw SBKerror(UnusedSettingMessage(reader, setting,
                                            which == "target"   ? "the target column"
                                            : which == "header" ? "the header setting"
                                                                : "the " + which + " setting",
                                            name));
    }
    // LoadInput makes the same check while reading, but bytes can also be passed in directly, so
    // it is repeated here for text formats.
    if (!reader.binary) {
        const std::size_t nul = bytes.find('\0');
        if (nul != std::string_view::npos)
            nulByte(name, nul);
    }
    DataTable table;
    table.file = name;
    table.format = reader.name;
    reader.read(bytes, options, table);
    // Every reader refuses a value that is not finite where it stands; this
    // keeps the promise of the table for any entry.
    const std::size_t bad = FirstNonFinite(table.features.data(), table.features.size());
    // FirstNonFinite gives the size when all values are finite, otherwise an index into the
    // row-by-row array. With dimension 3, index 7 is feature 7 % 3 + 1 = 2 of sample 7 / 3 + 1 =
    // 3.
    if (bad != table.features.size())
        throw SBKerror(name + ": feature " + std::to_string(bad % table.dimension + 1) + " of sample " +
                       std::to_string(bad / table.dimension + 1) + " is not a finite number");
    return table;
}

DataTable ReadTableFile(const std::string& path, const ReadOptions& options)
{
    // The name is looked up before loading, so an unknown format fails without reading the file. A
    // known one tells LoadInput from the start whether NUL bytes are allowed; nullptr leaves that
    // to the first bytes.
    const Reader* format = nullptr;
    if (!options.format.empty() && options.format != "auto") {
        format = FindReader(options.format);
        if (format == nullptr)
            throw SBKerror("unknown data format \"" + options.format + "\"; the formats are " +
                           ReaderNames());
    }
    const std::string content = LoadInput(path, format, options.progress);
    return ReadTable(content, path, options);
}

std::string DataTable::Where(uint32_t row) const
{
    // row counts from 0 and is not checked, so it must have an entry in targetPositions.
    return positionText(file, targetPositions[row]);
}

namespace {

void requireTargets(const DataTable& data)
{
    if (!data.hasTargets)
        throw SBKerror(data.file + ": the samples carry no targets");
}

// The label in its canonical form, or a reason why the text is none.
bool canonicalLabel(const std::string& text, const SettingNames& names, std::string& label,
                    std::string& reason)
{
    if (text.empty()) {
        reason = "expected a class label, found an empty field";
        return false;
    }
    double value = 0.0;
    std::string why;
    if (ParseFiniteNumber(text, value, why)) {
        // Integers up to 2^53 are exact in a double.
        if (value != std::floor(value) || std::fabs(value) > 9007199254740992.0) {
            reason = "expected a class label (an integer or a word), found the number \"" + text +
                     "\" (regression data? use " + names.regression + ")";
            return false;
        }
        // Spellings of one number become one label: "1" and "1.0" both give "1", and -0.0 gives
        // "0". The bound above keeps the cast within long long.
        label = std::to_string(static_cast<long long>(value));
        return true;
    }
    // Text that is numeric but unusable for another reason must not fall through and be accepted
    // as a word.
    if (why != "not a number") {
        reason = "expected a class label (an integer or a word), found \"" + text + "\" (" + why + ")";
        return false;
    }
    if (!IsLabelWord(text)) {
        reason = "expected a class label (an integer or a word without blanks or control "
                 "characters), found \"" + text + "\"";
        return false;
    }
    label = text;
    return true;
}

bool isIntegerLabel(const std::string& label)
{
    // Meant for canonical labels: canonicalLabel has already refused fractions, so one that parses
    // as a number is an integer.
    double value;
    std::string reason;
    return ParseFiniteNumber(label, value, reason);
}

std::string canonicalLabelAt(const DataTable& data, uint32_t row, const SettingNames& names)
{
    std::string label, reason;
    if (!canonicalLabel(data.targets[row], names, label, reason))
        throw SBKerror(data.Where(row) + ": " + reason);
    return label;
}

} // namespace

std::vector<double> NumericTargets(const DataTable& data)
{
    requireTargets(data);
    std::vector<double> targets(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row)
        targets[row] = numberAt(data.file, data.targets[row], data.targetPositions[row],
                                "a target (a number)");
    return targets;
}

ClassLabels FindClasses(const DataTable& data, const SettingNames& names)
{
    requireTargets(data);
    std::vector<std::string> labels(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row)
        labels[row] = canonicalLabelAt(data, row, names);

    ClassLabels result;
    // Sorting brings equal labels together, which unique needs in order to remove all repeats. The
    // copy leaves labels in row order for the index below.
    result.classes = labels;
    std::sort(result.classes.begin(), result.classes.end());
    result.classes.erase(std::unique(result.classes.begin(), result.classes.end()),
                         result.classes.end());
    // Text order puts "10" before "2", so when every label is an integer they are sorted again by
    // value. A single word among them keeps the text order for all.
    if (std::all_of(result.classes.begin(), result.classes.end(), isIntegerLabel))
        std::sort(result.classes.begin(), result.classes.end(),
                  [](const std::string& a, const std::string& b) {
                      // stoll cannot overflow here, as canonicalLabel limits integers to 2^53.
                      return std::stoll(a) < std::stoll(b);
                  });
    std::map<std::string, uint32_t> position;
    for (uint32_t k = 0; k < result.classes.size(); ++k)
        position[result.classes[k]] = k;
    result.index.resize(data.rows);
    // Each label is among the classes, so the lookup finds an entry and does not insert one.
    for (uint32_t row = 0; row < data.rows; ++row)
        result.index[row] = position[labels[row]];
    return result;
}

std::vector<uint32_t> MatchClasses(const DataTable& data, const std::vector<std::string>& classes,
                                   const SettingNames& names)
{
    requireTargets(data);
    std::vector<uint32_t> index(data.rows);
    for (uint32_t row = 0; row < data.rows; ++row) {
        const std::string label = canonicalLabelAt(data, row, names);
        // The model's names must be in canonical form to match: a target "1.0" becomes "1" and
        // finds the class "1". The index follows the model's order, whatever order the classes
        // have in the data.
        const auto it = std::find(classes.begin(), classes.end(), label);
        if (it == classes.end()) {
            std::string list;
            for (const std::string& name : classes)
                list += (list.empty() ? "" : " ") + name;
            throw SBKerror(data.Where(row) + ": class \"" + label +
                           "\" is not one of the model's classes (" + list + ")");
        }
        index[row] = static_cast<uint32_t>(it - classes.begin());
    }
    return index;
}

} // namespace sbk
