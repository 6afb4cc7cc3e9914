// sbk train: check the settings, read the data, fit, report, save.
#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"
#include "sbk/command/Commands.h"
#include "sbk/command/ReadingDisplay.h"
#include "sbk/estimator/Estimator.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/model/TaskTable.h"
#include "sbk/readers/Numbers.h"

namespace sbk {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is set, so a duration cannot come out
// negative.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Short times get two decimals and longer ones one: 1.316 gives "1.32 s" and 75.25 gives one
// decimal only.
std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, s < 10.0 ? "%.2f s" : "%.1f s", s);
    return text;
}

std::string joinNames(const std::vector<std::string>& names, const char* separator)
{
    // The separator goes in front of a name once the list has text, so none trails at the end: "a"
    // and "b" with ", " give "a, b".
    std::string list;
    for (const std::string& name : names)
        list += (list.empty() ? "" : separator) + name;
    return list;
}

// The option of the command line that sets a field of FitSettings; empty
// for a field no option sets.
std::string optionOf(const std::string& field)
{
    // The left column holds names as SBKerror::Field() returns them, the right one what the user
    // types. The two can differ, as with folds and --cv, so a renamed field has to be changed here
    // too.
    static const char* const options[][2] = {
        {"task", "--task"},   {"kernel", "--kernel"}, {"degree", "--degree"},       {"width", "--width"},
        {"folds", "--cv"},    {"method", "--method"}, {"maxIterations", "--max-iterations"},
        {"tolerance", "--tolerance"}, {"multiclass", "--multiclass"}, {"linear", "--linear"},
    };
    for (const auto& entry : options)
        if (field == entry[0])
            return entry[1];
    return "";
}

// A size in bytes: a number with an optional unit K, M, G or T (powers of
// 1024, an optional B after it), at least 1 MB.
std::size_t memorySize(const std::string& text)
{
    // The text is taken apart from its end: first the optional B, then the unit letter, and what
    // is left must be a number. "2GB" becomes "2G", then "2" with a unit of 1024^3, which makes
    // 2147483648 bytes.
    std::string number = text;
    double unit = 1.0;
    if (!number.empty() && (number.back() == 'B' || number.back() == 'b'))
        number.pop_back();
    if (!number.empty()) {
        // toupper is defined only for values of an unsigned char (and EOF), hence the inner cast
        // for bytes that a signed char holds as negative.
        const char last = static_cast<char>(std::toupper(static_cast<unsigned char>(number.back())));
        const std::string units = "KMGT";
        const std::size_t at = units.find(last);
        if (at != std::string::npos) {
            // The place in "KMGT" gives the power: K at 0 is 1024, M at 1 is 1048576.
            unit = std::pow(1024.0, static_cast<double>(at + 1));
            number.pop_back();
        }
    }
    double value = 0.0;
    std::string reason;
    // Text that is no number becomes 0 bytes, so the range test below refuses it with the same
    // message as a size that is too small.
    const double bytes = ParseFiniteNumber(number, value, reason) ? value * unit : 0.0;
    // The upper bound lies just under 2^64 (about 1.845e19), which keeps the conversion to a
    // 64-bit size_t in range. Multiplying by the unit may overflow to infinity, and that fails
    // here as well.
    if (!(bytes >= 1048576.0) || !(bytes < 1.8e19))
        throw UsageError("--memory must be a size of 1M or more, such as 2G or 500M, not \"" + text + "\"");
    return static_cast<std::size_t>(bytes);
}

// The fit settings of the command line; throws UsageError for anything out
// of range or any pair of options that does not go together.
FitSettings fitSettings(const TrainArguments& a)
{
    // The task is looked up first because many later checks ask its entry what it supports. An
    // empty option string means that the option was not given and leaves the default of
    // FitSettings in place.
    FitSettings s;
    const TaskEntry* task = findTask(a.task);
    if (task == nullptr)
        throw UsageError("unknown task \"" + a.task + "\"; the tasks are " + taskNames(", "));
    s.task = task->task;
    if (!a.exposure.empty() && task->target != TargetKind::Counts)
        throw UsageError("--exposure gives the exposure of counts (--task poisson), not of " + a.task);
    // The value is checked before the task, so a misspelt value is reported as such whatever the
    // task. "1" is accepted and changes nothing.
    if (!a.dispersion.empty()) {
        if (a.dispersion == "estimate")
            s.estimateDispersion = true;
        else if (a.dispersion != "1")
            throw UsageError("--dispersion must be 1 or estimate, not \"" + a.dispersion + "\"");
        if (task->target != TargetKind::Counts)
            throw UsageError("--dispersion is that of counts (--task poisson), not of " + a.task);
    }
    if (!a.priorMean.empty()) {
        if (a.priorMean == "mean")
            s.centredPrior = true;
        else if (a.priorMean != "zero")
            throw UsageError("--prior-mean must be zero or mean, not \"" + a.priorMean + "\"");
        // Only "mean" is refused for regression; an explicit "zero" passes for each task.
        if (s.centredPrior && task->task == Task::Regression)
            throw UsageError("--prior-mean mean is for classification and poisson; a regression's bias and "
                             "--standardize centre its prior");
    }
    // This only rules out em for tasks without a machine for it. Whether the method's name is
    // known at all is checked further down.
    if (a.method == "em" && !task->emMachine)
        throw UsageError("--method em has no machine for " + a.task + "; use --method fast");
    // "ovr" is accepted and leaves the field at its default. The value is settled first, since the
    // two checks on multinomial below read s.multiclass rather than the text.
    if (!a.multiclass.empty()) {
        if (a.multiclass == "multinomial")
            s.multiclass = Multiclass::Multinomial;
        else if (a.multiclass != "ovr")
            throw UsageError("--multiclass must be ovr or multinomial, not \"" + a.multiclass + "\"");
        if (task->target != TargetKind::Classes)
            throw UsageError("--multiclass says how classes are modelled; " + a.task + " has no classes");
        if (s.multiclass == Multiclass::Multinomial && a.method == "em")
            throw UsageError("--multiclass multinomial needs --method fast (em has no multinomial machine)");
        if (s.multiclass == Multiclass::Multinomial && a.width == "ard")
            throw UsageError("--width ard learns one width per feature for one-vs-rest models, not for "
                             "--multiclass multinomial");
    }
    // Asks whether the task can have a width per feature; the kernel and the method that ard needs
    // are checked in the width branch below.
    if (a.width == "ard" && !task->featureWidths)
        throw UsageError("--width ard learns one width per feature for " + TaskNamesWhere(&TaskEntry::featureWidths) +
                         ", not " + a.task);

    // The kernel's name is checked before TakesDegree is asked about it, so an unknown name gets
    // the message that lists the kernels.
    const std::vector<std::string>& kernels = KernelFunction::Names();
    if (std::find(kernels.begin(), kernels.end(), a.kernel) == kernels.end())
        throw UsageError("unknown kernel \"" + a.kernel + "\"; the kernels are " +
                         joinNames(kernels, ", "));
    s.kernel = a.kernel;
    if (KernelFunction::TakesDegree(a.kernel)) {
        // There is no default degree: a kernel that takes one must be given it.
        if (!a.degreeGiven)
            throw UsageError("the " + a.kernel + " kernel needs a degree: give --degree D");
        // A fractional power of a negative dot product is not a number:
        // such a model could not predict every sample (and is not read back).
        if (!std::isfinite(a.degree) || !(a.degree > 0.0) || std::floor(a.degree) != a.degree)
            throw UsageError("--degree must be a positive whole number, not " + ExactNumber(a.degree));
        s.degree = a.degree;
    } else if (a.degreeGiven) {
        // A degree that would have no effect is an error rather than being ignored.
        throw UsageError("--degree applies to the poly and hpoly kernels only, not " + a.kernel);
    }

    // The width is settled in one of four ways, tried in this order: cross-validation, evidence,
    // one width per feature, or a fixed number. --cv comes first, so it also covers a width of
    // auto.
    if (a.cvGiven) {
        if (a.folds < 2)
            throw UsageError("--cv needs 2 or more folds, not " + std::to_string(a.folds));
        // Only a width the user gave can clash with --cv. An explicit "auto" is allowed, because
        // it too leaves the choice to a search.
        if (a.widthGiven && a.width != "auto")
            throw UsageError("--cv chooses the width by cross-validation; it does not go with "
                             "--width " + a.width);
        s.widthSearch = WidthSearch::CrossValidation;
        s.folds = a.folds;
    } else if (a.width == "auto") {
        s.widthSearch = WidthSearch::Evidence;
    } else if (a.width == "ard") {
        // The shared width by evidence, then one width per feature.
        if (a.kernel != "gauss")
            throw UsageError("--width ard learns one width per feature of the gauss kernel, not of " + a.kernel);
        if (a.method == "em")
            throw UsageError("--width ard needs --method fast");
        s.widthSearch = WidthSearch::Evidence;
        s.featureWidths = true;
    } else {
        // Whatever is not a keyword must be a number, so a misspelt "Auto" ends here and is
        // refused. The search mode keeps its default.
        double width = 0.0;
        std::string reason;
        if (!ParseFiniteNumber(a.width, width, reason) || !(width > 0.0))
            throw UsageError("--width must be a positive number, auto or ard, not \"" + a.width + "\"");
        s.width = width;
    }
    // A seed without folds to shuffle or candidates to choose would change nothing, so it is
    // refused. "--candidates all" passes this test, as only an empty text counts as not given.
    if (a.seedGiven && !a.cvGiven && a.candidates.empty())
        throw UsageError("--seed shuffles the cross-validation folds and chooses the candidate samples; it "
                         "needs --cv K or --candidates K");
    s.seed = a.seed;
    if (!a.candidates.empty()) {
        if (a.candidates == "all") {
            // The largest uint32_t stands for no limit on the candidates. The number 4294967295
            // passes the check in the other branch and means the same.
            s.candidates = UINT32_MAX;
        } else {
            double count = 0.0;
            std::string reason;
            if (!ParseFiniteNumber(a.candidates, count, reason) || !(count >= 1.0) || std::floor(count) != count ||
                count > UINT32_MAX)
                throw UsageError("--candidates must be a whole number of samples, 1 or more, or all, not \"" +
                                 a.candidates + "\"");
            // The checks above make this conversion exact: the count is whole and between 1 and
            // UINT32_MAX.
            s.candidates = static_cast<uint32_t>(count);
        }
    }
    if (!a.memory.empty())
        s.memory = memorySize(a.memory);

    s.bias = !a.noBias;
    s.linear = a.linear;
    // The earlier checks compared the text with "em" only, so this is where an unknown method is
    // caught.
    if (a.method == "fast")
        s.method = Method::Fast;
    else if (a.method == "em")
        s.method = Method::EM;
    else
        throw UsageError("unknown method \"" + a.method + "\"; the methods are fast, em");
    if (a.maxIterationsGiven) {
        if (a.maxIterations == 0)
            throw UsageError("--max-iterations must be 1 or more");
        s.maxIterations = a.maxIterations;
    }
    // Reads s.method, so it must stay below the block that sets it.
    if (a.toleranceGiven) {
        if (s.method != Method::Fast)
            throw UsageError("--tolerance applies to --method fast only");
        if (!std::isfinite(a.tolerance) || !(a.tolerance > 0.0))
            throw UsageError("--tolerance must be a positive number, not " + ExactNumber(a.tolerance));
        s.tolerance = a.tolerance;
    }
    s.standardize = a.standardize;

    // The library checks the finished settings last, after the checks above have given their
    // messages in terms of options. Its SBKerror is turned into a UsageError, the type thrown for
    // the other faults of the command line.
    try {
        CheckFitSettings(s);
    } catch (const SBKerror& e) {
        // The library's check names the settings field; the user gave an
        // option.
        const std::string option = optionOf(e.Field());
        // A fault in the field "folds" reads "--cv: " and then the library's text; a field without
        // an option shows the library's text alone.
        throw UsageError(option.empty() ? std::string(e.what()) : option + ": " + e.what());
    }
    return s;
}

// Training reports on standard error. On a terminal one status line is
// redrawn in place (at most ten times a second); with Verbose every report
// is a line of its own; otherwise nothing is shown until the summary.
class ProgressDisplay {
public:
    // Descriptor 2 is standard error, where std::cerr writes, so redirecting standard output does
    // not change the display. The clock starts here, which makes the moment of construction the
    // zero of Elapsed.
    ProgressDisplay(Verbosity verbosity_, bool searching_)
        : verbosity(verbosity_), searching(searching_), terminal(isatty(2) == 1), start(Clock::now())
    {
    }
    // Also removes the status line when training ends in an exception, so that an error message
    // does not land behind it.
    ~ProgressDisplay() { Clear(); }
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // RunTrain installs the callback only if this is true. Report relies on that: it does not
    // itself test for quiet or for a missing terminal.
    bool Active() const
    {
        return verbosity == Verbosity::Verbose || (verbosity == Verbosity::Normal && terminal);
    }

    void Report(const Progress& p)
    {
        // Verbose lines are neither thinned out nor filtered by level. They return before shown is
        // set, so Clear has nothing to erase in this mode.
        if (verbosity == Verbosity::Verbose) {
            std::cerr << "sbk train: " << p.message << '\n';
            return;
        }
        // Inside a width search the trainings report one level down.
        if (p.level > (searching ? 2 : 1))
            return;
        const Clock::time_point now = Clock::now();
        // The first report is drawn at once, since shown is still false; after that, reports less
        // than 100 ms after the last drawn one are dropped.
        if (shown && now - lastDrawn < std::chrono::milliseconds(100))
            return;
        lastDrawn = now;
        std::string line = StatusLine(p);
        // One column stays free so that the line does not wrap: a carriage return goes back only
        // to the start of the last row, and a wrapped line would leave its upper part on the
        // screen. The width is at least 20, so the subtraction cannot go below zero.
        const std::size_t room = TerminalWidth() - 1;
        if (line.size() > room)
            line.resize(room);
        std::cerr << '\r' << line << "\033[K" << std::flush;
        shown = true;
    }

    // Removes the status line, so that the next line starts clean.
    void Clear()
    {
        // Writes nothing if no line is drawn, so a second call, such as the destructor's after
        // RunTrain's own, is harmless.
        if (shown)
            std::cerr << "\r\033[K" << std::flush;
        shown = false;
    }

    double Elapsed() const { return secondsSince(start); }

private:
    // "<context>iteration N: M relevant, log marginal likelihood L, T s",
    // the context being what a search or a class puts before the
    // trainer's own message; a report without an iteration shows its text.
    std::string StatusLine(const Progress& p) const
    {
        const std::string& message = p.message;
        // The word counts only at the start of the message or right after ": ", so that the same
        // word inside a name is passed over. In "class b: iteration 7" it is found at 9, with ": "
        // at 7, and the context kept is "class b: ".
        std::size_t at = message.find("iteration ");
        while (at != std::string::npos && at != 0 && message.compare(at - 2, 2, ": ") != 0)
            at = message.find("iteration ", at + 1);
        const std::string elapsed = seconds(Elapsed());
        if (at == std::string::npos)
            return message + " (" + elapsed + ")";
        // Only the context comes from the message; the figures are written anew from the fields of
        // the report, in a shorter form.
        return message.substr(0, at) + "iteration " + std::to_string(p.iteration) + ": " +
               std::to_string(p.relevant) + " relevant, log marginal likelihood " +
               ShortNumber(p.logMarginalLikelihood) + ", " + elapsed;
    }

    static std::size_t TerminalWidth()
    {
        // Asked at each draw, so the line follows a window that is resized. A failed call or a
        // width below 20 columns gives 80.
        struct winsize size;
        if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col >= 20)
            return size.ws_col;
        return 80;
    }

    Verbosity verbosity;
    // With a width search running, reports down to level 2 are drawn instead of level 1.
    bool searching;
    bool terminal;
    Clock::time_point start;
    // Read only while shown is true, so it needs no starting value of its own.
    Clock::time_point lastDrawn;
    bool shown = false;
};

// "1 relevance vector", "2 relevance vectors".
std::string counted(std::size_t n, const std::string& thing)
{
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

// How one model's training ended.
template <class Model>
std::string ending(const Model& m, uint32_t limit)
{
    // A training that did not converge stopped at the iteration limit or,
    // before it, because only the noise level still moved.
    if (m.converged)
        return "converged";
    // With a limit of 500, a model that has not converged after 500 iterations stopped at the
    // limit; one that ended after 120 stopped before it.
    return m.iterations >= limit ? "stopped at the iteration limit" : "stopped before converging";
}

// The widths come from the predictor, but the number of folds from the settings, so both must
// belong to the same fit.
std::string widthReport(const Predictor& p, const FitSettings& s)
{
    const std::string width = "width " + ShortNumber(p.width);
    const std::string grid = std::to_string(p.searchedWidths.size()) + " widths";
    // The cases return by themselves; the return after the switch serves a value outside them.
    switch (p.widthSearch) {
    case WidthSearch::None: return width;
    case WidthSearch::Evidence:
        return width + " (chosen by evidence from " + grid + ")" +
               (p.featureWidths.empty() ? std::string() : std::string(", then one width per feature"));
    case WidthSearch::CrossValidation:
        return width + " (chosen by " + std::to_string(s.folds) + "-fold cross-validation from " +
               grid + ")";
    }
    return width;
}

// Bytes as a short size: 1.5 GB, 200 MB (powers of 1024).
std::string sizeText(std::size_t bytes)
{
    const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes);
    int u = 0;
    // Stops at the last unit, so the index stays inside the table and larger sizes are given in
    // TB. 1610612736 bytes are divided three times and give "1.5 GB".
    while (value >= 1024.0 && u < 4) {
        value /= 1024.0;
        ++u;
    }
    char text[32];
    // Plain bytes are printed whole, larger units with three significant digits and without
    // trailing zeros.
    std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.3g %s", value, units[u]);
    return text;
}

// The line on the kernels of the fast method: on how many samples they were
// centred and whether their values were kept in memory or computed at each
// pass. Shown when the centres are a subset or the values did not fit the
// memory budget, and always with verbose; empty otherwise.
std::string kernelLine(const Predictor& p, uint32_t rows, bool verbose)
{
    // Without a count of centres there is nothing to tell, even with verbose.
    if (p.centres == 0)
        return "";
    const bool subset = p.centres < rows;
    // A need exactly equal to the budget still counts as kept.
    const bool kept = p.kernelBytes <= p.memoryBudget;
    if (!subset && kept && !verbose)
        return "";
    // The sentence is built in three parts: where the functions are centred, what is stored for
    // them, and whether it was kept. The middle part ends in a space because the last one goes
    // straight on from it.
    std::string line = "sbk train: basis functions centred on ";
    line += subset ? std::to_string(p.centres) + " of the " + std::to_string(rows) +
                         " samples (chosen by k-means++ seeding; the likelihood spans them all)"
                   : "every sample (" + std::to_string(rows) + ")";
    // With sums, the thing stored is the Gram matrix; otherwise it is the kernel values, called a
    // block of rows by centres for a subset and a matrix when each sample is a centre.
    if (p.onSums && p.task == Task::Classification)
        line += "; the sums over the samples for them (their Gram matrix, formed in a pass over the samples per "
                "round of the Laplace approximation) ";
    else if (p.onSums)
        line += "; the sums over the samples for them (their Gram matrix, formed in one pass over the samples) ";
    else
        line += subset ? "; the " + std::to_string(rows) + " x " + std::to_string(p.centres) + " kernel block "
                       : "; the kernel matrix ";
    if (kept)
        line += "kept in memory (" + sizeText(p.kernelBytes) + " of a " + sizeText(p.memoryBudget) + " budget)";
    else
        line += "computed anew at each pass (it needs " + sizeText(p.kernelBytes) + ", the budget is " +
                sizeText(p.memoryBudget) + ": --memory)";
    return line;
}

// The one summary line: how training went and how well the model fits
// its own training data.
std::string summary(const Predictor& p, const FitSettings& s, const std::string& trainingError,
                    double elapsed)
{
    // The limit is taken from the settings, to tell a training that ran out of iterations from one
    // that ended early.
    const uint32_t limit = IterationLimit(s);
    // A multinomial fit is one model shared by the classes and held apart from p.models, so it
    // returns before the code below that reads p.models[0].
    if (p.multiclass == Multiclass::Multinomial) {
        const MultinomialModel& m = p.multinomial;
        return "sbk train: multinomial over " + std::to_string(m.classes) + " classes, " + m.method + ", " +
               counted(m.iterations, "iteration") + ", " + ending(m, limit) + "; " +
               counted(m.Count(), "relevance vector") + (m.bias ? " + bias" : "") +
               " shared by the classes; log marginal likelihood " + ShortNumber(m.logMarginalLikelihood) + "; " +
               trainingError + "; " + widthReport(p, s) + "; " + seconds(elapsed);
    }
    // Gathered over the models: the bias is mentioned if at least one has it, and the linear terms
    // are added up.
    bool anyBias = false;
    std::size_t linearTerms = 0;
    for (const SBKmodel& m : p.models) {
        anyBias = anyBias || m.bias;
        linearTerms += m.LinearCount();
    }
    // With --linear, the linear terms kept (in all, for one-vs-rest).
    const std::string linear = s.linear ? " + " + counted(linearTerms, "linear term") : "";
    const std::string bias = linear + (anyBias ? " + bias" : "");
    std::string line = "sbk train: ";
    if (p.models.size() == 1) {
        const SBKmodel& m = p.models[0];
        line += m.method + ", " + counted(m.iterations, "iteration") + ", " + ending(m, limit) + "; " +
                counted(m.Count(), "relevance vector") + bias;
        // The model stores a precision, the inverse of a variance, so the level shown is a
        // standard deviation: a precision of 4 gives 0.5.
        if (p.task == Task::Regression)
            line += "; noise level " + ShortNumber(1.0 / std::sqrt(m.noisePrecision));
        line += "; log marginal likelihood " + ShortNumber(m.logMarginalLikelihood);
    } else {
        // One-vs-rest: totals, and the spread over the classes; the figures
        // of each class are in the lines of --verbose and in sbk info.
        std::size_t vectors = 0, fewest = p.models[0].Count(), most = 0;
        // The largest count of a class, not the sum, which is why the line says "up to".
        uint32_t iterations = 0;
        double evidence = 0.0;
        std::vector<std::string> stopped;
        std::string how;
        for (std::size_t k = 0; k < p.models.size(); ++k) {
            const SBKmodel& m = p.models[k];
            vectors += m.Count();
            fewest = std::min<std::size_t>(fewest, m.Count());
            most = std::max<std::size_t>(most, m.Count());
            iterations = std::max(iterations, m.iterations);
            // The models are fitted per class, and their log marginal likelihoods are added to one
            // total.
            evidence += m.logMarginalLikelihood;
            // Model k belongs to p.classes[k], so the two lists must keep the same order.
            if (!m.converged) {
                stopped.push_back(p.classes[k]);
                // Keeps the reason while the stopped classes agree and falls back to the general
                // one when they differ. One class at the limit and one that ended early give
                // "stopped before converging", and a third at the limit does not change that back.
                how = how.empty() || how == ending(m, limit) ? ending(m, limit) : "stopped before converging";
            }
        }
        line += "one-vs-rest over " + std::to_string(p.models.size()) + " classes, " + p.models[0].method +
                ", up to " + counted(iterations, "iteration") + " per class, ";
        // Three cases: no class stopped, all of them did, so that naming them adds nothing, or
        // some did and are listed.
        if (stopped.empty())
            line += "converged";
        else if (stopped.size() == p.models.size())
            line += how;
        else
            line += how + " for " + (stopped.size() == 1 ? "class " : "classes ") + joinNames(stopped, ", ");
        // The spread shrinks to one number when the classes have equally many vectors: "5 to 12
        // per class", but "7 per class".
        line += "; " + counted(vectors, "relevance vector") + bias + " in all (" + std::to_string(fewest) +
                (fewest == most ? "" : " to " + std::to_string(most)) + " per class)";
        line += "; log marginal likelihood " + ShortNumber(evidence) + " in all";
    }
    line += "; " + trainingError + "; " + widthReport(p, s) + "; " + seconds(elapsed);
    return line;
}

// With several one-vs-rest models, one line per class for --verbose.
std::vector<std::string> classLines(const Predictor& p, const FitSettings& s)
{
    std::vector<std::string> lines;
    // With one model the summary already gives these figures, so there are no lines.
    if (p.models.size() < 2)
        return lines;
    for (std::size_t k = 0; k < p.models.size(); ++k) {
        const SBKmodel& m = p.models[k];
        lines.push_back("sbk train: class " + p.classes[k] + ": " + counted(m.iterations, "iteration") + ", " +
                        ending(m, IterationLimit(s)) + "; " + counted(m.Count(), "relevance vector") +
                        (s.linear ? " + " + counted(m.LinearCount(), "linear term") : "") +
                        (m.bias ? " + bias" : "") + "; log marginal likelihood " +
                        ShortNumber(m.logMarginalLikelihood));
    }
    return lines;
}

// Whether regression targets look like class labels: every one a whole
// number, of two to ten values, each given more than once.
bool looksLikeClasses(const std::vector<double>& targets)
{
    // The distinct values so far. The list stays short because an eleventh value ends the search,
    // so scanning it for each target is cheap.
    std::vector<double> values;
    for (double t : targets) {
        // A NaN differs from its own floor and an infinity exceeds 1e9, so neither passes as a
        // label.
        if (std::floor(t) != t || std::fabs(t) > 1e9)
            return false;
        if (std::find(values.begin(), values.end(), t) == values.end()) {
            values.push_back(t);
            if (values.size() > 10)
                return false;
        }
    }
    // A single value is a constant target, not a set of classes.
    if (values.size() < 2)
        return false;
    // 1, 2, 1, 2 look like classes; 1, 2, 3, 1, 2 do not, because 3 occurs once.
    for (double v : values)
        if (std::count(targets.begin(), targets.end(), v) < 2)
            return false;
    return true;
}

} // namespace

// Runs the command from start to end: settings and paths, reading, targets, fit, training error,
// saving, report. What can be refused without the data is refused first, so that a long read or
// fit is not wasted on a mistyped option. Errors leave as exceptions, and the two displays clean
// up after themselves in their destructors.
void RunTrain(const TrainArguments& arguments)
{
    FitSettings settings = fitSettings(arguments);
    ReadOptions options = MakeDataOptions(arguments.read, 0);
    CheckInputPath(arguments.data, "data file");
    CheckOutputPath(arguments.model, "model");
    // Saving the model must not overwrite the data it was trained on.
    CheckNotSameFile(arguments.model, "model", arguments.data, "data file");

    // Reading a large file shows how far it has come, as training does.
    ReadingDisplay reading(std::cerr, "sbk train: ", arguments.data, isatty(2) == 1);
    // The same condition as ProgressDisplay::Active. The sink points back to reading, which
    // therefore has to outlive the call to ReadDataFile.
    if (arguments.verbosity == Verbosity::Verbose || (arguments.verbosity == Verbosity::Normal && isatty(2) == 1))
        options.progress = reading.Sink();
    DataTable data = ReadDataFile(arguments.data, options);
    // The line drawn in place must be gone before anything else is written to standard error.
    reading.Clear();
    if (arguments.verbosity == Verbosity::Verbose)
        std::cerr << reading.Summary(data) << '\n';
    const TaskEntry& task = taskEntry(settings.task);
    // Stays empty without --exposure, which fitSettings has already limited to tasks on counts.
    std::vector<double> logExposure;
    if (!arguments.exposure.empty())
        logExposure = TakeExposure(data, arguments.exposure, 0);
    // Either targets or labels is filled, depending on the kind of target; the later steps branch
    // on the same kind and read only the one that was filled.
    std::vector<double> targets;
    ClassLabels labels;
    bool classLike = false;
    if (task.target == TargetKind::Counts) {
        targets = CountTargets(data, task);
    } else if (task.target == TargetKind::Real) {
        // A failure is looked into only to give better advice: the targets are parsed again, and
        // the first one that is no number at all adds the hint about classification.
        try {
            targets = NumericTargets(data);
        } catch (const SBKerror& e) {
            // A word among the targets: class labels, most likely.
            for (const std::string& target : data.targets) {
                double value = 0.0;
                std::string reason;
                // Compares with the exact text that ParseFiniteNumber gives as its reason, so the
                // two must change together.
                if (!ParseFiniteNumber(target, value, reason) && reason == "not a number")
                    throw SBKerror(std::string(e.what()) +
                                   " (targets look like class labels; use --task classification)");
            }
            // The targets failed for some other reason, so the first error goes on unchanged.
            throw;
        }
        // Only noted here. Whole-number targets can be a proper regression, so training goes on
        // and the warning comes at the end.
        classLike = looksLikeClasses(targets);
    } else {
        labels = FindClasses(data, options.names);
        // With one class there is nothing to tell apart, so the fit is not started.
        if (labels.classes.size() < 2)
            throw SBKerror(data.file + ": every sample is of class " + labels.classes[0] +
                           "; classification needs two classes or more");
    }
    // With more folds than samples some folds would be empty: 5 folds need at least 5 rows. The
    // number of rows is known only now, after reading.
    if (settings.widthSearch == WidthSearch::CrossValidation && data.rows < settings.folds)
        throw SBKerror(data.file + ": " + std::to_string(settings.folds) +
                       "-fold cross-validation needs at least " + std::to_string(settings.folds) +
                       " samples, the file has " + std::to_string(data.rows));

    // Made after reading, so the time it reports is that of training alone.
    ProgressDisplay display(arguments.verbosity, settings.widthSearch != WidthSearch::None);
    // The callback holds a reference to display, so it may be called only while display exists, as
    // it does during the fit below.
    if (display.Active())
        settings.progress = [&display](const Progress& p) { display.Report(p); };
    // Points into logExposure, which must not change until the prediction on the training data has
    // used it too. Null means no exposure.
    const double* offsets = logExposure.empty() ? nullptr : logExposure.data();
    // One of three fits is chosen by the kind of target. settings carries the progress callback
    // into whichever runs.
    Predictor predictor =
        task.target == TargetKind::Real
            ? FitRegression(data.features.data(), data.rows, data.dimension, targets.data(), settings)
        : task.target == TargetKind::Counts
            ? FitPoisson(data.features.data(), data.rows, data.dimension, targets.data(), settings, nullptr, offsets)
            : FitClassification(data.features.data(), data.rows, data.dimension, labels.index.data(), labels.classes,
                                settings);
    // Taken right after the fit, so that predicting and saving are not counted.
    const double elapsed = display.Elapsed();
    display.Clear();
    // The fit is given only numbers, so the names from the file are added here, ahead of Save.
    predictor.targetName = data.targetName;
    predictor.featureNames = data.featureNames;

    std::string trainingError;
    // The figure is measured on the samples used for training, so it tells how well the model fits
    // them, not how it does on new data.
    if (task.target == TargetKind::Counts) {
        std::vector<double> rate(data.rows);
        // Uses the same offsets as the fit, so that each predicted rate is for the exposure of its
        // own sample.
        predictor.PredictPoisson(data.features.data(), data.rows, rate.data(), nullptr, offsets);
        double sum = 0.0;
        for (uint32_t i = 0; i < data.rows; ++i)
            sum += task.validationLoss(targets[i], rate[i]);
        trainingError = std::string(task.trainingFigure) + " " + ShortNumber(sum / data.rows);
    } else if (task.target == TargetKind::Real) {
        std::vector<double> mean(data.rows);
        predictor.PredictRegression(data.features.data(), data.rows, mean.data());
        double sum = 0.0;
        for (uint32_t i = 0; i < data.rows; ++i)
            sum += (mean[i] - targets[i]) * (mean[i] - targets[i]);
        // The root of the mean squared error: errors of 3 and 4 on two samples give the root of
        // 12.5, about 3.54.
        trainingError = std::string(task.trainingFigure) + " " + ShortNumber(std::sqrt(sum / data.rows));
    } else {
        // The rows are widened first, so that the product with the number of classes is not
        // computed in 32 bits, where it would wrap at 4294967296.
        std::vector<double> proba(std::size_t(data.rows) * predictor.ClassCount());
        std::vector<uint32_t> predicted(data.rows);
        predictor.PredictClassification(data.features.data(), data.rows, proba.data(),
                                        predicted.data());
        uint32_t wrong = 0;
        for (uint32_t i = 0; i < data.rows; ++i)
            wrong += predicted[i] != labels.index[i] ? 1 : 0;
        // The share of samples given the wrong class: 3 of 200 give 0.015.
        trainingError = std::string(task.trainingFigure) + " " + ShortNumber(double(wrong) / data.rows);
    }

    // Saved before the report, so if this throws no summary claims a finished training.
    predictor.Save(arguments.model);
    // Quiet leaves out the report, but the warnings after this block are still printed.
    if (arguments.verbosity != Verbosity::Quiet) {
        std::cerr << summary(predictor, settings, trainingError, elapsed) << '\n';
        if (settings.estimateDispersion)
            std::cerr << "sbk train: estimated dispersion " << ShortNumber(predictor.dispersion)
                      << ": the counts' variance is that times their mean\n";
        if (arguments.verbosity == Verbosity::Verbose)
            for (const std::string& line : classLines(predictor, settings))
                std::cerr << line << '\n';
        for (const std::string& note : predictor.searchNotes)
            std::cerr << "sbk train: width search: " << note << '\n';
        // Empty when the kernels were centred on each sample and fitted the budget, unless verbose
        // asks for the line.
        const std::string kernels = kernelLine(predictor, data.rows, arguments.verbosity == Verbosity::Verbose);
        if (!kernels.empty())
            std::cerr << kernels << '\n';
    }
    if (classLike)
        std::cerr << "sbk train: warning: every target is one of a few whole numbers: targets look like class "
                     "labels; use --task classification\n";
    // The fit's own warnings come last, where they are not lost above the summary.
    for (const std::string& warning : predictor.warnings)
        std::cerr << "sbk train: warning: " << warning << '\n';
    std::cerr << std::flush;
}

} // namespace sbk
