// Renders PostScript files with the Ghostscript found when the build was
// configured, to show that they are valid PostScript.
#ifndef SBK_TESTS_SUPPORT_GHOSTSCRIPT_H
#define SBK_TESTS_SUPPORT_GHOSTSCRIPT_H

#include <gtest/gtest.h>

#include <string>

#include "support/Process.h"

namespace sbk::testsupport {

// The Ghostscript program found when the build was configured; "" when
// none was found.
inline std::string configuredGhostscript()
{
    return SBK_GHOSTSCRIPT;
}

// Renders the page of a PostScript file into a PNG file in Ghostscript's
// safe batch mode.
inline RunResult renderPng(const std::string& ps, const std::string& png)
{
    return runCommand({configuredGhostscript(),
                       {"-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=png16m",
                        "-sOutputFile=" + png, ps}});
}

} // namespace sbk::testsupport

// Skips the test when no Ghostscript was found at configure time, and fails
// it when the one found then does not run now: an installation that broke
// after configuring must not pass for one that was never there.
#define SBK_REQUIRE_GHOSTSCRIPT()                                                              \
    do {                                                                                       \
        const std::string gs_ = ::sbk::testsupport::configuredGhostscript();                   \
        if (gs_.empty())                                                                       \
            GTEST_SKIP() << "Ghostscript (gs) was not found when the build was configured";    \
        const ::sbk::testsupport::RunResult version_ =                                         \
            ::sbk::testsupport::runCommand({gs_, {"--version"}});                              \
        ASSERT_EQ(version_.status, 0) << gs_ << ", found when the build was configured, "      \
                                      << "does not run: " << version_.err;                     \
    } while (0)

#endif
