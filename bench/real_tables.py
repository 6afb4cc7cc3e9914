#!/usr/bin/python3
"""The sbk command's width choice and fit quality on real tables.

    /usr/bin/python3 bench/real_tables.py [--quick] [--tables diabetes,wine]
        [--sbk build/sbk] [--threads 1] [--json results.json] [--work DIR]

For each table: a fixed split (two thirds train, one third test, by a seeded
permutation, stratified by class for classification), written as CSV files
with a header; `sbk train --standardize --width auto` (timed), its test
predictions, and a sweep of fixed widths 0.25 ... 32 times the median
pairwise distance of the standardized training features. The peers are
scikit-learn's GaussianProcessRegressor (regression) and an SVC tuned by a
small cross-validated grid (classification), on the same split.

Acceptance criteria, PASS/FAIL per table:
  (a) auto's test RMSE within 3 % (relative) of the best sweep RMSE, or its
      test error rate within 1 percentage point of the best sweep error rate;
  (b) regression: the share of test targets inside mean +- 2 predictive
      standard deviations between 90 % and 98 %;
  (c) auto at least as accurate as the peer (RMSE, or error rate);
  (d) every sbk fit (auto, the refit at the chosen width, the sweep)
      converged;
  (e) the auto search takes at most 3 times one fit at the chosen width.

Times are sbk train's own fit time from its summary line (reading the data
and saving the model left out); when that reads under 0.1 s, where its two
decimals say little, both times of the ratio are whole-process wall times.

Tables: scikit-learn's diabetes, breast cancer, wine and digits; R's
MASS::Boston (medv) and kernlab's spam (exported to CSV with Rscript at run
time; Debian packages r-base-core, r-cran-mass, r-cran-kernlab). A table
whose data is not at hand is reported as SKIP. --quick subsamples spam to
2000 rows (stratified, seeded) before the split.

Markdown tables go to standard output, progress to standard error. A failed
sbk run is a FAIL naming its last line of standard error; the script goes
on with the next run.
"""

import argparse
import csv
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# The peers run on one BLAS thread unless told otherwise (set before numpy
# loads).
for _name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_name, "1")

import numpy as np  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MULTIPLES = [0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 16.0, 32.0]
SEED = 20261221
QUICK_SPAM_ROWS = 2000
ALL_TABLES = ["diabetes", "boston", "breast_cancer", "wine", "digits", "spam"]

# Thresholds of the criteria.
RMSE_SLACK = 0.03          # (a) relative
ERROR_SLACK = 0.01         # (a) absolute, one percentage point
COVERAGE = (0.90, 0.98)    # (b)
SEARCH_RATIO = 3.0         # (e)
WALL_TIME_BELOW = 0.1      # seconds: below this the fit times are too coarse


def log(message):
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- the tables

class TableUnavailable(Exception):
    pass


def rscript_csv(expression, path):
    """Runs R to write a data frame as CSV; returns the header and rows."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        raise TableUnavailable("Rscript not found (Debian: r-base-core)")
    code = "%s; write.csv(d, file=%s, row.names=FALSE)" % (expression, json.dumps(path))
    run = subprocess.run([rscript, "--vanilla", "-e", code], capture_output=True, text=True)
    if run.returncode != 0:
        lines = [l for l in run.stderr.splitlines() if l.strip()]
        raise TableUnavailable("R: " + (lines[-1] if lines else "exit %d" % run.returncode))
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def load_table(name, cache):
    """(task, X, y, description): y is float for regression, str labels for
    classification."""
    if name in ("diabetes", "breast_cancer", "wine", "digits"):
        from sklearn import datasets
        loader = {"diabetes": datasets.load_diabetes, "breast_cancer": datasets.load_breast_cancer,
                  "wine": datasets.load_wine, "digits": datasets.load_digits}[name]
        bunch = loader()
        X = np.asarray(bunch.data, dtype=float)
        if name == "diabetes":
            return "regression", X, np.asarray(bunch.target, dtype=float), "scikit-learn"
        return "classification", X, np.array([str(int(t)) for t in bunch.target]), "scikit-learn"
    if name == "boston":
        header, rows = rscript_csv("library(MASS); d <- Boston", os.path.join(cache, "boston.csv"))
        data = np.array([[float(v) for v in row] for row in rows])
        j = header.index("medv")
        X = np.delete(data, j, axis=1)
        return "regression", X, data[:, j], "R MASS"
    if name == "spam":
        header, rows = rscript_csv("library(kernlab); data(spam); d <- spam",
                                   os.path.join(cache, "spam.csv"))
        j = header.index("type")
        X = np.array([[float(v) for k, v in enumerate(row) if k != j] for row in rows])
        y = np.array([row[j] for row in rows])
        return "classification", X, y, "R kernlab"
    raise ValueError("unknown table " + name)


def stratified_subsample(y, count, rng):
    """Indices of about count rows, each class in its share."""
    keep = []
    for c in np.unique(y):
        idx = np.flatnonzero(y == c)
        rng.shuffle(idx)
        keep.extend(idx[:int(round(count * len(idx) / len(y)))])
    return np.sort(np.array(keep))


def split(task, y, rng):
    """Train and test indices: two thirds, one third; per class for
    classification."""
    if task == "regression":
        perm = rng.permutation(len(y))
        n = int(round(2 * len(y) / 3))
        return np.sort(perm[:n]), np.sort(perm[n:])
    train, test = [], []
    for c in np.unique(y):
        idx = rng.permutation(np.flatnonzero(y == c))
        n = int(round(2 * len(idx) / 3))
        train.extend(idx[:n])
        test.extend(idx[n:])
    return np.sort(np.array(train)), np.sort(np.array(test))


def write_csv(path, X, y):
    with open(path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["x%d" % (j + 1) for j in range(X.shape[1])] + ["y"])
        for row, target in zip(X, y):
            w.writerow([repr(float(v)) for v in row] + [target if isinstance(target, str)
                                                        else repr(float(target))])


def standardized(X_train):
    """The training features as sbk --standardize sees them: population
    standard deviation, constant features to 0."""
    mean = X_train.mean(axis=0)
    sd = X_train.std(axis=0)
    sd[sd == 0] = 1.0
    return (X_train - mean) / sd


def median_distance(Z):
    """Median Euclidean distance over all pairs of rows."""
    sq = (Z * Z).sum(axis=1)
    distances = []
    for start in range(0, len(Z), 512):
        block = Z[start:start + 512]
        d2 = sq[start:start + 512, None] + sq[None, :] - 2.0 * block @ Z.T
        for r in range(len(block)):
            i = start + r
            distances.append(d2[r, i + 1:])
    d2 = np.concatenate(distances)
    return float(np.sqrt(max(np.median(d2), 0.0)))


# ------------------------------------------------------------------ sbk runs

class SbkFailure(Exception):
    pass


def last_line(text):
    lines = [l for l in text.splitlines() if l.strip()]
    return lines[-1].strip() if lines else ""


def run_sbk(sbk, arguments, timeout):
    start = time.perf_counter()
    try:
        run = subprocess.run([sbk] + arguments, capture_output=True, text=True,
                             timeout=timeout or None)
    except subprocess.TimeoutExpired:
        raise SbkFailure("sbk %s: no result within %g s" % (arguments[0], timeout))
    except OSError as e:
        raise SbkFailure("cannot run %s: %s" % (sbk, e))
    wall = time.perf_counter() - start
    if run.returncode != 0:
        raise SbkFailure("exit %d: %s" % (run.returncode, last_line(run.stderr) or "(no message)"))
    return run, wall


def run_sbk_timed_lines(sbk, arguments, timeout, echo=None):
    """Runs sbk, reading standard error as it comes; returns (exit status,
    [(seconds since the start, line)], wall seconds). Lines that match
    echo are shown on standard error as they come."""
    start = time.perf_counter()
    try:
        proc = subprocess.Popen([sbk] + arguments, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
    except OSError as e:
        raise SbkFailure("cannot run %s: %s" % (sbk, e))
    timer = threading.Timer(timeout if timeout else 1e9, proc.kill)
    timer.start()
    lines = []
    try:
        for line in proc.stderr:
            lines.append((time.perf_counter() - start, line.rstrip("\n")))
            if echo is not None and echo.match(lines[-1][1]):
                log("   %7.1f s  %s" % lines[-1])
        proc.wait()
    finally:
        timed_out = not timer.is_alive()
        timer.cancel()
    wall = time.perf_counter() - start
    if timed_out and proc.returncode != 0:
        raise SbkFailure("sbk %s: no result within %g s" % (arguments[0], timeout))
    if proc.returncode != 0:
        raise SbkFailure("exit %d: %s" % (proc.returncode,
                                          last_line("\n".join(l for _, l in lines)) or "(no message)"))
    return lines, wall


SEARCH_LINE = re.compile(r"^sbk train: width (?:\d+ of \d+ |halfway )?\(?([0-9.eE+-]+)\)?: score ")


def search_times(lines):
    """Seconds each width of the search took, from the arrival times of
    --verbose's "width K of N (W): score S (...)" lines."""
    out, previous = [], 0.0
    for at, line in lines:
        m = SEARCH_LINE.match(line)
        if m:
            out.append([float(m.group(1)), at - previous])
            previous = at
    return out


def read_predictor(path):
    """Width, how it was chosen and the searched widths with their scores,
    from the predictor file's header lines."""
    out = {"searched": []}
    with open(path) as f:
        lines = f.read().split("\n")
    i = 0
    while i < len(lines):
        key, _, rest = lines[i].partition(" ")
        if key == "width":
            out["width"] = float(rest)
        elif key == "width_search":
            out["width_search"] = rest
        elif key == "searched":
            n = int(rest)
            for line in lines[i + 1:i + 1 + n]:
                w, s = line.split(" ")
                out["searched"].append([float(w), float(s)])
            i += n
        elif key == "models":
            break
        i += 1
    return out


def parse_info(text):
    """Relevance vectors, whether it converged and its iterations, one
    value per model, from sbk info."""
    rv, converged, iterations = [], [], []
    for line in text.splitlines():
        key, _, value = line.rpartition(": ")
        if key.endswith("relevance vectors"):
            m = re.match(r"(\d+) of", value)
            if m:
                rv.append(int(m.group(1)))
        elif key.endswith("converged"):
            converged.append(value.strip() == "yes")
        elif key.endswith("iterations"):
            iterations.append(int(value))
    return rv, converged, iterations


def fit_seconds(summary):
    m = re.search(r"; ([0-9.]+) s$", summary)
    return float(m.group(1)) if m else None


def sbk_fit(opts, table, width, tag):
    """Trains at a width ("auto" or a number), describes and predicts.
    Returns a dict; failures are recorded in it, not raised."""
    d = table["dir"]
    model = os.path.join(d, "%s.model" % tag)
    out = os.path.join(d, "%s.pred" % tag)
    args = ["train", table["train_csv"], model, "--header", "--target", "y", "--standardize",
            "--width", width if isinstance(width, str) else repr(width),
            "--threads", str(opts.threads)]
    if table["task"] == "classification":
        args += ["--task", "classification"]
    r = {"width_given": width}
    try:
        if width == "auto":
            # --verbose: each width of the search reports as it ends.
            lines, wall = run_sbk_timed_lines(opts.sbk, args + ["--verbose"], opts.timeout,
                                              SEARCH_LINE)
            stderr = [l for _, l in lines]
            r["search_seconds"] = search_times(lines)
            r["notes"] = sum(1 for l in stderr if "refused" in l)
        else:
            run, wall = run_sbk(opts.sbk, args, opts.timeout)
            stderr = run.stderr.splitlines()
        # The summary is the line of the method and iterations; the search's
        # notes and the warnings may follow it.
        summaries = [l for l in stderr if re.match(r"^sbk train: (one-vs-rest over \d+ classes, )?(fast|em), ", l)]
        r["summary"] = summaries[-1] if summaries else last_line("\n".join(stderr))
        r["wall_seconds"] = wall
        r["fit_seconds"] = fit_seconds(r["summary"])
        r["warnings"] = [l for l in stderr if l.startswith("sbk train: warning: ")]
        p = read_predictor(model)
        r.update(p)
        info, _ = run_sbk(opts.sbk, ["info", model], opts.timeout)
        r["relevance_vectors"], conv, r["iterations"] = parse_info(info.stdout)
        r["converged"] = bool(conv) and all(conv)
        r["converged_models"] = "%d/%d" % (sum(conv), len(conv))
        pred_args = ["predict", model, table["test_csv"], out, "--header", "--target", "y",
                     "--threads", str(opts.threads)]
        if table["task"] == "regression":
            pred_args.append("--std")
        run_sbk(opts.sbk, pred_args, opts.timeout)
        with open(out) as f:
            fields = [line.split("\t") for line in f.read().splitlines()]
        if len(fields) != len(table["y_test"]):
            raise SbkFailure("sbk predict wrote %d lines for %d samples"
                             % (len(fields), len(table["y_test"])))
        r.update(metrics(table["task"], table["y_test"], fields))
        r["ok"] = True
    except (SbkFailure, OSError, ValueError) as e:
        r["ok"] = False
        r["error"] = str(e)
    return r


def metrics(task, y, fields):
    if task == "regression":
        mean = np.array([float(f[0]) for f in fields])
        std = np.array([float(f[1]) for f in fields])
        return regression_metrics(y, mean, std)
    predicted = np.array([f[0] for f in fields])
    return {"error_rate": float(np.mean(predicted != y))}


def regression_metrics(y, mean, std):
    e = y - mean
    rmse = float(np.sqrt(np.mean(e * e)))
    r2 = float(1.0 - np.sum(e * e) / np.sum((y - y.mean()) ** 2))
    out = {"rmse": rmse, "r2": r2}
    if std is not None:
        out["coverage"] = float(np.mean(np.abs(e) <= 2.0 * std))
    return out


# --------------------------------------------------------------------- peers

def peer(table):
    from sklearn.preprocessing import StandardScaler
    scaler = StandardScaler().fit(table["X_train"])
    Xtr = scaler.transform(table["X_train"])
    Xte = scaler.transform(table["X_test"])
    start = time.perf_counter()
    if table["task"] == "regression":
        from sklearn.gaussian_process import GaussianProcessRegressor
        from sklearn.gaussian_process.kernels import RBF, ConstantKernel, WhiteKernel
        kernel = ConstantKernel(1.0) * RBF(1.0) + WhiteKernel(1.0)
        gp = GaussianProcessRegressor(kernel=kernel, normalize_y=True, random_state=0)
        gp.fit(Xtr, table["y_train"])
        mean, std = gp.predict(Xte, return_std=True)
        out = regression_metrics(table["y_test"], mean, std)
        out["name"] = "GaussianProcessRegressor"
        out["setting"] = str(gp.kernel_)
    else:
        from sklearn.model_selection import GridSearchCV, StratifiedKFold
        from sklearn.svm import SVC
        D = Xtr.shape[1]
        grid = {"C": [0.1, 1.0, 10.0, 100.0], "gamma": [0.1 / D, 1.0 / D, 10.0 / D]}
        search = GridSearchCV(SVC(kernel="rbf"), grid,
                              cv=StratifiedKFold(5, shuffle=True, random_state=0), n_jobs=1)
        search.fit(Xtr, table["y_train"])
        predicted = search.predict(Xte)
        out = {"error_rate": float(np.mean(predicted != table["y_test"])),
               "name": "SVC (5-fold CV over C, gamma)",
               "setting": "C=%g, gamma=%.3g (x D: %g)" % (search.best_params_["C"],
                                                          search.best_params_["gamma"],
                                                          search.best_params_["gamma"] * D)}
    out["seconds"] = time.perf_counter() - start
    return out


# ------------------------------------------------------------------ criteria

def pct(x):
    return "%.1f %%" % (100.0 * x)


def num(x):
    return "%.4g" % x


def judge(t):
    """The five criteria of one table: {letter: (verdict, text)}."""
    reg = t["task"] == "regression"
    key = "rmse" if reg else "error_rate"
    show = num if reg else pct
    auto = t["auto"]
    c = {}
    failed = None if auto["ok"] else "auto failed: " + auto["error"]

    good = [s for s in t["sweep"] if s["ok"]]
    if failed:
        c["a"] = ("FAIL", failed)
    elif not good:
        c["a"] = ("FAIL", "no sweep fit succeeded")
    else:
        best = min(good, key=lambda s: s[key])
        a, b = auto[key], best[key]
        ok = a <= b * (1 + RMSE_SLACK) if reg else a <= b + ERROR_SLACK + 1e-12
        rel = "%+.1f %%" % (100 * (a / b - 1)) if reg else "%+.1f pt" % (100 * (a - b))
        c["a"] = ("PASS" if ok else "FAIL",
                  "%s vs %s at x%g (%s)" % (show(a), show(b), best["multiple"], rel))

    if not reg:
        c["b"] = ("n/a", "")
    elif failed:
        c["b"] = ("FAIL", failed)
    else:
        cov = auto["coverage"]
        c["b"] = ("PASS" if COVERAGE[0] <= cov <= COVERAGE[1] else "FAIL", pct(cov))

    p = t.get("peer")
    if failed:
        c["c"] = ("FAIL", failed)
    elif p is None:
        c["c"] = ("n/a", "peers not run")
    elif "error" in p:
        c["c"] = ("FAIL", "peer failed: " + p["error"])
    else:
        a, b = auto[key], p[key]
        c["c"] = ("PASS" if a <= b else "FAIL", "%s vs %s %s" % (
            show(a), "GPR" if reg else "SVC", show(b)))

    runs = [("auto", auto), ("refit", t["refit"])] + [("x%g" % s["multiple"], s) for s in t["sweep"]]
    bad = [name + (" (failed)" if not r["ok"] else " (%s)" % r["converged_models"])
           for name, r in runs if not r["ok"] or not r["converged"]]
    c["d"] = ("PASS" if not bad else "FAIL",
              "%d/%d" % (len(runs) - len(bad), len(runs)) + ("; not: " + ", ".join(bad) if bad else ""))

    refit = t["refit"]
    if failed:
        c["e"] = ("FAIL", failed)
    elif not refit["ok"]:
        c["e"] = ("FAIL", "refit failed: " + refit["error"])
    else:
        sa, sr, basis = auto["fit_seconds"], refit["fit_seconds"], "fit"
        if sa is None or sr is None or sa < WALL_TIME_BELOW or sr < WALL_TIME_BELOW:
            sa, sr, basis = auto["wall_seconds"], refit["wall_seconds"], "wall"
        ratio = sa / sr if sr > 0 else float("inf")
        t["search_ratio"] = ratio
        c["e"] = ("PASS" if ratio <= SEARCH_RATIO else "FAIL",
                  "%.2f s / %.2f s = %.1f (%s)" % (sa, sr, ratio, basis))
    return c


# ------------------------------------------------------------------- running

def run_table(name, opts, work):
    log("== %s" % name)
    d = os.path.join(work, name)
    os.makedirs(d, exist_ok=True)
    try:
        task, X, y, source = load_table(name, d)
    except TableUnavailable as e:
        log("   not available: %s" % e)
        return {"name": name, "skipped": str(e)}
    rng = np.random.default_rng(SEED)
    if name == "spam" and opts.quick and len(y) > QUICK_SPAM_ROWS:
        keep = stratified_subsample(y, QUICK_SPAM_ROWS, rng)
        X, y = X[keep], y[keep]
    tr, te = split(task, y, rng)
    t = {"name": name, "task": task, "source": source, "rows": len(y), "features": X.shape[1],
         "classes": int(len(np.unique(y))) if task == "classification" else None,
         "train": len(tr), "test": len(te), "dir": d,
         "X_train": X[tr], "X_test": X[te], "y_train": y[tr], "y_test": y[te],
         "train_csv": os.path.join(d, "train.csv"), "test_csv": os.path.join(d, "test.csv")}
    write_csv(t["train_csv"], X[tr], y[tr])
    write_csv(t["test_csv"], X[te], y[te])
    t["median"] = median_distance(standardized(X[tr]))
    log("   %s, %d x %d, train %d / test %d, median distance %.4g"
        % (task, len(y), X.shape[1], len(tr), len(te), t["median"]))

    t["auto"] = sbk_fit(opts, t, "auto", "auto")
    log("   auto: " + describe(t, t["auto"]))
    if t["auto"]["ok"]:
        t["refit"] = sbk_fit(opts, t, t["auto"]["width"], "refit")
    else:
        t["refit"] = {"ok": False, "error": "no chosen width"}
    log("   refit at the chosen width: " + describe(t, t["refit"]))
    t["sweep"] = []
    for m in MULTIPLES:
        s = sbk_fit(opts, t, m * t["median"], "x%g" % m)
        s["multiple"] = m
        t["sweep"].append(s)
        log("   x%-5g %s" % (m, describe(t, s)))
    if not opts.no_peer:
        try:
            t["peer"] = peer(t)
        except Exception as e:  # a peer's trouble is reported, not fatal
            t["peer"] = {"error": "%s: %s" % (type(e).__name__, e)}
        log("   peer: %s" % {k: v for k, v in t["peer"].items()})
    t["criteria"] = judge(t)
    for k in ("X_train", "X_test", "y_train", "y_test"):
        del t[k]
    return t


def describe(t, r):
    if not r.get("ok"):
        return "FAILED: " + r.get("error", "")
    if t["task"] == "regression":
        q = "RMSE %.4g, R2 %.3f, coverage %s" % (r["rmse"], r["r2"], pct(r["coverage"]))
    else:
        q = "error %s" % pct(r["error_rate"])
    return "width %.4g, %s, RV %s, converged %s, iterations %s, fit %s s, wall %.2f s" % (
        r["width"], q, "/".join(map(str, r["relevance_vectors"])), r["converged_models"],
        "/".join(map(str, r["iterations"])), r["fit_seconds"], r["wall_seconds"])


# -------------------------------------------------------------------- output

def markdown(tables, opts, elapsed):
    lines = []
    done = [t for t in tables if "skipped" not in t]
    lines.append("### Acceptance (sbk train --standardize --width auto)")
    lines.append("")
    lines.append("| table | (a) auto vs best sweep | (b) ±2σ coverage | (c) vs peer | "
                 "(d) converged | (e) search / one fit |")
    lines.append("|---|---|---|---|---|---|")
    for t in tables:
        if "skipped" in t:
            lines.append("| %s | SKIP: %s | | | | |" % (t["name"], t["skipped"]))
            continue
        cells = []
        for k in "abcde":
            verdict, text = t["criteria"][k]
            cells.append(verdict + (": " + text if text else ""))
        lines.append("| %s | %s |" % (t["name"], " | ".join(cells)))
    lines.append("")
    lines.append("(a) RMSE within %d %% relative, error rate within %d point; (b) %d-%d %%; "
                 "(c) RMSE / error rate no worse than the peer's; (d) auto, the refit at its "
                 "width and the %d sweep fits; (e) at most %g." % (
                     RMSE_SLACK * 100, ERROR_SLACK * 100, COVERAGE[0] * 100, COVERAGE[1] * 100,
                     len(MULTIPLES), SEARCH_RATIO))
    lines.append("")

    lines.append("### Fits")
    lines.append("")
    lines.append("| table | train / test | median dist. | auto width (x median) | auto test | "
                 "RV | best sweep | peer | auto fit | one fit | peer time |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for t in done:
        reg = t["task"] == "regression"
        a = t["auto"]
        if a["ok"]:
            width = "%.4g (x%.3g)" % (a["width"], a["width"] / t["median"])
            test = ("RMSE %s, R² %.3f, cov. %s" % (num(a["rmse"]), a["r2"], pct(a["coverage"]))
                    if reg else "error %s" % pct(a["error_rate"]))
            rv = "/".join(map(str, a["relevance_vectors"]))
            at = "%.2f s" % (a["fit_seconds"] if a["fit_seconds"] is not None else a["wall_seconds"])
        else:
            width, test, rv, at = "failed", a["error"], "", ""
        good = [s for s in t["sweep"] if s["ok"]]
        key = "rmse" if reg else "error_rate"
        if good:
            b = min(good, key=lambda s: s[key])
            best = "%s at x%g" % (num(b[key]) if reg else pct(b[key]), b["multiple"])
        else:
            best = "none"
        p = t.get("peer")
        if p is None:
            peer_text, peer_time = "not run", ""
        elif "error" in p:
            peer_text, peer_time = "failed: " + p["error"], ""
        else:
            peer_text = ("GPR RMSE %s, cov. %s" % (num(p["rmse"]), pct(p["coverage"])) if reg
                         else "SVC error %s" % pct(p["error_rate"]))
            peer_time = "%.1f s" % p["seconds"]
        r = t["refit"]
        one = "%.2f s" % (r["fit_seconds"] if r["fit_seconds"] is not None else r["wall_seconds"]) \
            if r.get("ok") else "failed"
        shape = "%d / %d" % (t["train"], t["test"])
        lines.append("| %s | %s | %.4g | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            t["name"], shape, t["median"], width, test, rv, best, peer_text, at, one, peer_time))
    lines.append("")

    lines.append("### Width sweeps (test metric, relevance vectors, fit time)")
    lines.append("")
    lines.append("| table | " + " | ".join("x%g" % m for m in MULTIPLES) + " |")
    lines.append("|---|" + "---|" * len(MULTIPLES))
    for t in done:
        reg = t["task"] == "regression"
        cells = []
        for s in t["sweep"]:
            if not s["ok"]:
                cells.append("failed")
                continue
            q = num(s["rmse"]) if reg else pct(s["error_rate"])
            rv = sum(s["relevance_vectors"])
            tm = s["fit_seconds"] if s["fit_seconds"] is not None else s["wall_seconds"]
            cells.append("%s, %d RV, %.2f s%s" % (q, rv, tm, "" if s["converged"] else ", not conv."))
        lines.append("| %s | %s |" % (t["name"], " | ".join(cells)))
    lines.append("")
    lines.append("### Width search of auto (the widths it tried in order, their scores and seconds)")
    lines.append("")
    lines.append("| table | width | x median | score | seconds | |")
    lines.append("|---|---|---|---|---|---|")
    for t in done:
        a = t["auto"]
        if not a.get("ok"):
            continue
        times = a.get("search_seconds", [])
        for w, score in a.get("searched", []):
            sec = [x for v, x in times if abs(v - w) <= 1e-5 * w]
            lines.append("| %s | %.4g | %.3g | %.6g | %s | %s |" % (
                t["name"], w, w / t["median"], score, "%.2f" % sec[0] if sec else "",
                "chosen" if w == a["width"] else ""))
    lines.append("")
    failures = [(t["name"], tag, r["error"]) for t in done
                for tag, r in [("auto", t["auto"]), ("refit", t["refit"])] +
                [("x%g" % s["multiple"], s) for s in t["sweep"]] if not r.get("ok")]
    if failures:
        lines.append("Failed runs:")
        lines.append("")
        for name, tag, err in failures:
            lines.append("- %s %s: %s" % (name, tag, err))
        lines.append("")
    lines.append("%s run, %d sbk thread(s), seed %d; %.0f s in all." % (
        "quick" if opts.quick else "full", opts.threads, SEED, elapsed))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sbk", default=os.path.join(REPO, "build", "sbk"),
                    help="the sbk command (default: build/sbk of the repository)")
    ap.add_argument("--tables", default=",".join(ALL_TABLES),
                    help="comma-separated, of: " + ", ".join(ALL_TABLES))
    ap.add_argument("--quick", action="store_true",
                    help="spam subsampled to %d rows" % QUICK_SPAM_ROWS)
    ap.add_argument("--threads", type=int, default=1, help="threads for sbk (default 1)")
    ap.add_argument("--json", metavar="PATH", help="write every figure as JSON")
    ap.add_argument("--work", metavar="DIR",
                    help="keep the CSV files, models and predictions here (default: a "
                         "temporary folder, removed)")
    ap.add_argument("--timeout", type=float, default=3600.0,
                    help="seconds before one sbk run is stopped and counts as failed "
                         "(default 3600; 0: no limit)")
    ap.add_argument("--no-peer", action="store_true", help="skip the scikit-learn peers")
    ap.add_argument("--strict", action="store_true", help="exit 1 unless every criterion passes")
    opts = ap.parse_args()

    names = [n.strip() for n in opts.tables.split(",") if n.strip()]
    unknown = [n for n in names if n not in ALL_TABLES]
    if unknown:
        ap.error("unknown table(s) %s; the tables are %s" % (", ".join(unknown), ", ".join(ALL_TABLES)))
    if opts.threads < 1:
        ap.error("--threads must be 1 or more")
    opts.sbk = os.path.abspath(opts.sbk)
    if not os.access(opts.sbk, os.X_OK):
        ap.error("no sbk command at %s (build it: make build)" % opts.sbk)

    start = time.perf_counter()
    temporary = None
    if opts.work:
        work = os.path.abspath(opts.work)
        os.makedirs(work, exist_ok=True)
    else:
        temporary = tempfile.TemporaryDirectory(prefix="sbk-real-tables-")
        work = temporary.name
    try:
        tables = [run_table(n, opts, work) for n in names]
    finally:
        if temporary is not None:
            temporary.cleanup()
    elapsed = time.perf_counter() - start
    print(markdown(tables, opts, elapsed))

    if opts.json:
        for t in tables:
            t.pop("dir", None)
            t.pop("train_csv", None)
            t.pop("test_csv", None)
        with open(opts.json, "w") as f:
            json.dump({"quick": opts.quick, "threads": opts.threads, "seed": SEED,
                       "sbk": opts.sbk, "seconds": elapsed, "tables": tables}, f, indent=1)
    if opts.strict:
        verdicts = [v for t in tables if "criteria" in t for v, _ in t["criteria"].values()]
        if any(v == "FAIL" for v in verdicts) or any("skipped" in t for t in tables):
            sys.exit(1)


if __name__ == "__main__":
    main()
