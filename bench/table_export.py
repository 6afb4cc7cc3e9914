#!/usr/bin/python3
"""Writes two real tables as benchmark sample files for the sequential
trainer's two-class rows (targets 0 and 1), each split once by a seeded
permutation, the features standardized with the training part's mean and
standard deviation:

  digits_<c>_train.txt / _test.txt   scikit-learn's digits (1797 x 64), class
                                     c (default 9) against the rest, two
                                     thirds to train
  spam_train.txt / spam_test.txt     kernlab's spam (4601 x 57, exported by
                                     Rscript), 3000 rows to train

    /usr/bin/python3 bench/table_export.py DIR [CLASS]

Needs python3-sklearn; spam needs r-base-core and r-cran-kernlab and is left
out (with a line on standard error) without them.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np


def write(path, X, y):
    with open(path, "w") as f:
        for row, target in zip(X, y):
            f.write(f"{int(target)} {X.shape[1]} " + " ".join(f"{v:.10g}" for v in row) + "\n")


def split(out, name, X, y, train_rows):
    order = np.random.RandomState(2026).permutation(len(y))
    tr, te = order[:train_rows], order[train_rows:]
    mean = X[tr].mean(axis=0)
    sd = X[tr].std(axis=0)
    sd[sd == 0] = 1.0
    Z = (X - mean) / sd
    write(os.path.join(out, f"{name}_train.txt"), Z[tr], y[tr])
    write(os.path.join(out, f"{name}_test.txt"), Z[te], y[te])


def main():
    out = sys.argv[1]
    cls = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    from sklearn.datasets import load_digits

    digits = load_digits()
    split(out, f"digits_{cls}", digits.data.astype(float), (digits.target == cls).astype(int),
          (2 * len(digits.target)) // 3)
    with tempfile.TemporaryDirectory() as tmp:
        csv = os.path.join(tmp, "spam.csv")
        try:
            subprocess.run(["Rscript", "-e", "library(kernlab); data(spam); "
                            f"write.csv(spam, '{csv}', row.names = FALSE)"],
                           check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            print("spam: Rscript with kernlab not available; left out", file=sys.stderr)
            return
        with open(csv) as f:
            f.readline()
            rows = [line.strip().split(",") for line in f if line.strip()]
        X = np.array([[float(v) for v in r[:-1]] for r in rows])
        y = np.array([1 if r[-1].strip('"') == "spam" else 0 for r in rows])
        split(out, "spam", X, y, 3000)


if __name__ == "__main__":
    main()
