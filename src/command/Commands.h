// The subcommands of the sbk program: their settings, as the command line
// gives them, and the runs. Each run checks its settings and paths before
// any work, throws UsageError for a command line that cannot work and
// SBKerror for every other failure, and writes its output files whole or
// not at all.
#ifndef SBK_COMMAND_COMMANDS_H
#define SBK_COMMAND_COMMANDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "sbk/command/DataFile.h"
#include "sbk/estimator/Estimator.h"

namespace sbk {

// How a data file is to be read, as given on the command line.
struct DataArguments {
    std::string format = "auto";
    std::string target;      // CSV and TSV: name or 1-based number
    bool header = false;
    std::string columns;     // CSV, TSV and NumPy: the feature columns to keep
    std::string drop;        // ... or to leave out
    std::string delimiter;   // CSV and TSV: the field separator
};

enum class Verbosity { Quiet, Normal, Verbose };

struct TrainArguments {
    std::string data;
    std::string model;
    DataArguments read;
    std::string task = "regression";
    std::string kernel = "gauss";
    double degree = 1.0;
    bool degreeGiven = false;
    std::string width = "0.5";   // a number, or "auto"
    bool widthGiven = false;
    uint32_t folds = 0;          // --cv K; 0: none
    bool cvGiven = false;
    bool noBias = false;
    bool linear = false;         // --linear: the features' linear terms are candidates too
    std::string multiclass;      // --multiclass ovr|multinomial; empty: not given (ovr)
    std::string dispersion;      // --dispersion 1|estimate; empty: not given (1)
    std::string priorMean;       // --prior-mean zero|mean; empty: not given (zero)
    std::string method = "fast";
    uint32_t maxIterations = 0;
    bool maxIterationsGiven = false;
    double tolerance = 0.0;
    bool toleranceGiven = false;
    bool standardize = false;
    Verbosity verbosity = Verbosity::Normal;
    uint64_t seed = 0;
    bool seedGiven = false;
    std::string exposure;        // --exposure: the name of the counts' exposure column
    std::string candidates;      // --candidates K or all; empty: the default
    std::string memory;          // --memory SIZE; empty: the default
};

struct PredictArguments {
    std::string model;
    std::string data;
    std::string out;             // empty: standard output
    DataArguments read;
    bool stddev = false;
    bool proba = false;
    bool metrics = false;
    std::string variance = "augmented";  // plain or augmented
    std::string exposure;        // --exposure: the name of the counts' exposure column
};

struct InfoArguments {
    std::string model;
};

struct PlotArguments {
    std::string model;
    std::string data;
    std::string out;
    DataArguments read;
    bool mono = false;  // grey levels only
};

void RunTrain(const TrainArguments& arguments);
void RunPredict(const PredictArguments& arguments);
void RunInfo(const InfoArguments& arguments);
void RunPlot(const PlotArguments& arguments);

// Takes the column named `name` (a header name) out of the table's
// features and returns the log of its values, one per row: the offsets of
// a Poisson model. modelDimension: 0 for training data, else the feature
// count the table must keep once the column is out. Throws SBKerror for a
// table without a header, without such a column, or with a value that is
// not a positive number (naming the file and the row).
std::vector<double> TakeExposure(DataTable& data, const std::string& name, uint32_t modelDimension);
// The targets of a table as counts: throws SBKerror "<file>:<line>:<column>:
// expected <the task's target words>, found \"<text>\"" for the first that is
// not a whole number 0 or more.
std::vector<double> CountTargets(const DataTable& data, const TaskEntry& task);
// The names of the tasks whose entry has the flag, as "a, b and c".
std::string TaskNamesWhere(bool TaskEntry::*flag);

// The reading options for a data file; throws UsageError for an unknown
// format name, and for --header with a format that has no header line.
ReadOptions MakeDataOptions(const DataArguments& arguments, uint32_t modelDimension);
// The same for the data of a predictor: with its dimension, and its target
// and feature names to match the columns of a file with a header line.
ReadOptions MakeDataOptions(const DataArguments& arguments, const Predictor& predictor);

} // namespace sbk

#endif
