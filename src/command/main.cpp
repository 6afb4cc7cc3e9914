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

#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "sbk/Version.h"
#include "sbk/base/Parallel.h"
#include "sbk/base/PendingFiles.h"
#include "sbk/base/SBKerror.h"
#include "sbk/command/CommandSupport.h"
#include "sbk/command/Commands.h"
#include "sbk/model/KernelFunction.h"

namespace {

using namespace sbk;

const char* const version = "sbk " SBK_VERSION;

void addDataOptions(CLI::App* command, DataArguments& read)
{
    command->add_option("--format", read.format,
                        "data file format: auto (told from the content), sample, sparse, csv, tsv")
        ->type_name("NAME")
        ->default_str("auto");
    command->add_option("--target", read.target,
                        "CSV/TSV: the target column, by header name or number from 1 (default: "
                        "the last)")
        ->type_name("NAME|COLUMN");
    command->add_flag("--header", read.header,
                      "CSV/TSV: the first line is a header (by default it is when none of its "
                      "fields is a number)");
}

std::string usageHint(const CLI::App& app)
{
    for (const CLI::App* command : app.get_subcommands())
        return " (see sbk " + command->get_name() + " --help)";
    return " (see sbk --help)";
}

} // namespace

int main(int argc, char** argv)
{
    // A stop by a signal or a failed write leaves no temporary file.
    RemovePendingFilesOnSignals();
    CLI::App app("sbk " + std::string(version + 4) +
                     ": sparse Bayesian kernel learning. Train a model on a data file, predict "
                     "with it, describe it, plot it.",
                 "sbk");
    app.set_version_flag("--version", version, "print the version and exit");
    app.require_subcommand(1);
    // Threads, for every subcommand (before or after its name): the results
    // are the same bits for any count.
    app.fallthrough();
    unsigned threads = 0;
    CLI::Option* threadsOption =
        app.add_option("--threads", threads,
                       "threads to use (default: SBK_THREADS, else every hardware thread; the "
                       "results are the same for any count)")
            ->type_name("N")
            ->check(CLI::Range(1u, maxThreadCount));
    app.footer("Exit status: 0 success, 1 failure (sbk: error: ...), 2 bad command line "
               "(sbk: usage error: ...).");

    TrainArguments train;
    CLI::App* trainCommand =
        app.add_subcommand("train", "fit a model to the samples of DATA and save it to MODEL");
    trainCommand->add_option("DATA", train.data, "training data file")->required();
    trainCommand->add_option("MODEL", train.model, "predictor file to write")->required();
    trainCommand->add_option("--task", train.task, "regression or classification (two or more "
                                                   "classes, one-vs-rest beyond two)")
        ->type_name("TASK")
        ->default_str("regression");
    trainCommand->add_option("--kernel", train.kernel, KernelFunction::NameList(" or "))
        ->type_name("NAME")
        ->default_str("gauss");
    CLI::Option* degree =
        trainCommand->add_option("--degree", train.degree, "degree of the poly and hpoly kernels")
            ->type_name("D");
    CLI::Option* width = trainCommand
                             ->add_option("--width", train.width,
                                          "kernel width, or auto to choose it by the log "
                                          "marginal likelihood over a grid")
                             ->type_name("W|auto")
                             ->default_str("0.5");
    CLI::Option* cv = trainCommand
                          ->add_option("--cv", train.folds,
                                       "choose the width by K-fold cross-validation instead")
                          ->type_name("K");
    trainCommand->add_flag("--no-bias", train.noBias, "no constant bias basis function");
    trainCommand->add_option("--method", train.method,
                             "fast (sequential marginal-likelihood maximisation) or em (the "
                             "re-estimation loop)")
        ->type_name("NAME")
        ->default_str("fast");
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
    CLI::Option* quiet = trainCommand->add_flag("--quiet,-q", "print nothing");
    CLI::Option* verbose =
        trainCommand->add_flag("--verbose,-v", "print every training report as a line");
    quiet->excludes(verbose);
    CLI::Option* seed = trainCommand
                            ->add_option("--seed", train.seed,
                                         "seed of the shuffle into cross-validation folds")
                            ->type_name("S");
    addDataOptions(trainCommand, train.read);

    PredictArguments predict;
    CLI::App* predictCommand = app.add_subcommand(
        "predict", "predict the samples of DATA with MODEL, one line per sample, to OUT or "
                   "standard output");
    predictCommand->add_option("MODEL", predict.model, "predictor file")->required();
    predictCommand->add_option("DATA", predict.data, "data file (with or without targets)")->required();
    predictCommand->add_option("OUT", predict.out, "file to write (default: standard output)");
    predictCommand->add_flag("--std", predict.stddev,
                             "regression: add the predictive standard deviation");
    predictCommand->add_flag("--proba", predict.proba,
                             "classification: add the probability of each class, in the "
                             "model's class order");
    predictCommand->add_flag("--metrics", predict.metrics,
                             "print RMSE, MAE and R^2, or accuracy, log-loss and the ROC area, "
                             "to standard error (DATA must carry targets)");
    addDataOptions(predictCommand, predict.read);

    InfoArguments info;
    CLI::App* infoCommand = app.add_subcommand("info", "describe what MODEL holds");
    infoCommand->add_option("MODEL", info.model, "predictor file")->required();

    PlotArguments plot;
    CLI::App* plotCommand = app.add_subcommand(
        "plot", "draw MODEL over the samples of DATA into OUT (.ps; .png or .pdf through "
                "Ghostscript)");
    plotCommand->add_option("MODEL", plot.model, "predictor file")->required();
    plotCommand->add_option("DATA", plot.data, "data file with targets")->required();
    plotCommand->add_option("OUT", plot.out, "plot file to write: .ps, .png or .pdf")->required();
    addDataOptions(plotCommand, plot.read);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e);  // --help, --version
        std::string message = e.what();
        if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-')
            message = "unknown subcommand \"" + std::string(argv[1]) +
                      "\"; the subcommands are train, predict, info, plot";
        std::cerr << "sbk: usage error: " << message << usageHint(app) << std::endl;
        return 2;
    }

    try {
        if (threadsOption->count() > 0)
            SetThreadCount(threads);
        else
            ThreadCount();  // a bad SBK_THREADS is refused before any work
        if (trainCommand->parsed()) {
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
        std::cerr << "sbk: usage error: " << e.what() << usageHint(app) << std::endl;
        return 2;
    } catch (const SBKerror& e) {
        std::cerr << "sbk: error: " << e.what() << std::endl;
        return 1;
    } catch (const std::bad_alloc&) {
        std::cerr << "sbk: error: out of memory" << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "sbk: error: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
