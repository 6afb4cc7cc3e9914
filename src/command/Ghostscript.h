// Turning a PostScript page into PNG or PDF with Ghostscript (gs).
#ifndef SBK_COMMAND_GHOSTSCRIPT_H
#define SBK_COMMAND_GHOSTSCRIPT_H

#include <string>

namespace sbk {

// The gs program on PATH; throws SBKerror saying what to do when there is
// none (why names the output that needs it).
std::string FindGhostscript(const std::string& why);

// Renders the PostScript file ps, one page of width x height points, with
// the device (png16m or pdfwrite) into output, in Ghostscript's safe batch
// mode, without a command interpreter. Throws SBKerror with Ghostscript's
// own first message when it fails or writes nothing.
void RunGhostscript(const std::string& gs, const std::string& device, const std::string& ps,
                    const std::string& output, int width, int height);

} // namespace sbk

#endif
