#!/usr/bin/python3
"""One width per feature (--width ard) against one shared width (--width
auto) and scikit-learn's GaussianProcessRegressor with an anisotropic RBF
plus white-noise kernel, side by side.

    /usr/bin/python3 bench/ard_bench.py [--sbk build/sbk] [--threads 4]
        [--sizes 1000,2000] [--tables diabetes,boston] [--work DIR]

Friedman #1 (make_friedman1, 10 inputs of which 5 matter, noise 1, test
set of 1000 points): test RMSE against the noisy targets and against the
noise-free function, the mean negative log predictive density (NLPD) and
the +-2 sigma coverage of the predictive distribution (augmented and plain
variance for sbk), the learned widths, and the fit times (sbk train's
whole-process wall time; the GP's fit). Real tables: scikit-learn's
diabetes and R's MASS::Boston, split as bench/real_tables.py splits them.
Both run with the same thread count (SBK threads, BLAS threads of the GP).
Markdown to standard output.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

_parser = argparse.ArgumentParser()
_parser.add_argument("--sbk", default=os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                                   "build", "sbk"))
_parser.add_argument("--threads", type=int, default=4)
_parser.add_argument("--sizes", default="1000,2000")
_parser.add_argument("--tables", default="diabetes,boston")
_parser.add_argument("--work", default=None)
ARGS = _parser.parse_args()
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = str(ARGS.threads)

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_tables  # noqa: E402


def write(path, X, y):
    np.savetxt(path, np.column_stack([X, y]), delimiter=",", fmt="%.17g")


def sbk_run(work, tag, X, y, Xt, width):
    train, test, model = (os.path.join(work, tag + s) for s in ("_train.csv", "_test.csv", ".model"))
    write(train, X, y)
    write(test, Xt, np.zeros(len(Xt)))
    start = time.perf_counter()
    subprocess.run([ARGS.sbk, "train", train, model, "--width", width, "--standardize", "--quiet",
                    "--threads", str(ARGS.threads)], check=True)
    seconds = time.perf_counter() - start
    out = {}
    for form in ("augmented", "plain"):
        text = subprocess.run([ARGS.sbk, "predict", model, test, "--std", "--variance", form,
                               "--threads", str(ARGS.threads)], check=True, capture_output=True,
                              text=True).stdout
        values = np.array([[float(v) for v in line.split("\t")] for line in text.splitlines()])
        out[form] = values
    widths = None
    for line in open(model):
        if line.startswith("feature_widths "):
            widths = [float(v) for v in line.split()[1:]]
            break
    return out["augmented"][:, 0], out["augmented"][:, 1], out["plain"][:, 1], widths, seconds


def gp_run(X, y, Xt):
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
    mean, scale = X.mean(axis=0), X.std(axis=0)
    scale[scale == 0] = 1
    Z, Zt = (X - mean) / scale, (Xt - mean) / scale
    d = X.shape[1]
    kernel = ConstantKernel(1.0) * RBF(length_scale=np.ones(d), length_scale_bounds=(1e-2, 1e4)) + \
        WhiteKernel(0.1, noise_level_bounds=(1e-6, 1e2))
    gp = GaussianProcessRegressor(kernel=kernel, normalize_y=True, random_state=0)
    start = time.perf_counter()
    gp.fit(Z, y)
    seconds = time.perf_counter() - start
    m, s = gp.predict(Zt, return_std=True)
    return m, s, gp.kernel_.k1.k2.length_scale, seconds


def nlpd(y, m, s):
    return float(np.mean(0.5 * ((y - m) / s) ** 2 + np.log(s) + 0.5 * np.log(2 * np.pi)))


def coverage(y, m, s, k):
    return 100.0 * float(np.mean(np.abs(y - m) <= k * s))


def rmse(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)))


def row(name, y, m, s, seconds, truth=None):
    cells = [name, "%.4f" % rmse(y, m)]
    if truth is not None:
        cells.append("%.4f" % rmse(truth, m))
    cells += ["%.3f" % nlpd(y, m, s), "%.1f" % coverage(y, m, s, 1), "%.1f" % coverage(y, m, s, 2),
              "%.2f" % seconds]
    return "| " + " | ".join(cells) + " |"


def main():
    from sklearn.datasets import make_friedman1
    work = ARGS.work or tempfile.mkdtemp(prefix="sbk-ard-")
    print("Threads: %d (sbk --threads, BLAS of the GP)\n" % ARGS.threads)
    for n in [int(v) for v in ARGS.sizes.split(",") if v]:
        X, y = make_friedman1(n_samples=n + 1000, noise=1.0, random_state=n)
        Xt, yt = X[n:], y[n:]
        X, y = X[:n], y[:n]
        truth = (10 * np.sin(np.pi * Xt[:, 0] * Xt[:, 1]) + 20 * (Xt[:, 2] - 0.5) ** 2 + 10 * Xt[:, 3] +
                 5 * Xt[:, 4])
        print("Friedman #1, N = %d (test 1000)\n" % n)
        print("| fit | RMSE | RMSE vs f | NLPD | 1 sigma % | 2 sigma % | fit s |")
        print("|---|---|---|---|---|---|---|")
        widths = {}
        for width in ("auto", "ard"):
            m, s, sp, w, sec = sbk_run(work, "f1_%d_%s" % (n, width), X, y, Xt, width)
            print(row("sbk %s, augmented" % width, yt, m, s, sec, truth))
            print(row("sbk %s, plain" % width, yt, m, sp, sec, truth))
            widths[width] = w
        m, s, ls, sec = gp_run(X, y, Xt)
        print(row("GP anisotropic RBF + white", yt, m, s, sec, truth))
        print("\nsbk ard widths: " + " ".join("%.3g" % v for v in widths["ard"]))
        print("GP length scales: " + " ".join("%.3g" % v for v in ls) + "\n")
        sys.stdout.flush()
    for name in [v for v in ARGS.tables.split(",") if v]:
        loaded = real_tables.load_table(name, work)
        if loaded is None:
            print("%s: SKIP (data not at hand)\n" % name)
            continue
        task, X, y, source = loaded
        rng = np.random.RandomState(0)
        train, test = real_tables.split(task, y, rng)
        print("%s (%s), train %d, test %d\n" % (name, source, len(train), len(test)))
        print("| fit | RMSE | NLPD | 1 sigma % | 2 sigma % | fit s |")
        print("|---|---|---|---|---|---|")
        for width in ("auto", "ard"):
            m, s, sp, w, sec = sbk_run(work, "%s_%s" % (name, width), X[train], y[train], X[test], width)
            print(row("sbk %s, augmented" % width, y[test], m, s, sec))
            print(row("sbk %s, plain" % width, y[test], m, sp, sec))
            if w:
                ard_widths = w
        m, s, ls, sec = gp_run(X[train], y[train], X[test])
        print(row("GP anisotropic RBF + white", y[test], m, s, sec))
        print("\nsbk ard widths: " + " ".join("%.3g" % v for v in ard_widths) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
