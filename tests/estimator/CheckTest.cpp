// The checks of the settings, the data and the predictor's parts.
#include "estimator/EstimatorFixtures.h"

namespace {

// Each row changes a valid data set or its settings, runs the matching Fit function and compares
// the error text with a pattern. Regression rows start from the sinc data and classification rows
// from the mixture.
TEST(EstimatorCheckTest, BadSettingsAndDataAreRefused)
{
    const Data sinc = noisySinc(30, 4);
    const Data mix = mixture(30, 3, 4);
    struct Case {
        const char* name;
        // Receives the case's own settings and data by reference and may edit either, or replace
        // the data outright as the em cholesky row does.
        std::function<void(FitSettings&, Data&)> change;
        bool classification;
        // Passed only to FitClassification, so the regression rows leave it empty.
        std::vector<std::string> classes;
        // A regular expression, which is why literal parentheses are escaped. Patterns without a
        // closing $ fix only the beginning of the message.
        const char* pattern;
    };
    const std::vector<std::string> abc = {"a", "b", "c"};
    // Samples, features and grid entries are counted from one in these messages, classes from
    // zero. With one feature per sample, x[2] is feature 1 of sample 3, y[4] is the target of
    // sample 5 and label[6] belongs to sample 7, while its value 3 lies just past the classes 0 to
    // 2.
    const std::vector<Case> cases = {
        {"unknown kernel", [](FitSettings& s, Data&) { s.kernel = "gaus"; }, false, {},
         "^unknown kernel \"gaus\" \\(valid kernels: [^)]*\\)$"},
        {"degree in the name", [](FitSettings& s, Data&) { s.kernel = "poly3"; }, false, {},
         "^unknown kernel \"poly3\" .*; the degree of poly is a setting of its own$"},
        {"degree on gauss", [](FitSettings& s, Data&) { s.degree = 2; }, false, {},
         "^the gauss kernel takes no degree \\(only poly and hpoly do\\), not 2$"},
        {"degree missing", [](FitSettings& s, Data&) { s.kernel = "hpoly"; s.degree = 0; }, false, {},
         "^the hpoly kernel needs a positive whole degree, not 0$"},
        {"fractional degree", [](FitSettings& s, Data&) { s.kernel = "poly"; s.degree = 2.5; }, false, {},
         "^the poly kernel needs a positive whole degree, not 2.5$"},
        {"width zero", [](FitSettings& s, Data&) { s.width = 0; }, false, {},
         "^the kernel width must be positive and finite, not 0$"},
        {"width nan", [](FitSettings& s, Data&) { s.width = std::nan(""); }, false, {},
         "^the kernel width must be positive and finite, not nan$"},
        {"grid entry", [](FitSettings& s, Data&) { s.widthSearch = WidthSearch::Evidence; s.widthGrid = {1, -2}; },
         false, {}, "^width grid entry 2 must be positive and finite, not -2$"},
        {"one fold", [](FitSettings& s, Data&) { s.folds = 1; }, false, {},
         "^cross-validation needs 2 or more folds, not 1$"},
        {"negative tolerance", [](FitSettings& s, Data&) { s.tolerance = -1; }, false, {},
         "^the tolerance must be a non-negative finite number \\(0: the trainer's default\\), not -1$"},
        {"wrong task", [](FitSettings& s, Data&) { s.task = Task::Classification; }, false, {},
         "^FitRegression needs settings for the regression task$"},
        {"no rows", [](FitSettings&, Data& d) { d.rows = 0; }, false, {}, "^no training samples$"},
        {"nan feature", [](FitSettings&, Data& d) { d.x[2] = std::nan(""); }, false, {},
         "^feature 1 of sample 3 is not a finite number$"},
        {"infinite target", [](FitSettings&, Data& d) { d.y[4] = HUGE_VAL; }, false, {},
         "^the target of sample 5 is not a finite number$"},
        {"equal targets", [](FitSettings&, Data& d) { d.y.assign(d.rows, 0.25); }, false, {},
         "^every target is 0.25: there is nothing to fit \\(the noise level of equal targets cannot be "
         "estimated\\)$"},
        {"em equal targets", [](FitSettings& s, Data& d) { s.method = Method::EM; d.y.assign(d.rows, -3); },
         false, {}, "^every target is -3: there is nothing to fit "},
        {"em cholesky", [](FitSettings& s, Data& d) { s.method = Method::EM; s.width = 10; d = noisySinc(60, 1); },
         false, {}, "^the kernel matrix is not positive definite at width 10: try a smaller width or method fast$"},
        {"cv folds exceed rows", [](FitSettings& s, Data&) { s.widthSearch = WidthSearch::CrossValidation; s.folds = 31; },
         false, {}, "^31-fold cross-validation needs at least 31 training samples, given 30$"},
        {"one class named", [](FitSettings&, Data&) {}, true, {"a"},
         "^classification needs at least two classes, given 1$"},
        {"label out of range", [](FitSettings&, Data& d) { d.label[6] = 3; }, true, abc,
         "^the label of sample 7 is 3, but there are only 3 classes \\(0 to 2\\)$"},
        {"class missing", [](FitSettings&, Data&) {}, true, {"a", "b", "c", "d"},
         "^class \"d\" has no training sample \\(every class named must occur\\)$"},
        {"label twice", [](FitSettings&, Data&) {}, true, {"a", "b", "a"},
         "^class label \"a\" is given twice \\(classes 0 and 2\\)$"},
        {"label with a space", [](FitSettings&, Data&) {}, true, {"a", "b c", "d"},
         "^class label 1 \\(\"b c\"\\) must be one word"},
        {"cv class of one", [](FitSettings& s, Data& d) {
             // All labels become 0 first, then one sample gets class 1 and two get class 2. Class
             // b is thus the only one below the two samples required, and the message must name it
             // with its count of 1.
             s.widthSearch = WidthSearch::CrossValidation; d.label.assign(d.rows, 0); d.label[0] = 1; d.label[1] = 2;
             d.label[2] = 2; }, true, abc,
         "^cross-validation needs at least 2 samples of every class; class \"b\" has 1$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FitSettings s;
        // Set before the case's change runs, so that the wrong task row can still override it and
        // meet the mismatch with FitRegression.
        s.task = c.classification ? Task::Classification : Task::Regression;
        // A copy, because the changes write into the data and later rows need the originals
        // intact.
        Data d = c.classification ? mix : sinc;
        c.change(s, d);
        // Rows and dimension are read from d after the change, so zero rows reach the call and a
        // replaced data set brings its own size.
        if (c.classification)
            EXPECT_ERROR_MATCHES(FitClassification(d.x.data(), d.rows, d.dimension, d.label.data(), c.classes, s),
                                 c.pattern);
        else
            EXPECT_ERROR_MATCHES(FitRegression(d.x.data(), d.rows, d.dimension, d.y.data(), s), c.pattern);
    }
}

// Each check of the settings names the field it refused, whichever of the
// library's checks it is: the fit's, the sequential trainer's or the
// kernel's; an error about the data names none.
TEST(EstimatorCheckTest, ABadSettingNamesItsField)
{
    // Runs a call and hands back the field of the SBKerror it throws. An exception of another type
    // is not caught and fails the test.
    auto fieldOf = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const SBKerror& e) {
            return e.Field();
        }
        ADD_FAILURE() << "nothing was thrown";
        // The text differs from every expected field, including the empty one, so a call that
        // throws nothing cannot pass as a data error. It is built as a std::string because all
        // returns of a lambda without a declared type must deduce the same type.
        return std::string("(nothing thrown)");
    };
    struct FitCase {
        std::function<void(FitSettings&)> change;
        const char* field;
    };
    // Settings not mentioned in a row keep their defaults, and several rows depend on that: a
    // degree of 2 is refused because the default kernel takes none.
    const std::vector<FitCase> fitCases = {
        {[](FitSettings& s) { s.kernel = "gaus"; }, "kernel"},
        {[](FitSettings& s) { s.degree = 2; }, "degree"},
        {[](FitSettings& s) { s.width = -1; }, "width"},
        {[](FitSettings& s) { s.widthSearch = WidthSearch::Evidence; s.widthGrid = {1.0, 0.0}; }, "widthGrid"},
        {[](FitSettings& s) { s.folds = 1; }, "folds"},
        {[](FitSettings& s) { s.tolerance = -1; }, "tolerance"},
        {[](FitSettings& s) { s.multiclass = static_cast<Multiclass>(7); }, "multiclass"},
        // Multinomial classes: a classification task, the fast method, one
        // shared width.
        {[](FitSettings& s) { s.multiclass = Multiclass::Multinomial; }, "multiclass"},
        {[](FitSettings& s) { s.task = Task::Classification; s.multiclass = Multiclass::Multinomial;
                              // The task is set to classification as well, since multinomial under
                              // the default task is already refused for multiclass, as the row
                              // before shows.
                              s.method = Method::EM; }, "method"},
        {[](FitSettings& s) { s.task = Task::Classification; s.multiclass = Multiclass::Multinomial;
                              s.widthSearch = WidthSearch::Evidence; s.featureWidths = true; }, "featureWidths"},
        // A dispersion of Poisson counts.
        {[](FitSettings& s) { s.estimateDispersion = true; }, "estimateDispersion"},
        // Linear terms: the fast method's one-vs-rest models only.
        {[](FitSettings& s) { s.linear = true; s.method = Method::EM; }, "linear"},
        {[](FitSettings& s) { s.task = Task::Classification; s.multiclass = Multiclass::Multinomial;
                              // Method stays at its default here, so the refusal comes from
                              // joining linear terms with multinomial classes, and it names
                              // linear, not multiclass.
                              s.linear = true; }, "linear"},
    };
    for (const FitCase& c : fitCases) {
        FitSettings s;
        c.change(s);
        // CheckFitSettings takes no data, so these refusals depend on the settings alone.
        EXPECT_EQ(fieldOf([&] { CheckFitSettings(s); }), c.field);
    }
    struct SequentialCase {
        std::function<void(SequentialSettings&)> change;
        const char* field;
    };
    // In the last row the field named is not the one changed: with noise estimation switched off,
    // the error points to initNoisePrecision, which was left at its default.
    const std::vector<SequentialCase> sequentialCases = {
        {[](SequentialSettings& s) { s.kernel = "rbf"; }, "kernel"},
        {[](SequentialSettings& s) { s.width = 0; }, "width"},
        {[](SequentialSettings& s) { s.degree = 3; }, "degree"},
        {[](SequentialSettings& s) { s.logAlphaTolerance = 0; }, "logAlphaTolerance"},
        {[](SequentialSettings& s) { s.alignmentTolerance = 1; }, "alignmentTolerance"},
        {[](SequentialSettings& s) { s.estimateNoise = false; }, "initNoisePrecision"},
    };
    for (const SequentialCase& c : sequentialCases) {
        SequentialSettings s;
        c.change(s);
        EXPECT_EQ(fieldOf([&] { CheckSettings(s); }), c.field);
    }
    const Data sinc = noisySinc(10, 4);
    std::vector<double> x = sinc.x;
    // The settings passed below are the defaults, so the NaN is the only thing to refuse and the
    // field must come back empty.
    x[3] = std::nan("");
    EXPECT_EQ(fieldOf([&] { FitRegression(x.data(), sinc.rows, sinc.dimension, sinc.y.data(), FitSettings()); }),
              "");
}

// One fitted predictor serves as the base, and each case damages a copy of it. Validate and
// writing the predictor out must both refuse the copy with the same message.
TEST(EstimatorCheckTest, PredictorPartsMustAgree)
{
    const Data d = mixture(60, 3, 3);
    FitSettings s;
    s.task = Task::Classification;
    // Standardizing fills featureMean and featureScale, which the scaling cases below index and
    // extend.
    s.standardize = true;
    const Predictor good = FitClassification(d.x.data(), d.rows, 2, d.label.data(), {"a", "b", "c"}, s);
    // An assertion, so the test stops here if the base is already invalid; otherwise a refusal
    // below could not be put down to the case's change.
    ASSERT_NO_THROW(good.Validate());
    struct Case {
        const char* name;
        std::function<void(Predictor&)> change;
        const char* pattern;
    };
    // Some rows change two parts together so that the intended check is the one that answers. The
    // scaling size row extends mean and scale alike, leaving 3 scaled features against the models'
    // 2, and the task row also clears the classes, leaving three models where regression has one.
    // Models are counted from zero in the messages, features from one.
    const Case cases[] = {
        {"model missing", [](Predictor& p) { p.models.pop_back(); },
         "^a classification predictor of 3 classes has 3 models, this one has 2$"},
        {"one class", [](Predictor& p) { p.classes = {"a"}; },
         "^a classification predictor needs at least two classes, this one has 1$"},
        {"scale zero", [](Predictor& p) { p.featureScale[1] = 0; },
         "^the scale of feature 2 must be positive and finite, not 0$"},
        {"scaling size", [](Predictor& p) { p.featureMean.push_back(0); p.featureScale.push_back(1); },
         "^the scaling has 3 features, the models 2$"},
        {"width", [](Predictor& p) { p.width = 0.25; }, "^model 0 has kernel width 0.5, the predictor's width is 0.25$"},
        {"task", [](Predictor& p) { p.task = Task::Regression; p.classes.clear(); },
         "^a regression predictor has one model, this one has 3$"},
        {"search record", [](Predictor& p) { p.searchedWidths = {1}; p.searchScores = {2}; },
         "^a predictor whose width was given, not searched, has no search record$"},
        {"model", [](Predictor& p) { p.models[1].weights.clear(); }, "^model 1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Predictor p = good;
        c.change(p);
        EXPECT_ERROR_MATCHES(p.Validate(), c.pattern);
        EXPECT_ERROR_MATCHES(textOf(p), c.pattern);  // Write refuses it too
    }
    // Prediction of the other task.
    double out[3];
    // Uses the undamaged predictor, so the refusal comes from its classification task alone.
    EXPECT_ERROR_MATCHES(good.PredictRegression(d.x.data(), 1, out), "^PredictRegression needs a regression predictor");
}

} // namespace
