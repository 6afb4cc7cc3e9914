// sbk: train a sparse Bayesian kernel model on a data file, predict with
// it, describe it, plot it.
//
// Exit status: 0 on success (and for --help, --version); 2 for a command
// line that cannot work (unknown option, missing argument, bad or
// conflicting settings), with "sbk: usage error: <message>" on standard
// error; 1 for every other failure (unreadable or malformed files,
// training that breaks down, an output that cannot be written), with
// "sbk: error: <message>". A failed run leaves every output file as it was.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "sbk/Version.h"
#include "sbk/base/Parallel.h"
#include "sbk/base/PendingFiles.h"
#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"
#include "sbk/command/Commands.h"
#include "sbk/model/KernelFunction.h"
#include "sbk/model/TaskTable.h"

namespace {

using namespace sbk;

// The four characters "sbk " at the front are skipped by main with version + 4 to get the bare
// version for the title, so a different prefix needs a different offset there. SBK_VERSION has to
// be a string literal, since the two are joined by the preprocessor stage of the language and not
// at run time.
const char* const version = "sbk " SBK_VERSION;

// A field of every task, joined: "a, b or c" with last " or ".
std::string taskList(const char* sbk::TaskEntry::*field, const char* separator, const char* last)
{
    std::string list;
    // The first entry gets nothing before it, the final one gets last, those between get
    // separator. Testing k == 0 first means that a table with a single task yields its text alone,
    // with neither separator nor last.
    for (std::size_t k = 0; k < sbk::taskCount; ++k)
        list += std::string(k == 0 ? "" : k + 1 == sbk::taskCount ? last : separator) + sbk::taskTable[k].*field;
    return list;
}

// The help of an option that adds a spread to the predictions: what it
// adds for each task whose option it is.
std::string spreadHelp(const std::string& option)
{
    std::string help;
    // The comparison is by content, and std::string needs a real string on the other side: a task
    // without a spread option must hold some non-null text that is no option name, not a null
    // pointer.
    for (const sbk::TaskEntry& task : sbk::taskTable)
        if (option == task.spreadOption)
            help += std::string(help.empty() ? "" : "; ") + task.name + ": add " + task.spreadColumns;
    // Empty when no task names the option; the option is then listed with a blank help text.
    return help;
}

// Shared by train, predict and plot, so that a data file is described the same way to each. The
// options keep references to the fields of read and write them during parsing, so read must
// outlive the call to parse.
void addDataOptions(CLI::App* command, DataArguments& read)
{
    std::string formats = ReaderNames();
    // Overwrites exactly four characters, so the list from ReaderNames has to open with the entry
    // "auto". Any other name put first would be partly replaced in the help.
    formats.replace(0, 4, "auto (told from the content)");
    // default_str changes only what the help shows. The value used when the option is absent is
    // the one the DataArguments field starts with, so the two have to be kept in step; the same
    // goes for each default_str in main.
    command->add_option("--format", read.format, "data file format: " + formats)
        ->type_name("NAME")
        ->default_str("auto");
    command->add_option("--target", read.target,
                        "CSV/TSV/NumPy: the target column, by header name or number from 1 "
                        "(default: the last)")
        ->type_name("NAME|COLUMN");
    command->add_flag("--header", read.header,
                      "CSV/TSV: the first line is a header (by default it is when none of its "
                      "fields is a number)");
    command->add_option("--columns", read.columns,
                        "CSV/TSV/NumPy: the feature columns to use, by header name or number from 1, "
                        "comma-separated; ranges such as 2-5 (default: all but the target)")
        ->type_name("LIST");
    command->add_option("--drop", read.drop,
                        "CSV/TSV/NumPy: columns to leave out (an ID, a text column), as for --columns")
        ->type_name("LIST");
    command->add_option("--delimiter", read.delimiter,
                        "CSV/TSV: the field separator, one character or tab (default: ',' or, for a "
                        "table of ';', ';'; tab for TSV)")
        ->type_name("CHAR");
}

// The threads option, taken by sbk itself and by every subcommand (before or
// after its name), so that each subcommand's help lists it.
CLI::Option* addThreadsOption(CLI::App* command, long long& threads)
{
    // Every copy of the option writes the same variable, and a copy that is not given leaves it
    // alone. The caller keeps the returned pointer, because only the option itself can tell
    // whether it was given.
    return command
        ->add_option("--threads", threads,
                     "threads to use (default: SBK_THREADS, else every hardware thread; the "
                     "results are the same for any count)")
        ->type_name("N");
}

// The edits (insertions, deletions, substitutions, swaps of neighbours)
// that turn a into b.
std::size_t editDistance(const std::string& a, const std::string& b)
{
    // d[i][j] is the number of edits from the first i characters of a to the first j of b. The
    // extra row and column stand for the empty beginning, which lets the recurrence start without
    // special cases.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Reaching the empty string from i characters takes i deletions.
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    // Building j characters from nothing takes j insertions.
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of deleting a's character, inserting b's, or pairing the two, which
            // costs 1 when they differ and 0 when they are equal. The three cells read are already
            // filled because both loops go upwards.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two crossed neighbours cost one edit instead of two substitutions: "--wdith" is 1
            // away from "--width". The tests i > 1 and j > 1 come first because the comparison and
            // d[i - 2][j - 2] look two places back.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

// The message for arguments the command line did not take, the first of
// them in the order given: an unknown option with the nearest option name
// of the command (within two edits, or the one it begins), or an argument
// too many.
std::string extrasMessage(const CLI::App& app, const CLI::App* command)
{
    // An argument that fails in a subcommand can end up on the app because of fallthrough, so both
    // lists are read, the app's first.
    std::vector<std::string> extras = app.remaining();
    if (command != nullptr) {
        const std::vector<std::string> more = command->remaining();
        extras.insert(extras.end(), more.begin(), more.end());
    }
    // Guards extras[0] below; the caller then still has a message to print.
    if (extras.empty())
        return "unexpected arguments";
    const std::string first = extras[0];
    // A lone "-" counts as a plain argument, as does anything that does not begin with a dash.
    if (first.size() < 2 || first[0] != '-')
        return "unexpected argument \"" + first + "\"";
    // Drops an attached value, so "--widht=2" is looked up as "--widht", one swap from "--width".
    // Without an "=" find returns npos and the whole argument is kept.
    const std::string name = first.substr(0, first.find('='));
    // Holds long names only, so a short form such as -q is never suggested. A name registered on
    // both the app and the subcommand, such as --threads, appears twice.
    std::vector<std::string> known;
    for (const CLI::App* a : {&app, command})
        if (a != nullptr)
            for (const CLI::Option* option : a->get_options())
                for (const std::string& longName : option->get_lnames())
                    known.push_back("--" + longName);
    // Stays empty as long as nothing is close enough, which is what the later tests read as "no
    // suggestion".
    std::string best;
    std::size_t bestDistance = 3;  // two edits at most
    for (const std::string& candidate : known) {
        const std::size_t distance = editDistance(name, candidate);
        // Strictly smaller, so a distance of 3 is refused and, among equally near names, the one
        // registered first is kept.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    }
    // Edit distance misses abbreviations: "--max" is ten or more edits from "--max-iterations" but
    // begins it. More than three characters means at least two after the dashes; a bare "--" or a
    // single letter would say too little.
    if (best.empty() && name.size() > 3) {  // a shortened name: the one option it begins
        // Collects distinct names only. Without the duplicate check, a beginning of "--threads"
        // would count as ambiguous merely because the app and the subcommand both have that
        // option.
        std::vector<std::string> longer;
        for (const std::string& candidate : known)
            if (candidate.rfind(name, 0) == 0 && std::find(longer.begin(), longer.end(), candidate) == longer.end())
                longer.push_back(candidate);
        // A beginning shared by several options gives no suggestion rather than an arbitrary one.
        if (longer.size() == 1)
            best = longer[0];
    }
    std::string message = "unknown option \"" + name + "\"";
    if (!best.empty())
        message += "; did you mean " + best + "?";
    return message;
}

// get_subcommands without a filter returns the subcommands that were parsed, not all that exist.
// The loop therefore returns on its first element, for example " (see sbk train --help)", and the
// general hint is left for a command line that never reached a subcommand.
std::string usageHint(const CLI::App& app)
{
    for (const CLI::App* command : app.get_subcommands())
        return " (see sbk " + command->get_name() + " --help)";
    return " (see sbk --help)";
}

} // namespace

// Works in two stages. Parsing only fills the argument structs through the references the options
// hold; after it succeeds, the thread count is set and the one chosen subcommand runs. Each stage
// has its own handlers, because parser errors need rewording while errors of the run are printed
// as they are. fallthrough has to be set before the subcommands are added, since CLI11 copies the
// setting to a subcommand when it is created.
int main(int argc, char** argv)
{
    // A stop by a signal or a failed write leaves no temporary file.
    RemovePendingFilesOnSignals();
    CLI::App app("sbk " + std::string(version + 4) +
                     ": sparse Bayesian kernel learning. Train a model on a data file, predict "
                     "with it, describe it, plot it.",
                 "sbk");
    app.set_version_flag("--version", version, "print the version and exit");
    // Exactly one subcommand; a command line with none fails in parse, so the dispatch further
    // down needs no branch for that case.
    app.require_subcommand(1);
    // Threads, for every subcommand (before or after its name): the results
    // are the same bits for any count.
    app.fallthrough();
    // Signed and wide, so that a negative or oversized number arrives intact at the range check.
    // The starting 0 is outside the accepted range but is not looked at unless an option was
    // given.
    long long threads = 0;
    // One entry for the app and one for each subcommand; a new subcommand has to add its own, or
    // --threads after its name would be parsed and then ignored.
    std::vector<CLI::Option*> threadsOptions = {addThreadsOption(&app, threads)};
    app.footer("Exit status: 0 success, 1 failure (sbk: error: ...), 2 bad command line "
               "(sbk: usage error: ...).");

    TrainArguments train;
    CLI::App* trainCommand =
        app.add_subcommand("train", "fit a model to the samples of DATA and save it to MODEL");
    // Positionals are filled in the order they are added: here the data comes before the model,
    // the reverse of predict and plot.
    trainCommand->add_option("DATA", train.data, "training data file")->required();
    trainCommand->add_option("MODEL", train.model, "predictor file to write")->required();
    trainCommand->add_option("--task", train.task, taskList(&TaskEntry::help, ", ", " or "))
        ->type_name("TASK")
        ->default_str("regression");
    trainCommand->add_option("--kernel", train.kernel, KernelFunction::NameList(" or "))
        ->type_name("NAME")
        ->default_str("gauss");
    // The pointer is kept, here and for the options below, so that count() can later tell a given
    // value from an untouched default.
    CLI::Option* degree =
        trainCommand->add_option("--degree", train.degree, "degree of the poly and hpoly kernels")
            ->type_name("D");
    CLI::Option* width = trainCommand
                             ->add_option("--width", train.width,
                                          "kernel width, or auto to choose it by the log "
                                          "marginal likelihood over a grid, or ard for one width "
                                          "per feature learned from it")
                             ->type_name("W|auto|ard")
                             ->default_str("0.5");
    CLI::Option* cv = trainCommand
                          ->add_option("--cv", train.folds,
                                       "choose the width by K-fold cross-validation instead")
                          ->type_name("K");
    trainCommand
        ->add_option("--multiclass", train.multiclass,
                     "classification: ovr (one model per class against the rest) or multinomial (one "
                     "softmax model whose classes share their relevance vectors; --method fast)")
        ->type_name("ovr|multinomial")
        ->default_str("ovr");
    trainCommand->add_flag("--no-bias", train.noBias, "no constant bias basis function");
    trainCommand->add_flag("--linear", train.linear,
                           "fast method: a linear term x_d per feature (after --standardize) is a candidate "
                           "basis function beside the kernels, kept or pruned by the evidence");
    trainCommand->add_option("--method", train.method,
                             "fast (sequential marginal-likelihood maximisation) or em (the "
                             "re-estimation loop)")
        ->type_name("NAME")
        ->default_str("fast");
    // The default depends on the method, so no single number is shown through default_str, and
    // whether the option was given is passed on separately.
    CLI::Option* maxIterations =
        trainCommand
            ->add_option("--max-iterations", train.maxIterations,
                         "iteration limit (default: fast 10000, em 500)")
            ->type_name("N");
    CLI::Option* tolerance =
        trainCommand
            ->add_option("--tolerance", train.tolerance,
                         "fast: stop when no step gains more log marginal likelihood than this")
            ->type_name("T");
    trainCommand->add_flag("--standardize", train.standardize,
                           "scale every feature to mean 0 and standard deviation 1 (kept in "
                           "the model)");
    // Bound to no variable; this flag and --verbose are read through their counts after parsing.
    CLI::Option* quiet = trainCommand->add_flag("--quiet,-q", "print nothing");
    CLI::Option* verbose =
        trainCommand->add_flag("--verbose,-v", "print every training report as a line");
    // Giving both is a parse error with exit status 2, so the order in which the two are tested
    // later decides nothing.
    quiet->excludes(verbose);
    CLI::Option* seed = trainCommand
                            ->add_option("--seed", train.seed,
                                         "seed of the shuffle into cross-validation folds and of the "
                                         "choice of candidate samples")
                            ->type_name("S");
    trainCommand->add_option("--exposure", train.exposure,
                             "poisson: the column (by header name) of each count's exposure, positive; "
                             "its log enters the log rate, the model learns the rate per unit exposure")
        ->type_name("NAME");
    trainCommand->add_option("--dispersion", train.dispersion,
                             "poisson: 1 (Poisson counts) or estimate (counts spread more widely, "
                             "variance phi times the mean, phi estimated from the data at each width)")
        ->type_name("1|estimate")
        ->default_str("1");
    trainCommand->add_option("--prior-mean", train.priorMean,
                             "classification, poisson: zero (the prior of f centred on 0) or mean (on the "
                             "log odds of the base rate, the log of the mean count: far from the data the "
                             "model returns to it)")
        ->type_name("zero|mean")
        ->default_str("zero");
    trainCommand
        ->add_option("--candidates", train.candidates,
                     "centre the basis functions on K samples chosen from the data (all: on every "
                     "sample; default every sample up to 4000, 2000 of them above)")
        ->type_name("K");
    trainCommand
        ->add_option("--memory", train.memory,
                     "memory the kernel values may take, e.g. 2G or 500M (default a quarter of the "
                     "machine's); beyond it they are computed anew at each pass")
        ->type_name("SIZE");
    addDataOptions(trainCommand, train.read);
    threadsOptions.push_back(addThreadsOption(trainCommand, threads));

    PredictArguments predict;
    CLI::App* predictCommand = app.add_subcommand(
        "predict", "predict the samples of DATA with MODEL, one line per sample, to OUT or "
                   "standard output");
    // The order of these three calls is the order on the command line: MODEL, DATA, then the
    // optional OUT. OUT must stay last, since an optional positional ahead of a required one would
    // be ambiguous to a reader of the usage line.
    predictCommand->add_option("MODEL", predict.model, "predictor file")->required();
    predictCommand->add_option("DATA", predict.data, "data file (with or without targets)")->required();
    predictCommand->add_option("OUT", predict.out, "file to write (default: standard output)");
    predictCommand->add_flag("--std", predict.stddev, spreadHelp("--std"));
    predictCommand->add_flag("--proba", predict.proba, spreadHelp("--proba"));
    // Metrics go to standard error because the predictions themselves may be going to standard
    // output.
    predictCommand->add_flag("--metrics", predict.metrics,
                             "print " + taskList(&TaskEntry::metrics, ", or ", ", or ") +
                                 ", to standard error (DATA must carry targets)");
    predictCommand->add_option("--variance", predict.variance,
                               "predictive variance of --std, --metrics and the probabilities: "
                               "augmented (grows away from the data) or plain (the kept weights' "
                               "posterior only)")
        ->type_name("FORM")
        ->default_str("augmented");
    predictCommand->add_option("--exposure", predict.exposure,
                               "poisson: the column (by header name) of each sample's exposure; the "
                               "predictions are then counts for it, without it rates per unit exposure")
        ->type_name("NAME");
    addDataOptions(predictCommand, predict.read);
    threadsOptions.push_back(addThreadsOption(predictCommand, threads));

    InfoArguments info;
    CLI::App* infoCommand = app.add_subcommand("info", "describe what MODEL holds");
    infoCommand->add_option("MODEL", info.model, "predictor file")->required();
    threadsOptions.push_back(addThreadsOption(infoCommand, threads));

    PlotArguments plot;
    CLI::App* plotCommand = app.add_subcommand(
        "plot", "draw MODEL over the samples of DATA into OUT (.ps; .png or .pdf through "
                "Ghostscript)");
    plotCommand->add_option("MODEL", plot.model, "predictor file")->required();
    plotCommand->add_option("DATA", plot.data, "data file with targets")->required();
    plotCommand->add_option("OUT", plot.out, "plot file to write: .ps, .png or .pdf")->required();
    plotCommand->add_flag("--mono", plot.mono, "grey levels only (for print)");
    addDataOptions(plotCommand, plot.read);
    threadsOptions.push_back(addThreadsOption(plotCommand, threads));

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0; app.exit prints
        // their text and returns that code.
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help, --version
        // The parser's own wording, kept when none of the cases below applies, for example for a
        // missing required argument.
        std::string message = e.what();
        // Empty when parsing failed before any subcommand was recognised.
        const std::vector<CLI::App*> parsed = app.get_subcommands();
        // Tested before the exception's type, because a mistyped subcommand such as "sbk trian"
        // can surface as different parse errors. A first argument beginning with a dash is an
        // option, and is left to the branches below.
        if (parsed.empty() && argc > 1 && argv[1][0] != '-')
            message = "unknown subcommand \"" + std::string(argv[1]) +
                      "\"; the subcommands are train, predict, info, plot";
        else if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr)
            message = extrasMessage(app, parsed.empty() ? nullptr : parsed[0]);
        else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr)
            // "--width: 1 required W|auto missing"
            message = message.substr(0, message.find(':')) + " needs a value";
        else if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr &&
                 message.rfind("Could not convert: ", 0) == 0 && message.find(" = ") != std::string::npos) {
            // "Could not convert: --threads = x"
            const std::string rest = message.substr(std::strlen("Could not convert: "));
            // Cuts at the first " = ", so a value containing the same characters stays whole. For
            // "--threads = x" equals is 9: the first nine characters are the option and the value
            // starts at 12, giving --threads needs a number, not "x".
            const std::size_t equals = rest.find(" = ");
            message = rest.substr(0, equals) + " needs a number, not \"" + rest.substr(equals + 3) + "\"";
        }
        std::cerr << "sbk: usage error: " << message << usageHint(app) << std::endl;
        return 2;
    }

    try {
        bool threadsGiven = false;
        // "sbk --threads 4 train" counts on the app's option and "sbk train --threads 4" on the
        // subcommand's, so one hit among them is enough.
        for (const CLI::Option* option : threadsOptions)
            threadsGiven = threadsGiven || option->count() > 0;
        if (threadsGiven) {
            // Checked before the cast to unsigned, which would turn -1 into a huge count.
            if (threads < 1 || threads > static_cast<long long>(maxThreadCount))
                throw UsageError("--threads must be a whole number from 1 to " + std::to_string(maxThreadCount) +
                                 ", not " + std::to_string(threads));
            SetThreadCount(static_cast<unsigned>(threads));
        } else
            ThreadCount();  // a bad SBK_THREADS is refused before any work
        if (trainCommand->parsed()) {
            // The flags record that an option was present, not what it said: an explicit --width
            // 0.5 is thereby distinguishable from the default of the same value. They have to be
            // set before RunTrain, which receives nothing but the struct.
            train.degreeGiven = degree->count() > 0;
            train.widthGiven = width->count() > 0;
            train.cvGiven = cv->count() > 0;
            train.maxIterationsGiven = maxIterations->count() > 0;
            train.toleranceGiven = tolerance->count() > 0;
            train.seedGiven = seed->count() > 0;
            train.verbosity = quiet->count() > 0     ? Verbosity::Quiet
                              : verbose->count() > 0 ? Verbosity::Verbose
                                                     : Verbosity::Normal;
            RunTrain(train);
        } else if (predictCommand->parsed()) {
            RunPredict(predict);
        } else if (infoCommand->parsed()) {
            RunInfo(info);
        } else if (plotCommand->parsed()) {
            RunPlot(plot);
        }
    } catch (const UsageError& e) {
        // Reached when settings that parse one by one are refused later, such as a thread count
        // out of range; it gives the same prefix, hint and status as a parser error.
        std::cerr << "sbk: usage error: " << e.what() << usageHint(app) << std::endl;
        return 2;
    } catch (const SBKerror& e) {
        std::cerr << "sbk: error: " << e.what() << std::endl;
        return 1;
    } catch (const std::bad_alloc&) {
        // Must stand ahead of the std::exception handler, which would otherwise take bad_alloc and
        // print the library's own text for it.
        std::cerr << "sbk: error: out of memory" << std::endl;
        return 1;
    } catch (const std::exception& e) {
        // Catches what remains of the standard exceptions, so that these failures too end with a
        // message and status 1 instead of terminating the program.
        std::cerr << "sbk: error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
