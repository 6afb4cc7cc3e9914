// The predictor file: exact round trips, plain model files, and the
// malformed files it refuses.
#include "estimator/EstimatorFixtures.h"

namespace {

// Builds the predictors that the round trip test writes and reads back. The test picks them by
// index, so order matters: 0 is the regression, 1 the two-class fit, 3 is 1 with a class type, 4
// is 1 with names, 5 is 0 with a feature name. A new sample belongs at the end, or the indices
// used in RoundTripIsExact shift.
std::vector<Predictor> samplePredictors()
{
    std::vector<Predictor> out;
    const Data sinc = noisySinc(60, 41);
    FitSettings r;
    // A width search and standardization together fill the optional parts of the file: the
    // searched widths with their scores, and the mean and scale lines.
    r.widthSearch = WidthSearch::Evidence;
    r.widthGrid = {0.5, 1.5, 3};
    r.standardize = true;
    out.push_back(FitRegression(sinc.x.data(), sinc.rows, 1, sinc.y.data(), r));
    const Data two = mixture(50, 2, 42);
    FitSettings c;
    c.task = Task::Classification;
    c.method = Method::EM;
    c.bias = false;
    out.push_back(FitClassification(two.x.data(), two.rows, 2, two.label.data(), {"-1", "+1"}, c));
    const Data three = mixture(45, 3, 43);
    // The settings object is reused, so the task stays classification while method, bias, scaling
    // and search are replaced. What is not set again carries over from the two-class fit.
    c.method = Method::Fast;
    c.bias = true;
    c.standardize = true;
    c.widthSearch = WidthSearch::CrossValidation;
    c.widthGrid = {0.6, 1.8};
    c.folds = 3;
    // The first label holds UTF-8 bytes outside ASCII, which must come back from the file
    // unchanged.
    out.push_back(FitClassification(three.x.data(), three.rows, 2, three.label.data(), {"\xc3\xa9t\xc3\xa9", "b", "c"}, c));
    // The labels' type, as the Python package records it.
    out.push_back(out[1]);
    out.back().classType = "int";
    // The names of the training data's columns, which may be any text.
    out.push_back(out[1]);
    out.back().targetName = "the class";
    // A name with spaces and a percent sign, and an empty name: each must still be written as
    // exactly one word, or the count on the feature_names line would not match.
    out.back().featureNames = {"sepal length 100%", ""};
    out.push_back(out[0]);
    // One name for each feature, made of a control byte, a delete byte, UTF-8 text, a tab and a
    // percent sign followed by a single digit. The last would read as a broken escape if the
    // percent sign itself were not escaped.
    out.back().featureNames.assign(out[0].Dimension(), "x\x01\x7f\xc3\xa9\t%2");
    // Multinomial classes: three by a cross-validated width on standardized
    // features, two at a width given.
    FitSettings m = c;
    // Since m is a copy of c, this fit keeps the cross-validated search over 0.6 and 1.8 with 3
    // folds, and the standardization.
    m.multiclass = Multiclass::Multinomial;
    out.push_back(FitClassification(three.x.data(), three.rows, 2, three.label.data(), {"a", "b", "c"}, m));
    m.standardize = false;
    m.widthSearch = WidthSearch::None;
    m.width = 0.9;
    out.push_back(FitClassification(two.x.data(), two.rows, 2, two.label.data(), {"no", "yes"}, m));
    return out;
}

// Runs both predictors on the same 50 random points and compares the outputs without any
// tolerance. A failed ASSERT_EQ returns from this helper only, so the calling test goes on with
// its next check.
void expectSamePredictions(const Predictor& a, const Predictor& b)
{
    ASSERT_EQ(a.Dimension(), b.Dimension());
    const uint32_t D = a.Dimension();
    std::vector<double> x;
    // The fixed seed gives the same points on each call, so a failure can be repeated.
    Random random(99);
    for (uint32_t i = 0; i < 50 * D; ++i)
        x.push_back(-3 + 6 * random.uniform());
    if (a.task == Task::Regression) {
        std::vector<double> m1(50), s1(50), m2(50), s2(50);
        a.PredictRegression(x.data(), 50, m1.data(), s1.data());
        b.PredictRegression(x.data(), 50, m2.data(), s2.data());
        EXPECT_TRUE(sameBits(m1, m2));
        EXPECT_TRUE(sameBits(s1, s2));
    } else {
        // Probabilities are stored row by row, K to a point, hence 50 * K values beside 50 labels.
        const uint32_t K = a.ClassCount();
        std::vector<double> p1(50 * K), p2(50 * K);
        std::vector<uint32_t> l1(50), l2(50);
        a.PredictClassification(x.data(), 50, p1.data(), l1.data());
        b.PredictClassification(x.data(), 50, p2.data(), l2.data());
        EXPECT_TRUE(sameBits(p1, p2));
        EXPECT_EQ(l1, l2);
    }
}

// Takes each sample through text and back, then through a file on disk, and afterwards pins the
// layout of the text itself. The layout checks matter because a writer and reader that changed
// together would still pass the round trip.
TEST(PredictorFileTest, RoundTripIsExact)
{
    ScratchDir dir;
    const std::vector<Predictor> predictors = samplePredictors();
    for (std::size_t k = 0; k < predictors.size(); ++k) {
        SCOPED_TRACE(k);
        const Predictor& p = predictors[k];
        const std::string text = textOf(p);
        std::istringstream in(text);
        const Predictor back = Predictor::Read(in, "p.txt");
        // Writing the predictor that was read must give the same text again. A field the writer
        // left out would be absent from both texts, which is why the fields are also compared one
        // by one below.
        EXPECT_EQ(textOf(back), text);
        EXPECT_EQ(back.classes, p.classes);
        EXPECT_EQ(back.classType, p.classType);
        EXPECT_EQ(back.targetName, p.targetName);
        EXPECT_EQ(back.featureNames, p.featureNames);
        EXPECT_EQ(back.widthSearch, p.widthSearch);
        EXPECT_TRUE(sameBits(back.searchScores, p.searchScores));
        EXPECT_TRUE(sameBits(back.featureScale, p.featureScale));
        expectSamePredictions(p, back);

        const std::string path = dir.File("predictor" + std::to_string(k));
        p.Save(path);
        // Save must write the very bytes of the text form, so what is shown for the stream holds
        // for files too.
        EXPECT_EQ(readFile(path), text);
        expectSamePredictions(p, Predictor::Load(path));
    }
    // A fit keeps its training inputs, as version 2 (inputs after the
    // scaling, one line each).
    {
        const std::string text = textOf(predictors[0]);
        // Calling rfind with position 0 can match only at the start of the text, so a result of 0
        // means the text begins with this line.
        EXPECT_EQ(text.rfind("sbk-predictor 2\n", 0), 0u);
        // The leading line break ties the key to the start of a line, so the same word inside a
        // value cannot match.
        const std::size_t inputs = text.find("\ninputs ");
        ASSERT_NE(inputs, std::string::npos);
        EXPECT_LT(text.find("\nscale "), inputs);
        EXPECT_LT(inputs, text.find("\nwidth "));
    }
    // The layout without the inputs, on the first one.
    std::vector<Predictor> bare = predictors;
    // Works on copies: the samples with their inputs are needed again further down. Clearing the
    // inputs takes away the one thing that made the first sample version 2.
    for (Predictor& p : bare)
        p.inputs.clear();
    const std::string text = textOf(bare[0]);
    EXPECT_EQ(text.rfind("sbk-predictor 1\ntask regression\nscaling 1\nmean ", 0), 0u) << text;
    EXPECT_NE(text.find("\nwidth_search evidence\nsearched "), std::string::npos);
    EXPECT_NE(text.find("\nmodels 1\nsbk-model 1\ntask regression\n"), std::string::npos);
    // The last eight characters are two end lines, the first closing the model block and the
    // second closing the predictor.
    EXPECT_EQ(text.substr(text.size() - 8), "end\nend\n");
    // Without a class type the file is version 1; with one, version 2.
    EXPECT_EQ(textOf(bare[1]).rfind("sbk-predictor 1\ntask classification\nclasses 2 -1 +1\nscaling 0\n", 0), 0u);
    // The class type has its own line, directly after the classes and before the scaling flag.
    EXPECT_EQ(textOf(bare[3]).rfind(
                  "sbk-predictor 2\ntask classification\nclasses 2 -1 +1\nclass_type int\nscaling 0\n", 0),
              0u);
    // Each optional line on its own makes version 2; names as one word each.
    EXPECT_EQ(textOf(predictors[4]).rfind("sbk-predictor 2\ntask classification\nclasses 2 -1 +1\n"
                                          "target_name the%20class\nfeature_names 2 sepal%20length%20100%25 %\n"
                                          "scaling 0\n",
                                          0),
              0u);
    // Control bytes, the delete byte and the tab are written as two upper-case hex digits, while
    // the UTF-8 bytes stay as they are. The text "%2" turns into "%252", which decodes to "%2"
    // again.
    EXPECT_EQ(textOf(predictors[5]).rfind("sbk-predictor 2\ntask regression\nfeature_names 1 "
                                          "x%01%7F\xc3\xa9%09%252\nscaling 1\n",
                                          0),
              0u);
}

// A plain model file is a predictor without scaling.
TEST(PredictorFileTest, PlainModelFileLoads)
{
    ScratchDir dir;
    const Data sinc = noisySinc(40, 51);
    SequentialSettings q;
    q.width = 2.5;
    const SBKmodel regression = TrainSequential(TrainingData{sinc.x.data(), sinc.rows, 1, sinc.y.data()}, q);
    regression.Save(dir.File("r.model"));
    const Predictor r = Predictor::Load(dir.File("r.model"));
    EXPECT_EQ(r.task, Task::Regression);
    // A model file has no class labels for a regression, no scaling and no width search, so these
    // stay empty. The task and the width are taken from the model itself.
    EXPECT_TRUE(r.classes.empty() && r.featureMean.empty() && r.searchedWidths.empty());
    EXPECT_TRUE(sameBits(r.width, 2.5));
    ASSERT_EQ(r.models.size(), 1u);
    expectSameModel(r.models[0], regression);

    const Data two = mixture(40, 2, 52);
    // The sequential trainer takes its targets as doubles, so the integer labels 0 and 1 are
    // converted first.
    std::vector<double> targets(two.label.begin(), two.label.end());
    q.task = Task::Classification;
    q.width = 0.6;
    const SBKmodel classifier = TrainSequential(TrainingData{two.x.data(), two.rows, 2, targets.data()}, q);
    std::ostringstream out;
    classifier.Write(out);
    std::istringstream in(out.str());
    const Predictor c = Predictor::Read(in, "c.model");
    // A plain classifier stores no label names, so the classes are named after the targets, in the
    // order 0, 1.
    EXPECT_EQ(c.classes, (std::vector<std::string>{"0", "1"}));
    EXPECT_TRUE(sameBits(c.width, 0.6));
    double proba[2];
    // Predicts the first point only, with no labels asked for. The plain variance form is chosen
    // because the result is held against the model's own probability, and entry 1 belongs to class
    // "1".
    c.PredictClassification(two.x.data(), 1, proba, nullptr, VarianceForm::Plain);
    EXPECT_TRUE(sameBits(proba[1], classifier.Probability(two.x.data(), true)));

    // A broken model file gives the model reader's own message.
    std::string broken = out.str();
    // Nine characters are the length of "width 0.6", so the value is replaced and the line break
    // stays. The line numbers in the message are therefore still those of the intact file.
    broken.replace(broken.find("width "), 9, "width x");
    // Reading uses up a stream, so each of the two readers gets its own over the same text.
    std::istringstream b1(broken), b2(broken);
    const std::string expected = errorOf([&] { SBKmodel::Read(b1, "c.model"); });
    // The width is the fourth line of a model file. Checking the prefix makes sure that the two
    // equal messages compared next are really about the broken line.
    EXPECT_EQ(expected.rfind("c.model:4: ", 0), 0u) << expected;
    EXPECT_EQ(errorOf([&] { Predictor::Read(b2, "c.model"); }), expected);
}

using sbk::testsupport::joined;
using sbk::testsupport::linesOf;

// Starts from one valid file, applies one change per case and compares the complete error message,
// line number included. Rewording a message or moving a line of the format therefore means
// updating the expected texts here.
TEST(PredictorFileTest, MalformedFilesNameTheLine)
{
    // Two classes, scaling, two searched widths, one model block.
    const Data d = mixture(40, 2, 61);
    FitSettings s;
    s.task = Task::Classification;
    s.standardize = true;
    s.widthSearch = WidthSearch::Evidence;
    s.widthGrid = {0.75, 1.5};
    Predictor good = FitClassification(d.x.data(), d.rows, 2, d.label.data(), {"a", "b"}, s);
    good.inputs.clear();  // the layout of version 1
    const std::vector<std::string> lines = linesOf(textOf(good));
    // 1 sbk-predictor 1, 2 task, 3 classes, 4 scaling, 5 mean, 6 scale,
    // 7 width, 8 width_search, 9 searched 2, 10-11, 12 models 1,
    // 13 sbk-model 1 ... the model's end, then end.
    ASSERT_EQ(lines[8], "searched 2");
    ASSERT_EQ(lines[12], "sbk-model 1");
    // The search picks one of the two grid widths, so the expected messages take the chosen number
    // from the predictor and do not spell it out.
    const std::string width = numberText(good.width);
    ASSERT_EQ(lines[15], "width " + width);
    const std::size_t last = lines.size();  // the final end is line `last`

    struct Case {
        const char* name;
        std::function<void(std::vector<std::string>&)> change;
        std::string expected;  // the message after "p.txt:"
    };
    // Makes a change that overwrites one line, given by its number counted from 1. The inner
    // lambda captures by value because it runs long after the text passed in is gone.
    auto set = [](std::size_t line, const std::string& text) {
        return [line, text](std::vector<std::string>& l) { l[line - 1] = text; };
    };
    const std::vector<Case> cases = {
        {"not a predictor", set(1, "hello"), "1: expected \"sbk-predictor 1\" (the first line of a predictor file)"},
        {"version", set(1, "sbk-predictor 3"),
         "1: unsupported predictor file version 3 (this build reads versions 1 to 2)"},
        {"version 0", set(1, "sbk-predictor 0"),
         "1: unsupported predictor file version 0 (this build reads versions 1 to 2)"},
        {"names out of order",
         [](std::vector<std::string>& l) {
             // The names are allowed from version 2 on, so the header is raised first. Otherwise
             // the version would be the reason for the refusal and not the order.
             l[0] = "sbk-predictor 2";
             l.insert(l.begin() + 3, {"feature_names 2 a b", "target_name y"});
         },
         "5: expected \"scaling 0|1\", found key \"target_name\" out of place (the keys must come in the "
         "documented order)"},
        {"names in version 1", [](std::vector<std::string>& l) { l.insert(l.begin() + 3, "target_name y"); },
         "4: expected \"scaling 0|1\", found key \"target_name\" out of place (the keys must come in the "
         "documented order)"},
        {"feature name count",
         [](std::vector<std::string>& l) { l[0] = "sbk-predictor 2"; l.insert(l.begin() + 3, "feature_names 3 a b"); },
         "4: expected 3 feature names after \"feature_names 3\", found 2"},
        {"feature names of another dimension",
         [](std::vector<std::string>& l) { l[0] = "sbk-predictor 2"; l.insert(l.begin() + 3, "feature_names 1 a"); },
         "4: expected 2 feature names (one per feature of the models), found 1"},
        {"no feature names",
         [](std::vector<std::string>& l) { l[0] = "sbk-predictor 2"; l.insert(l.begin() + 3, "feature_names 0"); },
         "4: expected \"feature_names <n> ...\" with n at least 1"},
        {"a bad escape",
         [](std::vector<std::string>& l) { l[0] = "sbk-predictor 2"; l.insert(l.begin() + 3, "target_name 5%2"); },
         "4: the target name \"5%2\" has a '%' not followed by two hex digits"},
        {"target name empty",
         [](std::vector<std::string>& l) { l[0] = "sbk-predictor 2"; l.insert(l.begin() + 3, "target_name"); },
         "4: expected \"target_name <name>\", found no value"},
        {"feature widths in version 1",
         [](std::vector<std::string>& l) { l.insert(l.begin() + 6, "feature_widths 1 2"); },
         "7: expected \"width <number>\", found key \"feature_widths\" out of place (the keys must come in the "
         "documented order)"},
        {"a feature width too many",
         [](std::vector<std::string>& l) { l[0] = "sbk-predictor 2"; l.insert(l.begin() + 6, "feature_widths 1 2 3"); },
         "7: expected \"feature_widths 2 numbers\" (one per feature of \"mean\"), found 3 numbers"},
        {"inputs of different lengths",
         [](std::vector<std::string>& l) {
             l[0] = "sbk-predictor 2";
             l.insert(l.begin() + 6, {"inputs 2", "1 2", "3"});
         },
         "9: expected 2 numbers in training input 2 (as in the first), found 1"},
        {"class type", [](std::vector<std::string>& l) { l[0] = "sbk-predictor 2"; l.insert(l.begin() + 3, "class_type list"); },
         "4: expected \"class_type str|int|float|bool\", found \"list\""},
        {"class type in version 1", [](std::vector<std::string>& l) { l.insert(l.begin() + 3, "class_type int"); },
         "4: expected \"scaling 0|1\", found key \"class_type\" out of place (the keys must come in the "
         "documented order)"},
        {"version 01", set(1, "sbk-predictor 01"), "1: expected \"sbk-predictor 1\" (the first line of a predictor file)"},
        {"version -1", set(1, "sbk-predictor -1"), "1: expected \"sbk-predictor 1\" (the first line of a predictor file)"},
        {"model version 0", set(13, "sbk-model 0"), "13: unsupported model file version 0 (this build reads version 1)"},
        {"model version 01", set(13, "sbk-model 01"), "13: expected \"sbk-model 1\" (the first line of a model block)"},
        {"task", set(2, "task ranking"), "2: expected \"task regression\", \"task classification\" or \"task poisson\""},
        {"label count", set(3, "classes 3 a b"), "3: expected 3 class labels after \"classes 3\", found 2"},
        {"one class", set(3, "classes 1 a"), "3: expected \"classes <K> ...\" with K at least 2, found 1"},
        {"label twice", set(3, "classes 2 a a"), "3: class label \"a\" is given twice (classes 0 and 1)"},
        {"scaling flag", set(4, "scaling 2"), "4: expected \"scaling 0\" or \"scaling 1\""},
        {"bad mean", set(5, "mean 1 x"), "5: expected mean of feature 2: \"x\" is not a number"},
        {"scale count", set(6, "scale 1"),
         "6: expected \"scale 2 numbers\" (one per feature of \"mean\"), found 1 number"},
        {"scale negative", set(6, "scale 1 -1"), "6: the scale of feature 2 must be positive"},
        {"order", [](std::vector<std::string>& l) { std::swap(l[6], l[7]); },
         "7: expected \"width <number>\", found key \"width_search\" out of place (the keys must come in the "
         "documented order)"},
        {"width zero", set(7, "width 0"), "7: the width must be positive"},
        {"search name", set(8, "width_search grid"),
         "8: expected \"width_search none\", \"width_search evidence\" or \"width_search cv\""},
        {"searched too many", set(9, "searched 3"), "12: expected searched width 3: \"models\" is not a number"},
        {"searched score", set(11, "1.5 nan"), "11: expected the score of searched width 2: \"nan\" is not a finite number"},
        {"model count", set(12, "models 2"),
         "12: expected \"models 1\" (two classes have one model), found \"models 2\""},
        {"inside the block", set(16, lines[15] + "x"),
         "16: expected \"width <number>\": \"" + width + "x\" is not a number"},
        {"block width", set(16, "width 0.5"),
         "13: expected a model of the predictor's width " + width + ", found kernel width 0.5"},
        {"block dimension", [](std::vector<std::string>& l) { l[4] += " 0"; l[5] += " 1"; },
         "13: expected a model of dimension 3 (as the scaling), found dimension 2"},
        {"block cut short", [](std::vector<std::string>& l) { l.resize(12); },
         "13: cut short: expected 1 model blocks, found 0"},
        {"final end missing", [](std::vector<std::string>& l) { l.pop_back(); },
         std::to_string(last) + ": cut short: expected \"end\""},
        {"text after end", [](std::vector<std::string>& l) { l.push_back("more"); },
         std::to_string(last + 1) + ": unexpected text after \"end\" (the file must end with the \"end\" line)"},
        {"carriage return", set(7, "width 0.75\r"),
         "7: expected \"width <number>\", found a line ending in a carriage return (predictor files use \"\\n\" "
         "line ends)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a fresh copy, so the changes cannot add up and the order of the cases
        // does not matter.
        std::vector<std::string> changed = lines;
        c.change(changed);
        std::istringstream in(joined(changed));
        EXPECT_EQ(errorOf([&] { Predictor::Read(in, "p.txt"); }), "p.txt:" + c.expected);
    }

    // A model of the other task.
    std::vector<std::string> other = lines;
    other[1] = "task regression";
    other.erase(other.begin() + 2);  // no classes line
    std::istringstream in(joined(other));
    EXPECT_EQ(errorOf([&] { Predictor::Read(in, "p.txt"); }),
              "p.txt:12: expected a regression model (the predictor's task), found a classification model");

    ScratchDir dir;
    // A file that cannot be opened has no line to name, so the message gives the path and the
    // system's reason.
    EXPECT_EQ(errorOf([&] { Predictor::Load(dir.File("missing")); }),
              "cannot open predictor file " + dir.File("missing") + ": No such file or directory");
}

} // namespace
