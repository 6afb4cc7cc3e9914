#!/usr/bin/python3
"""Tables of the multinomial benchmark and scikit-learn's classifiers on them.

Writes, for each table, <out>/<name>_train.csv and <name>_test.csv (features
standardised with the training part's means and deviations, the class
0..K-1 last) from fixed splits (70 % training, a seeded permutation), then
fits scikit-learn's multinomial LogisticRegression and SVC(probability=True)
on the same splits and prints one line per method and table:
    <table> <method> <accuracy> <log-loss> <support vectors or -> <seconds>

Tables: iris, wine, digits (the CSVs that ship with scikit-learn) and
"mixture", 3000 samples of five overlapping Gaussian classes in four
dimensions (a seeded draw).

Usage: bench/multinomial_tables.py <out directory> [--splits N]

With --splits N, also N - 1 more splits of each table (seeds 8, 9, ...),
written as <name>.1_train.csv, <name>.1_test.csv, ...: one split of a
small table is a few test samples from another answer, and the spread over
several tells a real difference from that.
"""
import gzip
import os
import sys
import time

import numpy as np
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import log_loss
from sklearn.svm import SVC

DATA = "/usr/lib/python3/dist-packages/sklearn/datasets/data"


def read_csv(name):
    path = os.path.join(DATA, name)
    opener = gzip.open if name.endswith(".gz") else open
    with opener(path, "rt") as f:
        lines = f.read().strip().split("\n")
    if name.startswith("digits"):
        rows = np.array([[float(v) for v in l.split(",")] for l in lines])
    else:
        rows = np.array([[float(v) for v in l.split(",")] for l in lines[1:]])
    return rows[:, :-1], rows[:, -1].astype(int)


def mixture():
    rng = np.random.RandomState(20261221)
    centres = rng.normal(0.0, 1.6, size=(5, 4))
    y = rng.randint(0, 5, size=3000)
    x = centres[y] + rng.normal(0.0, 1.0, size=(3000, 4))
    return x, y


def tables():
    yield "iris", read_csv("iris.csv")
    yield "wine", read_csv("wine_data.csv")
    yield "digits", read_csv("digits.csv.gz")
    yield "mixture", mixture()


def splits(count):
    for name, data in tables():
        yield name, data, 7
        for i in range(1, count):
            yield "%s.%d" % (name, i), data, 7 + i


def main():
    args = sys.argv[1:]
    count = 1
    if "--splits" in args:
        at = args.index("--splits")
        count = int(args[at + 1])
        del args[at:at + 2]
    out = args[0]
    os.makedirs(out, exist_ok=True)
    for name, (x, y), seed in splits(count):
        rng = np.random.RandomState(seed)
        order = rng.permutation(len(y))
        cut = int(round(0.7 * len(y)))
        train, test = order[:cut], order[cut:]
        mean = x[train].mean(axis=0)
        sd = x[train].std(axis=0)
        sd[sd == 0.0] = 1.0
        z = (x - mean) / sd
        for part, rows in (("train", train), ("test", test)):
            with open(os.path.join(out, "%s_%s.csv" % (name, part)), "w") as f:
                for i in rows:
                    f.write(",".join(repr(float(v)) for v in z[i]) + ",%d\n" % y[i])
        classes = np.arange(y.max() + 1)
        for method, model in (("logistic", LogisticRegression(max_iter=5000)),
                              ("svc", SVC(probability=True, random_state=0))):
            start = time.perf_counter()
            model.fit(z[train], y[train])
            seconds = time.perf_counter() - start
            p = model.predict_proba(z[test])
            accuracy = float(np.mean(classes[np.argmax(p, axis=1)] == y[test]))
            loss = log_loss(y[test], p, labels=classes)
            vectors = str(len(model.support_)) if method == "svc" else "-"
            print("%s %s %.4f %.4f %s %.3f" % (name, method, accuracy, loss, vectors, seconds), flush=True)


if __name__ == "__main__":
    main()
