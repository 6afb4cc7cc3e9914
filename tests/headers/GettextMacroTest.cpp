// A program that uses gettext defines the function-like macro _ (as
// `#define _(String) gettext (String)`) and still includes the public
// headers; the accessors named _ must not expand, and the macro must still be
// in force after the headers.
#include <gtest/gtest.h>

#define _(String) (String)

#include "sbk/data/Kernel.h"
#include "sbk/data/SBKpoint.h"
#include "sbk/data/SampleSet.h"
#include "sbk/learn/ClassificationMachine.h"
#include "sbk/learn/RegressionMachine.h"
#include "sbk/matrix/SBKmatrix.h"
#include "sbk/model/SBKmodel.h"
#include "sbk/plot/Plot.h"
#include "sbk/sequential/SequentialTrainer.h"

TEST(GettextMacroTest, PublicHeadersCompileUnderAFunctionLikeUnderscoreMacro)
{
    sbk::SBKmatrix m(2, 3);
    m.Fill(0.0);
    m(1, 2) = 2.5;
    const sbk::SBKmatrix& view = m;
    EXPECT_EQ((view._)(1, 2), 2.5);
    EXPECT_STREQ(_("message"), "message");
}
