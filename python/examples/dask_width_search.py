"""Scale-out with Dask: a kernel width search and a batch prediction.

    /usr/bin/python3 python/examples/dask_width_search.py [--workers 2] [--rows 1000000] [--blocks 16]

(with the package installed, or with PYTHONPATH=<build>/python). Needs
Debian's python3-distributed.

The script starts a local Dask cluster of worker processes and

1. searches the kernel width of an RVR on noisy sinc data with
   scikit-learn's GridSearchCV, its fits (one per width and fold) spread over
   the workers by joblib's Dask backend;
2. predicts a large array with the best model, the array split into blocks
   with dask.array and one task per block (map_blocks). The model travels to
   the workers pickled, that is, as the text of its predictor file, which
   reads back to the same bits.

Training and prediction are deterministic, so both give exactly what one
process gives; the script checks that and exits with status 1 if not. A
width whose training breaks down on a fold (at many samples a wide width
can: the posterior precision stops being positive definite) scores NaN
there and is left out of the choice, with the trainer's message; the same
fits fail in one process, with the same message, and the check counts
them as equal.

On a cluster, connect a Client to its scheduler instead of starting a
LocalCluster; every worker needs the package sbk installed.
"""

import argparse
import contextlib
import sys
import warnings

import joblib
import numpy as np
from sklearn.exceptions import FitFailedWarning
from sklearn.model_selection import GridSearchCV, KFold

from sbk import RVR

WIDTHS = [0.5, 1.0, 2.0, 3.0, 4.0, 6.0]


def noisy_sinc(rows, seed):
    """x uniform on [-10, 10], y = sin(x)/x plus Gaussian noise of
    standard deviation 0.1."""
    rng = np.random.RandomState(seed)
    x = rng.uniform(-10.0, 10.0, size=(rows, 1))
    y = np.sinc(x[:, 0] / np.pi) + 0.1 * rng.standard_normal(rows)
    return x, y


def width_search(X, y, widths=WIDTHS, folds=5, backend=None):
    """GridSearchCV over the width (mean squared error, shuffled folds with a
    fixed seed), run by the given joblib backend ("dask" on the cluster of
    the current Client) or in this process. A fit that fails scores NaN
    (error_score); the search's failure_messages holds the errors of the
    failed fits, one per distinct error, as the last line of their traces
    ("sbk._core.SBKerror: ..."), instead of scikit-learn's warning."""
    search = GridSearchCV(
        RVR(),
        {"width": list(widths)},
        cv=KFold(folds, shuffle=True, random_state=0),
        scoring="neg_mean_squared_error",
        error_score=np.nan,
    )
    with contextlib.ExitStack() as stack:
        if backend:
            stack.enter_context(joblib.parallel_backend(backend))
        caught = stack.enter_context(warnings.catch_warnings(record=True))
        warnings.simplefilter("always", FitFailedWarning)
        warnings.filterwarnings("ignore", "One or more of the test scores are non-finite")
        search.fit(X, y)
    search.failure_messages = []
    for warning in caught:
        if issubclass(warning.category, FitFailedWarning):
            search.failure_messages += _errors_of(str(warning.message))
        else:
            warnings.warn_explicit(warning.message, warning.category, warning.filename, warning.lineno)
    return search


def _errors_of(text):
    """The error of each block of scikit-learn's FitFailedWarning ("N fits
    failed with the following error:" and a trace): the trace's last line."""
    errors = []
    for block in text.split("fits failed with the following error:")[1:]:
        lines = [line for line in block.split("\n") if line.strip() and not line.startswith("-----")]
        # The block runs to the count of the next one ("3 fits failed ...").
        if len(lines) > 1 and lines[-1].strip().isdigit():
            lines.pop()
        if lines:
            errors.append(lines[-1].strip())
    return errors


def failed_folds(search):
    """{width: [fold, ...]}: the folds (from 1) on which each width's fit
    failed, for the widths that failed on any."""
    results = search.cv_results_
    failed = {}
    for i, params in enumerate(results["params"]):
        folds = [k + 1 for k in range(search.n_splits_) if np.isnan(results[f"split{k}_test_score"][i])]
        if folds:
            failed[params["width"]] = folds
    return failed


def same_bits(a, b):
    """Whether two arrays of scores are the same bits, a failed fit's NaN
    counting as equal to a failed fit's NaN (and to nothing else)."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape or not np.array_equal(np.isnan(a), np.isnan(b)):
        return False
    kept = ~np.isnan(a)
    return np.array_equal(a[kept].view(np.uint64), b[kept].view(np.uint64))


def same_search(a, b):
    """Whether two searches scored every width on every fold alike (bit for
    bit, failures as equal failures, with the same errors) and chose the
    same width."""
    keys = [f"split{k}_test_score" for k in range(a.n_splits_)] + ["mean_test_score"]
    return (
        a.n_splits_ == b.n_splits_
        and all(same_bits(a.cv_results_[key], b.cv_results_[key]) for key in keys)
        and sorted(a.failure_messages) == sorted(b.failure_messages)
        and a.best_params_ == b.best_params_
    )


def _mean_and_std(block, model):
    mean, std = model.predict(block, return_std=True)
    return np.column_stack([mean, std])


def batch_predict(model, X, blocks):
    """The predictive mean and standard deviation of every row of X, the rows
    split into this many blocks, one Dask task each (on the cluster of the
    current Client)."""
    import dask.array as da

    rows = -(-X.shape[0] // blocks)
    chunks = da.from_array(X, chunks=(rows, X.shape[1]))
    out = chunks.map_blocks(_mean_and_std, model, chunks=(chunks.chunks[0], (2,)), dtype=np.float64)
    result = out.compute()
    return result[:, 0], result[:, 1]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--train", type=int, default=400, help="training samples (default 400)")
    parser.add_argument("--rows", type=int, default=1000000, help="rows to predict (default 1000000)")
    parser.add_argument("--blocks", type=int, default=16, help="blocks of the prediction (default 16)")
    args = parser.parse_args(argv)

    from dask.distributed import Client, LocalCluster

    X, y = noisy_sinc(args.train, seed=1)
    X_new = np.random.RandomState(2).uniform(-12.0, 12.0, size=(args.rows, 1))

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster):
        search = width_search(X, y, backend="dask")
        model = search.best_estimator_
        mean, std = batch_predict(model, X_new, args.blocks)

    print("width  mean squared error (5-fold)")
    for width, score in zip(WIDTHS, search.cv_results_["mean_test_score"]):
        print(f"{width:5g}  {-score:.6f}")
    for width, folds in failed_folds(search).items():
        print(f"width {width:g} left out: its training failed on {len(folds)} of {search.n_splits_} folds "
              f"(fold{'s' if len(folds) > 1 else ''} {', '.join(map(str, folds))})")
    for message in sorted(set(search.failure_messages)):
        print(f"  {message}")
    print(f"best width {search.best_params_['width']:g}: {len(model.coef_)} relevance vectors")

    local = width_search(X, y)
    local_mean, local_std = model.predict(X_new, return_std=True)
    same = (
        same_search(local, search)
        and np.array_equal(local_mean.view(np.uint64), mean.view(np.uint64))
        and np.array_equal(local_std.view(np.uint64), std.view(np.uint64))
    )
    print(f"{args.rows} rows predicted in {args.blocks} blocks on {args.workers} workers; "
          f"the same bits as one process: {'yes' if same else 'NO'}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
