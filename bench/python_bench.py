#!/usr/bin/env python3
"""Fit time of the Python estimators beside scikit-learn, in one run.

    /usr/bin/python3 bench/python_bench.py [--data DIR] [--sizes 1000,2000] [--peer-limit S]

(with PYTHONPATH=<build>/python, or the package installed; bench/run sets it).

Regression: RVR (gauss, width 3, bias on) on noisy sinc, y = sin(x)/x +
N(0, 0.1^2), beside scikit-learn's ARDRegression on the N x N Gaussian
kernel matrix of the training samples (gamma = 1 / width^2; its own
intercept plays the bias): the same model, one prior precision per kernel
weight, fitted by its evidence (EM-style fixed-point) updates.

Classification: RVC (width 0.5) on the two-class mixture of the
classification demonstration, beside LogisticRegression on the kernel
matrix: the same logistic likelihood with one shared Gaussian prior on the
weights instead of one per weight (no pruning; default C = 1, lbfgs).
scikit-learn has no sparse Bayesian classifier; ARDRegression on 0/1
targets would only repeat the regression's cost with a Gaussian likelihood.

Both methods of ours (fast: sequential; em: the re-estimation loop, for
classification up to N = 1000 only) are timed against the same peer run. Times are fit only: ours from the arrays
(the kernel computed inside), the peers' including the kernel matrix
(scikit-learn's rbf_kernel). Runs under a second are repeated up to three
times and the shortest kept. Each peer runs in a child process that is
stopped after --peer-limit seconds (BENCH_PEER_LIMIT, default 180); its time
and the ratio are then bounds. Everything runs on one BLAS thread.

Test error: RMSE against the noise-free sinc on 1000 test points; error
rate on 1000 fresh mixture samples. RV: relevance vectors (bias not
counted); the peers' nonzero kernel weights.

With --data DIR the sets are read from bench_gendata's files
(sinc_train_<N>.txt, sinc_test.txt, mix_train_<N>.txt, mix_test.txt);
without, the same distributions are drawn here with fixed seeds.
"""

import os

for _variable in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "GOTO_NUM_THREADS"):
    os.environ.setdefault(_variable, "1")

import argparse  # noqa: E402
import json  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import numpy as np  # noqa: E402

SINC_WIDTH = 3.0
MIXTURE_WIDTH = 0.5
# The EM classification loop costs of order N^3 per iteration for a long
# while (some 30 s at N = 1000); larger sets are left to the fast method.
EM_CLASSIFICATION_LIMIT = 1000
MIXTURE_CENTRES = (((-0.7, 0.3), (0.3, 0.3)), ((-0.3, 0.7), (0.4, 0.7)))


def read_samples(path):
    """A sample file of one sample per line: target, feature count, features."""
    table = np.loadtxt(path, ndmin=2)
    return np.ascontiguousarray(table[:, 2:]), table[:, 0]


def sinc_set(rows, seed, noise):
    rng = np.random.RandomState(seed)
    x = rng.uniform(-10.0, 10.0, size=(rows, 1))
    return x, np.sinc(x[:, 0] / np.pi) + noise * rng.standard_normal(rows)


def mixture_set(rows, seed):
    rng = np.random.RandomState(seed)
    label = rng.randint(0, 2, size=rows)
    component = rng.randint(0, 2, size=rows)
    centres = np.array(MIXTURE_CENTRES)[label, component]
    return centres + np.sqrt(0.03) * rng.standard_normal((rows, 2)), label.astype(float)


def data_sets(task, rows, directory):
    """(X, y, X_test, y_test); the sinc test targets are noise-free."""
    if directory:
        stem = "sinc" if task == "regression" else "mix"
        return (*read_samples(os.path.join(directory, f"{stem}_train_{rows}.txt")),
                *read_samples(os.path.join(directory, f"{stem}_test.txt")))
    if task == "regression":
        return (*sinc_set(rows, 10 + rows, 0.1), *sinc_set(1000, 3, 0.0))
    return (*mixture_set(rows, 20 + rows), *mixture_set(1000, 4))


def test_error(task, predicted, truth):
    if task == "regression":
        return float(np.sqrt(np.mean((predicted - truth) ** 2)))
    return float(np.mean(predicted != truth))


def timed(fit):
    """The shortest of up to three runs of fit (one when it takes a second
    or more), and the last result."""
    best = None
    for _ in range(3):
        start = time.perf_counter()
        result = fit()
        seconds = time.perf_counter() - start
        best = seconds if best is None else min(best, seconds)
        if seconds >= 1.0:
            break
    return best, result


def run_ours(task, method, X, y, X_test, y_test):
    from sbk import RVC, RVR

    if task == "regression":
        seconds, model = timed(lambda: RVR(width=SINC_WIDTH, method=method).fit(X, y))
    else:
        seconds, model = timed(lambda: RVC(width=MIXTURE_WIDTH, method=method).fit(X, y))
    return {"seconds": seconds, "rv": len(model.coef_), "error": test_error(task, model.predict(X_test), y_test)}


def run_peer(task, X, y, X_test, y_test):
    """The peer's fit in this process (the child of run_peer_limited)."""
    from sklearn.linear_model import ARDRegression, LogisticRegression
    from sklearn.metrics.pairwise import rbf_kernel

    width = SINC_WIDTH if task == "regression" else MIXTURE_WIDTH
    gamma = 1.0 / (width * width)

    def fit():
        K = rbf_kernel(X, X, gamma=gamma)
        if task == "regression":
            return ARDRegression().fit(K, y)
        return LogisticRegression(max_iter=1000).fit(K, y)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        seconds, model = timed(fit)
    predicted = model.predict(rbf_kernel(X_test, X, gamma=gamma))
    return {"seconds": seconds, "rv": int(np.count_nonzero(model.coef_)), "error": test_error(task, predicted, y_test)}


def run_peer_limited(task, rows, directory, limit):
    """The peer in a child process, stopped after limit seconds: its result,
    or {"over": limit}."""
    command = [sys.executable, os.path.abspath(__file__), "--peer", task, "--sizes", str(rows)]
    if directory:
        command += ["--data", directory]
    try:
        run = subprocess.run(command, capture_output=True, text=True, timeout=limit)
    except subprocess.TimeoutExpired:
        return {"over": limit}
    if run.returncode != 0:
        return {"failed": run.stderr.strip().splitlines()[-1:] or [f"status {run.returncode}"]}
    return json.loads(run.stdout.strip().splitlines()[-1])


def fmt_time(seconds):
    if seconds >= 10:
        return f"{seconds:.1f} s"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    return f"{seconds * 1000:.1f} ms"


def fmt_speed(ratio):
    return f"{ratio:.0f}" if ratio >= 100 else f"{ratio:.3g}"


def fmt_error(task, error):
    return f"{error:.4f}" if task == "regression" else f"{error:.3f}"


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    lines = []
    for r in [header, ["-" * w for w in widths]] + rows:
        cells = [str(c).ljust(w) if i in (0, 4) else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths))]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", help="directory of bench_gendata's files (default: draw the sets here)")
    parser.add_argument("--sizes", default="1000,2000", help="training set sizes (default 1000,2000)")
    parser.add_argument("--peer-limit", type=float, default=float(os.environ.get("BENCH_PEER_LIMIT", 180)),
                        help="seconds after which a peer run is stopped (default 180)")
    parser.add_argument("--peer", choices=["regression", "classification"], help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    sizes = [int(n) for n in args.sizes.split(",") if n]

    if args.peer:
        print(json.dumps(run_peer(args.peer, *data_sets(args.peer, sizes[0], args.data))))
        return 0

    import sklearn

    import sbk

    rows = []
    for task, case, peer_name in (("regression", "RVR sinc", "ARDRegression (kernel matrix)"),
                                  ("classification", "RVC mixture", "LogisticRegression (kernel matrix)")):
        for n in sizes:
            sets = data_sets(task, n, args.data)
            print(f"python bench: {case} N={n}: {peer_name}", file=sys.stderr)
            peer = run_peer_limited(task, n, args.data, args.peer_limit)
            for method in ("fast", "em"):
                if method == "em" and task == "classification" and n > EM_CLASSIFICATION_LIMIT:
                    rows.append([f"{case} N={n} {method}", f"not run (N > {EM_CLASSIFICATION_LIMIT})", "-", "-",
                                 peer_name, "-", "-", "-", "-"])
                    continue
                print(f"python bench: {case} N={n}: {method}", file=sys.stderr)
                ours = run_ours(task, method, *sets)
                if "over" in peer:
                    peer_cells = [f"> {fmt_time(peer['over'])}", "-", "-"]
                    ratio = "> " + fmt_speed(peer["over"] / ours["seconds"])
                elif "failed" in peer:
                    peer_cells, ratio = ["failed", "-", "-"], "-"
                else:
                    peer_cells = [fmt_time(peer["seconds"]), peer["rv"], fmt_error(task, peer["error"])]
                    ratio = fmt_speed(peer["seconds"] / ours["seconds"])
                rows.append([f"{case} N={n} {method}", fmt_time(ours["seconds"]), ours["rv"],
                             fmt_error(task, ours["error"]), peer_name, *peer_cells, ratio])

    print(f"Python estimators (sbk {sbk.__version__}, scikit-learn {sklearn.__version__}, "
          f"numpy {np.__version__}); data: {args.data or 'drawn by python_bench.py'}")
    print()
    print(table(["case", "fit time", "RV", "test err", "versus", "their time", "their RV", "their err", "speed"],
                rows))
    print()
    print("fit time: ours from the arrays (kernel inside), theirs including the kernel matrix; one BLAS thread.")
    print("speed = their time / our time; above 1 is faster. '>' : the peer was stopped after "
          f"{fmt_time(args.peer_limit)} (a bound).")
    print("test err: RMSE against the noise-free sinc (regression), error rate (mixture). RV: relevance vectors;")
    print("      theirs: nonzero kernel weights (LogisticRegression keeps all).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
