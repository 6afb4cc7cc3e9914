// The sample file reader. The input is read both ways a sample file can be
// read: by the stream operator from memory, and by the file constructor
// from a file holding the same bytes (its fatal stops thrown, not ending
// the process). Both must accept it, with the same samples bit for bit, or
// both refuse it at the same sample. What is accepted must survive being
// written in the sample format, every number in its shortest round-trip
// form, and read again; and its result file must read back as a set of the
// same shape.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "FuzzCheck.h"
#include "sbk/base/Fatal.h"
#include "sbk/base/SBKerror.h"
#include "sbk/data/SampleSet.h"

using namespace sbk;
using fuzz::require;

namespace {

// Same size and per sample the same feature count; with values, also the
// same target and features, bit for bit.
void requireSame(const SampleSet& a, const SampleSet& b, bool values, const char* what)
{
    require(a.GetSize() == b.GetSize(), std::string(what) + ": " + std::to_string(a.GetSize()) + " samples against " +
                                            std::to_string(b.GetSize()));
    for (uint32_t i = 0; i < a.GetSize(); ++i) {
        const SBKpoint& p = *a.GetPoint(i);
        const SBKpoint& q = *b.GetPoint(i);
        const std::string at = std::string(what) + ", sample " + std::to_string(i + 1);
        require(p.GetDimension() == q.GetDimension(), at + ": the feature counts differ");
        if (!values)
            continue;
        require(fuzz::sameBits(p.GetTarget(), q.GetTarget()), at + ": the targets differ");
        for (uint32_t j = 0; j < p.GetDimension(); ++j)
            require(fuzz::sameBits(p.GetFeatures()[j], q.GetFeatures()[j]),
                    at + ": feature " + std::to_string(j + 1) + " differs");
    }
}

// The set in the sample format: target, count, features, one sample a line.
std::string sampleText(const SampleSet& set)
{
    std::string text;
    for (uint32_t i = 0; i < set.GetSize(); ++i) {
        const SBKpoint& p = *set.GetPoint(i);
        text += fuzz::shortest(p.GetTarget());
        text += ' ';
        text += std::to_string(p.GetDimension());
        for (uint32_t j = 0; j < p.GetDimension(); ++j) {
            text += ' ';
            text += fuzz::shortest(p.GetFeatures()[j]);
        }
        text += '\n';
    }
    return text;
}

// The 1-based number of the sample a refusal names ("malformed sample 3 in
// ..."), or 0 when it names none.
uint32_t refusedSample(const std::string& message)
{
    const std::string marker = "malformed sample ";
    const std::size_t at = message.find(marker);
    if (at == std::string::npos)
        return 0;
    return static_cast<uint32_t>(std::stoul(message.substr(at + marker.size())));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    static const fuzz::ScratchFile file("sbk-fuzz-samples");
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    SampleSet fromStream;
    std::istringstream in(bytes);
    in >> fromStream;
    const bool streamAccepts = !in.fail();

    file.Put(data, size);
    FatalErrorsThrow fatalThrows;
    try {
        SampleSet fromFile(file.Path());
        require(streamAccepts, "the file constructor accepts what the stream operator refuses");
        requireSame(fromStream, fromFile, true, "stream against file");
    } catch (const SBKerror& e) {
        require(!streamAccepts, std::string("the stream operator accepts what the file constructor refuses: ") +
                                    e.what());
        // The stream operator keeps the samples before the refused one.
        require(refusedSample(e.what()) == fromStream.GetSize() + 1,
                std::string("the stream read ") + std::to_string(fromStream.GetSize()) +
                    " samples before refusing, the file refuses with: " + e.what());
        return 0;
    }

    // Written in the sample format and read again: the same set.
    {
        SampleSet again;
        std::istringstream text(sampleText(fromStream));
        text >> again;
        require(!text.fail(), "the rewritten set is refused");
        requireSame(fromStream, again, true, "rewritten");
    }
    // The result file (predictions in place of the targets, six digits) is a
    // sample file of the same shape.
    {
        for (uint32_t i = 0; i < fromStream.GetSize(); ++i)
            fromStream.GetPoint(i)->SetPrediction(fromStream.GetPoint(i)->GetTarget());
        std::ostringstream result;
        result << fromStream;
        SampleSet again;
        std::istringstream text(result.str());
        text >> again;
        require(!text.fail(), "the result file of the set is refused");
        requireSame(fromStream, again, false, "result file");
    }
    return 0;
}
