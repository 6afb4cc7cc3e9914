"""RVR on dask data: Friedman #1 on a local cluster of worker processes.

    /usr/bin/python3 bench/dask_friedman.py --rows 100000 [--workers 4] [--threads 3] [--compare]
    /usr/bin/python3 bench/dask_friedman.py --curve 10000,100000,1000000

One run per invocation (the peak memories are those of this run): the
training rows are made on the workers, partition by partition from fixed
seeds (10 uniform features, y = 10 sin(pi x1 x2) + 20 (x3 - 1/2)^2 + 10 x4 +
5 x5 + N(0, 1)); RVR(width, standardize, 2000 candidates or --candidates) fits
them on the cluster; the table line gives the wall time of the fit, the
peak resident memory of the client and of each worker (from getrusage, the
whole life of the process), and the RMSE on 10000 fresh samples. With
--compare the same rows are fitted again in this process from a NumPy array
and the two fits compared by bits (coefficients, predictions). --curve runs
one invocation per size, each in a process of its own, and prints the
lines together. The package must be importable (PYTHONPATH=build/python).
"""

import argparse
import os
import resource
import subprocess
import sys
import time

import numpy as np

PARTITION = 50000  # rows per partition of the generated data (no multiple of 4096)


def friedman_block(seed, rows):
    r = np.random.RandomState(seed)
    X = r.uniform(size=(rows, 10))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return np.column_stack([X, y + r.normal(size=rows)])


def training_data(rows):
    """X and y as dask arrays whose partitions are made on the workers."""
    import dask
    import dask.array as da

    parts = []
    for i, start in enumerate(range(0, rows, PARTITION)):
        n = min(PARTITION, rows - start)
        parts.append(da.from_delayed(dask.delayed(friedman_block, pure=True)(1000 + i, n), shape=(n, 11),
                                     dtype=np.float64))
    both = da.concatenate(parts)
    return both[:, :10], both[:, 10]


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run(args):
    os.environ["SBK_THREADS"] = str(args.threads)  # inherited by the worker processes
    import distributed
    import sbk

    test = friedman_block(7, 10000)
    params = dict(width=args.width, standardize=True, random_state=0, candidates=args.candidates)
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        X, y = training_data(args.rows)
        start = time.perf_counter()
        fitted = sbk.RVR(**params).fit(X, y)
        seconds = time.perf_counter() - start
        workers = sorted(client.run(peak_mb).values())
        client_mb = peak_mb()
        rmse = float(np.sqrt(np.mean((fitted.predict(test[:, :10]) - test[:, 10]) ** 2)))
        line = (f"N = {args.rows:>8}  K = {fitted.n_candidates_}  {args.workers} workers x {args.threads} threads  "
                f"fit {seconds:8.1f} s  client {client_mb:7.0f} MB  workers "
                + " ".join(f"{m:.0f}" for m in workers) + f" MB  relevance {fitted.coef_.size}  iterations {fitted.n_iter_}"
                f"  RMSE {rmse:.4f}")
        if args.compare:
            Xl, yl = (a.compute() for a in (X, y))
    if args.compare:
        start = time.perf_counter()
        local = sbk.RVR(**params).fit(Xl, yl)
        local_seconds = time.perf_counter() - start
        same = (local.coef_.tobytes() == fitted.coef_.tobytes() and
                np.asarray(local.intercept_).tobytes() == np.asarray(fitted.intercept_).tobytes() and
                local.predict(test[:, :10]).tobytes() == fitted.predict(test[:, :10]).tobytes())
        line += f"  one process {local_seconds:.1f} s: {'same bits' if same else 'DIFFERENT BITS'}"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=3, help="library threads of each worker")
    parser.add_argument("--width", type=float, default=3.0)
    parser.add_argument("--candidates", type=int, default=None, help="centres (default: the estimator's, 2000)")
    parser.add_argument("--compare", action="store_true", help="fit the same rows in this process too")
    parser.add_argument("--curve", help="sizes, comma-separated: one run each")
    args = parser.parse_args()
    if args.curve:
        for rows in args.curve.split(","):
            command = [sys.executable, __file__, "--rows", rows, "--workers", str(args.workers),
                       "--threads", str(args.threads), "--width", str(args.width)]
            if args.candidates:
                command += ["--candidates", str(args.candidates)]
            subprocess.run(command + (["--compare"] if args.compare and int(rows) <= 100000 else []), check=True)
        return
    run(args)


if __name__ == "__main__":
    main()
