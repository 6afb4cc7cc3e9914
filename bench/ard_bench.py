#!/usr/bin/python3
"""One width per feature (--width ard) against the best single width of a
sweep and scikit-learn's GaussianProcessRegressor with an anisotropic RBF
plus white-noise kernel, on the same splits, over several seeds.

    /usr/bin/python3 bench/ard_bench.py [--sbk build/sbk] [--threads 4]
        [--sizes 1000,2000] [--seeds 3] [--tables diabetes,boston]
        [--gp-restarts 2] [--work DIR] [--only sbk|gp] [--linear]

Friedman #1 (make_friedman1, 10 inputs of which 5 matter, noise 1, 1000
test points; seed s of size N draws its rows with random_state N + s): test
RMSE against the noisy targets and against the noise-free function, the
mean negative log predictive density (NLPD) and the +-1 / +-2 sigma
coverage of the predictive distribution (sbk's augmented variance), the
learned widths, and the fit times (sbk train's whole-process wall time; the
GP's fit, all its optimiser starts).

"Best single width": `sbk train --width W` for W = w_auto * 2^(k/2),
|k| <= 4 (w_auto the width `--width auto` chooses: the sweep is the grid
around it), from w_auto outwards each way until the test RMSE has risen at
two widths in a row; the one of the lowest test RMSE against the noisy
targets (an oracle choice, in favour of the single width).

GP: ConstantKernel * RBF(length_scale=[1]*D, bounds 1e-2..1e4) +
WhiteKernel, normalize_y=True, on standardised inputs, --gp-restarts extra
optimiser starts (random_state 0). Its results are cached in the work
directory (gp_*.npz), and so are sbk's figures (sbk_*.json, per --sbk
file name): a second run with the same --work reuses them.

--linear adds `--width ard --linear` and `--width auto --linear` (a linear
term per standardized feature beside the kernels) on the same splits, their
rows beside the others, the ratio of their test RMSE to that of the fits
without them, and for Friedman #1 the widths' ratio: the geometric mean of
the widths of the ignored inputs 6-10 over that of the relevant 1-5 (and
the narrowest ignored over the widest relevant), with and without linear
terms; sbk info's linear terms are counted. Their figures are cached apart
(sbk_lin_*.json).

Real tables: scikit-learn's diabetes and R's MASS::Boston, split as
bench/real_tables.py splits them (two thirds train), split seed 0..seeds-1.
Both run with the same thread count (sbk --threads, BLAS threads of the GP).
Markdown to standard output.
"""

import argparse
import json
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
_parser.add_argument("--seeds", type=int, default=3)
_parser.add_argument("--tables", default="diabetes,boston")
_parser.add_argument("--gp-restarts", type=int, default=2)
_parser.add_argument("--work", default=None)
_parser.add_argument("--only", choices=["sbk", "gp"], default=None)
_parser.add_argument("--linear", action="store_true")
ARGS = _parser.parse_args()
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_name] = str(ARGS.threads)

import numpy as np  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import real_tables  # noqa: E402

SWEEP = 4


def write(path, X, y):
    np.savetxt(path, np.column_stack([X, y]), delimiter=",", fmt="%.17g")


def sbk_run(work, tag, X, y, Xt, width, linear=False):
    """Mean, std (augmented), feature widths, chosen width, fit seconds
    (and with linear the count of linear terms kept, as the last value)."""
    train, test, model = (os.path.join(work, tag + s) for s in ("_train.csv", "_test.csv", ".model"))
    if not os.path.exists(train):
        write(train, X, y)
        write(test, Xt, np.zeros(len(Xt)))
    start = time.perf_counter()
    subprocess.run([ARGS.sbk, "train", train, model, "--width", width, "--standardize", "--quiet",
                    "--threads", str(ARGS.threads)] + (["--linear"] if linear else []), check=True)
    seconds = time.perf_counter() - start
    text = subprocess.run([ARGS.sbk, "predict", model, test, "--std", "--variance", "augmented",
                           "--threads", str(ARGS.threads)], check=True, capture_output=True, text=True).stdout
    values = np.array([[float(v) for v in line.split("\t")] for line in text.splitlines()])
    widths, chosen = None, None
    for line in open(model):
        if line.startswith("feature_widths "):
            widths = [float(v) for v in line.split()[1:]]
        if line.startswith("width "):
            chosen = float(line.split()[1])
    if linear:
        kept = 0
        for line in open(model):
            if line.startswith("linear_terms "):
                kept = int(line.split()[1])
        return values[:, 0], values[:, 1], widths, chosen, seconds, kept
    return values[:, 0], values[:, 1], widths, chosen, seconds


def gp_run(work, tag, X, y, Xt):
    cache = os.path.join(work, "gp_%s_r%d.npz" % (tag, ARGS.gp_restarts))
    if os.path.exists(cache):
        c = np.load(cache)
        return c["m"], c["s"], c["ls"], float(c["sec"])
    if ARGS.only == "sbk":
        return None
    from sklearn.gaussian_process import GaussianProcessRegressor
    from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
    mean, scale = X.mean(axis=0), X.std(axis=0)
    scale[scale == 0] = 1
    Z, Zt = (X - mean) / scale, (Xt - mean) / scale
    d = X.shape[1]
    kernel = ConstantKernel(1.0) * RBF(length_scale=np.ones(d), length_scale_bounds=(1e-2, 1e4)) + \
        WhiteKernel(0.1, noise_level_bounds=(1e-6, 1e2))
    gp = GaussianProcessRegressor(kernel=kernel, normalize_y=True, n_restarts_optimizer=ARGS.gp_restarts,
                                  random_state=0)
    start = time.perf_counter()
    gp.fit(Z, y)
    seconds = time.perf_counter() - start
    m, s = gp.predict(Zt, return_std=True)
    ls = np.asarray(gp.kernel_.k1.k2.length_scale, dtype=float)
    np.savez(cache, m=m, s=s, ls=ls, sec=seconds)
    return m, s, ls, seconds


def nlpd(y, m, s):
    return float(np.mean(0.5 * ((y - m) / s) ** 2 + np.log(s) + 0.5 * np.log(2 * np.pi)))


def coverage(y, m, s, k):
    return 100.0 * float(np.mean(np.abs(y - m) <= k * s))


def rmse(a, b):
    return float(np.sqrt(np.mean((a - b) ** 2)))


def figures(y, m, s, seconds, truth=None):
    f = {"rmse": rmse(y, m), "nlpd": nlpd(y, m, s), "c1": coverage(y, m, s, 1), "c2": coverage(y, m, s, 2),
         "sec": seconds}
    if truth is not None:
        f["rmse_f"] = rmse(truth, m)
    return f


def compare(work, tag, X, y, Xt, yt, truth=None):
    """The figures of ard, auto, the best swept width and the GP on one split."""
    out = {}
    cache = os.path.join(work, "sbk_%s_%s.json" % (tag, os.path.basename(ARGS.sbk)))
    if ARGS.only != "gp" and os.path.exists(cache):
        with open(cache) as f:
            out = json.load(f)
    elif ARGS.only != "gp":
        m, s, w, chosen, sec = sbk_run(work, tag + "_ard", X, y, Xt, "ard")
        out["ard"] = figures(yt, m, s, sec, truth)
        out["ard_widths"] = w
        m, s, _, auto, sec = sbk_run(work, tag + "_auto", X, y, Xt, "auto")
        out["auto"] = figures(yt, m, s, sec, truth)
        out["auto"]["width"] = auto
        # From auto's width outwards, each way until the RMSE has risen at
        # two widths in a row (or the fit fails).
        best = dict(out["auto"])
        for ks in (range(-1, -SWEEP - 1, -1), range(1, SWEEP + 1)):
            rises, last = 0, out["auto"]["rmse"]
            for k in ks:
                width = auto * 2.0 ** (k / 2.0)
                try:
                    m, s, _, _, sec = sbk_run(work, tag + "_w%d" % k, X, y, Xt, repr(width))
                except subprocess.CalledProcessError:
                    break
                f = figures(yt, m, s, sec, truth)
                f["width"] = width
                if f["rmse"] < best["rmse"]:
                    best = f
                rises = rises + 1 if f["rmse"] > last else 0
                last = f["rmse"]
                if rises >= 2:
                    break
        out["best"] = best
        with open(cache, "w") as f:
            json.dump(out, f)
    if ARGS.linear and ARGS.only != "gp":
        cache = os.path.join(work, "sbk_lin_%s_%s.json" % (tag, os.path.basename(ARGS.sbk)))
        if os.path.exists(cache):
            with open(cache) as f:
                lin = json.load(f)
        else:
            lin = {}
            for key, width in (("ard_lin", "ard"), ("auto_lin", "auto")):
                m, s, w, chosen, sec, kept = sbk_run(work, tag + "_" + key, X, y, Xt, width, linear=True)
                lin[key] = figures(yt, m, s, sec, truth)
                lin[key]["width"] = chosen
                lin[key]["linear"] = kept
                if w is not None:
                    lin[key + "_widths"] = w
            with open(cache, "w") as f:
                json.dump(lin, f)
        out.update(lin)
    gp = gp_run(work, tag, X, y, Xt)
    if gp is not None:
        m, s, ls, sec = gp
        out["gp"] = figures(yt, m, s, sec, truth)
        out["gp_ls"] = list(ls)
    return out


def table(results, noise_free):
    head = ["fit", "RMSE"] + (["RMSE vs f"] if noise_free else []) + ["NLPD", "1 sigma %", "2 sigma %", "fit s"]
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    names = [("ard", "sbk ard"), ("ard_lin", "sbk ard + linear"), ("auto", "sbk auto"),
             ("auto_lin", "sbk auto + linear"), ("best", "sbk best single width"),
             ("gp", "GP ARD RBF + white (%d starts)" % (ARGS.gp_restarts + 1))]
    for key, name in names:
        if any(key not in r for r in results):
            continue
        cells = [name]
        keys = ["rmse"] + (["rmse_f"] if noise_free else []) + ["nlpd", "c1", "c2", "sec"]
        for k in keys:
            values = [r[key][k] for r in results]
            fmt = {"rmse": "%.4f", "rmse_f": "%.4f", "nlpd": "%.3f", "c1": "%.1f", "c2": "%.1f", "sec": "%.2f"}[k]
            cells.append(" / ".join(fmt % v for v in values))
        print("| " + " | ".join(cells) + " |")
    if all("ard" in r and "gp" in r for r in results):
        ratio = [r["gp"]["sec"] / r["ard"]["sec"] for r in results]
        print("\nGP fit time / sbk ard fit time: " + " / ".join("%.1f" % v for v in ratio))
    if "ard" in results[0]:
        print("sbk ard RMSE / best single width's: " +
              " / ".join("%.3f" % (r["ard"]["rmse"] / r["best"]["rmse"]) for r in results) +
              (" (noise-free: " + " / ".join("%.3f" % (r["ard"]["rmse_f"] / r["best"]["rmse_f"])
                                            for r in results) + ")" if noise_free else ""))
        print("best single widths: " + " / ".join("%.3g" % r["best"]["width"] for r in results))
    for key in ("ard_lin", "auto_lin"):
        if all(key in r for r in results):
            base = key[:-4]
            print("sbk %s + linear RMSE / without: " % base +
                  " / ".join("%.3f" % (r[key]["rmse"] / r[base]["rmse"]) for r in results) +
                  (" (noise-free: " + " / ".join("%.3f" % (r[key]["rmse_f"] / r[base]["rmse_f"]) for r in results)
                   + ")" if noise_free else "") +
                  "; linear terms kept: " + " / ".join("%d" % r[key]["linear"] for r in results) +
                  "; fit time / without: " + " / ".join("%.2f" % (r[key]["sec"] / r[base]["sec"]) for r in results))
    if noise_free:
        # Friedman #1: inputs 1-5 matter, 6-10 are ignored.
        for key, name in (("ard_widths", "sbk ard"), ("ard_lin_widths", "sbk ard + linear")):
            if all(key in r for r in results):
                geometric = [np.exp(np.mean(np.log(r[key][5:])) - np.mean(np.log(r[key][:5]))) for r in results]
                extreme = [min(r[key][5:]) / max(r[key][:5]) for r in results]
                print("%s widths, ignored / relevant (geometric means): " % name +
                      " / ".join("%.3g" % v for v in geometric) +
                      "; narrowest ignored / widest relevant: " + " / ".join("%.3g" % v for v in extreme))
    for i, r in enumerate(results):
        if "ard_widths" in r:
            print("seed %d sbk ard widths: " % i + " ".join("%.3g" % v for v in r["ard_widths"]))
        if "ard_lin_widths" in r:
            print("seed %d sbk ard + linear widths: " % i + " ".join("%.3g" % v for v in r["ard_lin_widths"]))
        if "gp_ls" in r:
            # sbk's width w is the GP's length scale times sqrt(2).
            print("seed %d GP length scales x sqrt(2): " % i + " ".join("%.3g" % (v * 2 ** 0.5)
                                                                    for v in r["gp_ls"]))
    print()
    sys.stdout.flush()


def main():
    from sklearn.datasets import make_friedman1
    work = ARGS.work or tempfile.mkdtemp(prefix="sbk-ard-")
    os.makedirs(work, exist_ok=True)
    print("Threads: %d (sbk --threads, BLAS of the GP); each cell: seed 0 / 1 / ...\n" % ARGS.threads)
    for n in [int(v) for v in ARGS.sizes.split(",") if v]:
        results = []
        for seed in range(ARGS.seeds):
            X, y = make_friedman1(n_samples=n + 1000, noise=1.0, random_state=n + seed)
            Xt, yt = X[n:], y[n:]
            X, y = X[:n], y[:n]
            truth = (10 * np.sin(np.pi * Xt[:, 0] * Xt[:, 1]) + 20 * (Xt[:, 2] - 0.5) ** 2 + 10 * Xt[:, 3] +
                     5 * Xt[:, 4])
            results.append(compare(work, "f1_%d_%d" % (n, seed), X, y, Xt, yt, truth))
        print("Friedman #1, N = %d (test 1000)\n" % n)
        table(results, True)
    for name in [v for v in ARGS.tables.split(",") if v]:
        loaded = real_tables.load_table(name, work)
        if loaded is None:
            print("%s: SKIP (data not at hand)\n" % name)
            continue
        task, X, y, source = loaded
        results = []
        for seed in range(ARGS.seeds):
            train, test = real_tables.split(task, y, np.random.RandomState(seed))
            results.append(compare(work, "%s_%d" % (name, seed), X[train], y[train], X[test], y[test]))
        print("%s (%s), train %d, test %d\n" % (name, source, len(train), len(test)))
        table(results, False)


if __name__ == "__main__":
    main()
