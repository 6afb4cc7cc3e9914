#!/usr/bin/python3
"""Poisson regression of count tables: sbk.RVPoisson against scikit-learn.

    /usr/bin/python3 bench/poisson.py [--splits 10] [--tables quakes,epil]
        [--threads 2] [--json results.json] [--dispersion 1|estimate] [--linear]

Tables (R's MASS and datasets packages, exported with Rscript at run time;
Debian packages r-base-core and r-cran-mass), each a count target, its
features (factors one-hot encoded, the first level left out) and, where the
table has one, an exposure:

    quakes     datasets  stations ~ lat, long, depth, mag            1000 rows
    epil       MASS      y ~ trt, base, age, V4, period              236 rows
    Traffic    MASS      y ~ year, day, limit                        184 rows
    quine      MASS      Days ~ Eth, Sex, Age, Lrn                   146 rows
    Insurance  MASS      Claims ~ District, Group, Age; exposure Holders  64 rows

Each table is split --splits times (seeds 0, 1, ...) into 70 % training and
30 % test rows. On every split:

    sbk        RVPoisson(width="auto", standardize=True), the exposure as
               its exposure (the log in the log rate);
    sbk-cv     the same with cv=5: the width of the smallest 5-fold mean
               Poisson deviance (for comparison, on the tables of at most
               500 rows; the targets are sbk's);
    glm        PoissonRegressor on standardized features, alpha chosen by
               5-fold GridSearchCV (mean Poisson deviance) over 10^-4 ... 10^1;
    hgb        HistGradientBoostingRegressor(loss="poisson"), its defaults;
    sbk-lin    with --linear: sbk with linear=True (a linear term per
               standardized feature beside the kernels), on the same splits;
               its own columns and its ratios to sbk and glm are added.

The two scikit-learn models take an exposure as scikit-learn's Poisson
examples do: the rate y / exposure as target, the exposure as sample
weight, the prediction times the exposure. The score is the mean Poisson
deviance of the test counts (smaller is better), averaged over the splits.

Targets, per table: sbk's mean deviance <= glm's, and <= 1.05 x hgb's; sbk
sparse (its relevance vectors are reported). Markdown goes to standard
output, progress to standard error.

    /usr/bin/python3 bench/poisson.py --sweep [--tables epil] [--splits 10]

instead fits RVPoisson at fixed widths (of the standardized features) on
the same splits and prints, per table and width, the mean test deviance,
the mean training deviance, the mean log marginal likelihood and the
relevance vectors; then the same on counts drawn from the table's own
mean (a PoissonRegressor on the log of the positive features, without
penalty): Poisson counts, and negative binomial counts of shape 2 with the
same mean (variance mu + mu^2 / 2). Where the evidence rises towards the
narrow widths on the table and on the negative binomial counts, but not on
the Poisson counts, the table's spread beyond the Poisson one is what the
narrow models fit.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: (R package, target, features, exposure or None)
TABLES = {
    "quakes": ("datasets", "stations", ["lat", "long", "depth", "mag"], None),
    "epil": ("MASS", "y", ["trt", "base", "age", "V4", "period"], None),
    "Traffic": ("MASS", "y", ["year", "day", "limit"], None),
    "quine": ("MASS", "Days", ["Eth", "Sex", "Age", "Lrn"], None),
    "Insurance": ("MASS", "Claims", ["District", "Group", "Age"], "Holders"),
}


def log(*words):
    print(*words, file=sys.stderr, flush=True)


def export(name, package, folder):
    """The table as a CSV file written by R, or None when R or the package
    is missing. Ordered factors are written as their labels."""
    path = os.path.join(folder, name + ".csv")
    script = (f"suppressMessages(library({package})); d <- get('{name}'); "
              "for (c in names(d)) if (is.factor(d[[c]])) d[[c]] <- as.character(d[[c]]); "
              f"write.csv(d, '{path}', row.names = FALSE)")
    try:
        subprocess.run(["Rscript", "-e", script], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return path


def load(name, folder):
    import pandas as pd

    package, target, features, exposure = TABLES[name]
    path = export(name, package, folder)
    if path is None:
        return None
    frame = pd.read_csv(path)
    X = pd.get_dummies(frame[features], drop_first=True, dtype=float)
    y = frame[target].to_numpy(dtype=float)
    e = frame[exposure].to_numpy(dtype=float) if exposure else None
    return X.to_numpy(dtype=float), y, e


def deviance(y, mu):
    from sklearn.metrics import mean_poisson_deviance

    return mean_poisson_deviance(y, mu)


# RVPoisson's dispersion: 1, or "estimate" (--dispersion).
DISPERSION = 1.0


def fit_sbk(X, y, e, X_test, e_test, threads, linear=False):
    from sbk import RVPoisson

    model = RVPoisson(width="auto", standardize=True, n_jobs=threads, dispersion=DISPERSION, linear=linear)
    start = time.perf_counter()
    model.fit(X, y, exposure=e)
    seconds = time.perf_counter() - start
    size = len(model.coef_)
    if linear:
        LINEAR_KEPT.append(int(np.count_nonzero(model.linear_coef_)))
    return model.predict(X_test, exposure=e_test), seconds, size


# The linear terms sbk-lin kept, one count per fit (--linear).
LINEAR_KEPT = []


def fit_sbk_linear(X, y, e, X_test, e_test, threads):
    return fit_sbk(X, y, e, X_test, e_test, threads, linear=True)


def fit_sbk_cv(X, y, e, X_test, e_test, threads):
    from sbk import RVPoisson

    model = RVPoisson(width="auto", cv=5, standardize=True, n_jobs=threads, dispersion=DISPERSION)
    start = time.perf_counter()
    model.fit(X, y, exposure=e)
    seconds = time.perf_counter() - start
    return model.predict(X_test, exposure=e_test), seconds, len(model.coef_)


def fit_glm(X, y, e, X_test, e_test, threads):
    from sklearn.linear_model import PoissonRegressor
    from sklearn.model_selection import GridSearchCV
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler

    pipe = make_pipeline(StandardScaler(), PoissonRegressor(max_iter=1000))
    search = GridSearchCV(pipe, {"poissonregressor__alpha": np.logspace(-4, 1, 11)},
                          scoring="neg_mean_poisson_deviance", cv=5, n_jobs=threads)
    start = time.perf_counter()
    if e is None:
        search.fit(X, y)
    else:
        search.fit(X, y / e, poissonregressor__sample_weight=e)
    seconds = time.perf_counter() - start
    mu = search.predict(X_test)
    return (mu if e_test is None else mu * e_test), seconds, X.shape[1] + 1


def fit_hgb(X, y, e, X_test, e_test, threads):
    from sklearn.ensemble import HistGradientBoostingRegressor

    model = HistGradientBoostingRegressor(loss="poisson", random_state=0)
    start = time.perf_counter()
    if e is None:
        model.fit(X, y)
    else:
        model.fit(X, y / e, sample_weight=e)
    seconds = time.perf_counter() - start
    mu = model.predict(X_test)
    return (mu if e_test is None else mu * e_test), seconds, model.n_iter_


# sbk-cv fits 15 widths x 6 on every split: on the tables of up to this
# many rows only (on quakes a split takes minutes).
CV_ROWS = 500

MODELS = [("sbk", fit_sbk), ("sbk-cv", fit_sbk_cv), ("glm", fit_glm), ("hgb", fit_hgb)]


def run_table(name, data, splits, threads):
    X, y, e = data
    n = len(y)
    results = {m: {"deviance": [], "seconds": [], "size": []} for m, _ in MODELS}
    for seed in range(splits):
        order = np.random.RandomState(seed).permutation(n)
        cut = int(round(0.7 * n))
        train, test = order[:cut], order[cut:]
        e_train = None if e is None else e[train]
        e_test = None if e is None else e[test]
        for model, fit in MODELS:
            if model == "sbk-cv" and n > CV_ROWS:
                results[model]["deviance"].append(np.nan)
                results[model]["seconds"].append(np.nan)
                results[model]["size"].append(0)
                continue
            mu, seconds, size = fit(X[train], y[train], e_train, X[test], e_test, threads)
            results[model]["deviance"].append(deviance(y[test], mu))
            results[model]["seconds"].append(seconds)
            results[model]["size"].append(size)
        log(f"{name} split {seed}: " + ", ".join(
            f"{m} {results[m]['deviance'][-1]:.4g}" for m, _ in MODELS))
    return results


SWEEP_WIDTHS = [0.5, 1.0, 2.0, 4.0, 8.0, 16.0]


def sweep_counts(name, X, y, splits, threads):
    """Rows of the fixed-width sweep on counts y: per width the mean test
    and training deviance, log marginal likelihood and relevance vectors
    over the splits (widths that fail on a split are left out there)."""
    import warnings

    from sbk import RVPoisson

    n = len(y)
    rows = []
    for width in SWEEP_WIDTHS:
        test, train, evidence, vectors = [], [], [], []
        for seed in range(splits):
            order = np.random.RandomState(seed).permutation(n)
            cut = int(round(0.7 * n))
            tr, te = order[:cut], order[cut:]
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    model = RVPoisson(width=width, standardize=True, n_jobs=threads).fit(X[tr], y[tr])
            except Exception as error:  # a width whose training broke down
                log(f"{name} width {width} split {seed}: {error}")
                continue
            test.append(deviance(y[te], model.predict(X[te])))
            train.append(deviance(y[tr], model.predict(X[tr])))
            evidence.append(model.log_marginal_likelihood_)
            vectors.append(len(model.coef_))
        rows.append(f"| {name} | {width:g} | {np.mean(test):.3f} | {np.mean(train):.3f} | "
                    f"{np.mean(evidence):.1f} | {np.mean(vectors):.1f} | {len(test)} |")
        log(rows[-1])
    return rows


def sweep(args):
    from sklearn.linear_model import PoissonRegressor

    print(f"Fixed widths (standardized features), {args.splits} splits (70/30), {args.threads} threads: "
          "mean test deviance, mean training deviance, mean log marginal likelihood, relevance vectors, "
          "splits that trained.\n")
    print("| counts | width | test deviance | training deviance | log evidence | vectors | splits |")
    print("|---|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as folder:
        for name in args.tables.split(","):
            data = load(name, folder)
            if data is None:
                print(f"| {name} | SKIP (R or its package missing) |")
                continue
            X, y, e = data
            if e is not None:
                print(f"| {name} | SKIP (has an exposure) |")
                continue
            for row in sweep_counts(name, X, y, args.splits, args.threads):
                print(row)
            # The table's own mean: the log of the positive features (the
            # counts' usual covariates), the others as they are.
            Z = X.copy()
            positive = (X > 0).all(axis=0) & (np.ptp(X, axis=0) > 1)
            Z[:, positive] = np.log(X[:, positive])
            Z = (Z - Z.mean(axis=0)) / np.where(Z.std(axis=0) > 0, Z.std(axis=0), 1.0)
            mu = PoissonRegressor(alpha=0.0, max_iter=1000).fit(Z, y).predict(Z)
            rng = np.random.RandomState(1)
            poisson = rng.poisson(mu).astype(float)
            negbin = rng.poisson(rng.gamma(2.0, mu / 2.0)).astype(float)
            for label, counts in ((f"{name}: Poisson draw", poisson), (f"{name}: negative binomial draw", negbin)):
                for row in sweep_counts(label, X, counts, args.splits, args.threads):
                    print(row)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--splits", type=int, default=10)
    parser.add_argument("--tables", default=",".join(TABLES))
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--json")
    parser.add_argument("--sweep", action="store_true")
    parser.add_argument("--dispersion", choices=("1", "estimate"), default="1")
    parser.add_argument("--linear", action="store_true")
    args = parser.parse_args()
    global DISPERSION
    DISPERSION = 1.0 if args.dispersion == "1" else args.dispersion
    if args.linear:
        MODELS.insert(1, ("sbk-lin", fit_sbk_linear))
    sys.path.insert(0, os.path.join(REPO, "build", "python"))
    if args.sweep:
        return sweep(args)

    rows, record, verdicts, linear_rows = [], {}, [], []
    with tempfile.TemporaryDirectory() as folder:
        for name in args.tables.split(","):
            data = load(name, folder)
            if data is None:
                rows.append(f"| {name} | SKIP (R or its package missing) |")
                continue
            del LINEAR_KEPT[:]
            results = run_table(name, data, args.splits, args.threads)
            record[name] = results
            mean = {m: float(np.mean(results[m]["deviance"])) for m, _ in MODELS}
            sd = {m: float(np.std(results[m]["deviance"])) for m, _ in MODELS}
            secs = {m: float(np.mean(results[m]["seconds"])) for m, _ in MODELS}
            vectors = results["sbk"]["size"]
            cv = "—" if np.isnan(mean["sbk-cv"]) else f"{mean['sbk-cv']:.4g} ± {sd['sbk-cv']:.2g}"
            ok = mean["sbk"] <= mean["glm"] and mean["sbk"] <= 1.05 * mean["hgb"]
            verdicts.append(ok)
            rows.append(
                f"| {name} | {len(data[1])} | {data[0].shape[1]} | {'yes' if data[2] is not None else 'no'} | "
                f"{mean['sbk']:.4g} ± {sd['sbk']:.2g} | {cv} | "
                f"{mean['glm']:.4g} ± {sd['glm']:.2g} | "
                f"{mean['hgb']:.4g} ± {sd['hgb']:.2g} | {mean['sbk'] / mean['glm']:.3f} | "
                f"{mean['sbk'] / mean['hgb']:.3f} | {min(vectors)}-{max(vectors)} | "
                f"{secs['sbk']:.3f} | {'—' if np.isnan(secs['sbk-cv']) else format(secs['sbk-cv'], '.3f')} | {secs['glm']:.3f} | {secs['hgb']:.3f} | "
                f"{'PASS' if ok else 'FAIL'} |")
            if args.linear:
                lin = results["sbk-lin"]
                linear_rows.append(
                    f"| {name} | {mean['sbk-lin']:.4g} ± {sd['sbk-lin']:.2g} | {mean['sbk']:.4g} | {mean['glm']:.4g} | "
                    f"{mean['sbk-lin'] / mean['sbk']:.3f} | {mean['sbk-lin'] / mean['glm']:.3f} | "
                    f"{min(lin['size'])}-{max(lin['size'])} | {min(LINEAR_KEPT)}-{max(LINEAR_KEPT)} of "
                    f"{data[0].shape[1]} | {secs['sbk-lin']:.3f} | {secs['sbk-lin'] / secs['sbk']:.2f} |")
    print(f"Mean test Poisson deviance over {args.splits} splits (70/30), ± its spread over the splits; "
          f"{args.threads} threads.\n")
    print("| table | rows | features | exposure | sbk | sbk cv=5 | PoissonRegressor | HGB poisson | sbk/glm | sbk/hgb "
          "| sbk vectors | sbk s | sbk-cv s | glm s | hgb s | target |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        print(row)
    if args.linear:
        print("\nWith linear terms (sbk-lin: linear=True), on the same splits:\n")
        print("| table | sbk-lin | sbk | PoissonRegressor | sbk-lin/sbk | sbk-lin/glm | sbk-lin vectors "
              "| linear terms kept | sbk-lin s | time sbk-lin/sbk |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for row in linear_rows:
            print(row)
    if args.json:
        with open(args.json, "w") as out:
            json.dump(record, out, indent=1)
    return 0 if all(verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
