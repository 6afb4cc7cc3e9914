"""RVC on dask data: the 20-feature two-class set on a local cluster of
worker processes.

    /usr/bin/python3 bench/dask_classes.py --rows 100000 [--workers 4] [--threads 2] [--compare]

One run per invocation (the peak memories are those of this run): the
training rows are made on the workers, partition by partition from fixed
seeds (twenty normal features, class 1 where x1 + x2 x3 + sin(2 x4) +
N(0, 1/4) > 0, the rule of bench_gendata's two-class set); RVC(width 6,
2000 candidates or --candidates) fits them on the cluster, each round of its
Laplace approximation a pass of tasks over the blocks; the line gives the
wall time of the fit, the peak resident memory of the client and of each
worker (getrusage, the whole life of the process), the relevance vectors
and the error rate on 10000 fresh samples. With --compare the same rows are
fitted again in this process from a NumPy array (with a memory budget below
its kernel block, so that it trains on the sums too) and the two fits
compared by bits. The package must be importable (PYTHONPATH=build/python).
"""

import argparse
import os
import resource
import time

import numpy as np

PARTITION = 30000  # rows per partition of the generated data (no multiple of 4096)


def wide_block(seed, rows):
    r = np.random.RandomState(seed)
    X = r.normal(size=(rows, 20))
    y = (X[:, 0] + X[:, 1] * X[:, 2] + np.sin(2 * X[:, 3]) + 0.5 * r.normal(size=rows) > 0).astype(np.float64)
    return np.column_stack([X, y])


def training_data(rows):
    """X and y as dask arrays whose partitions are made on the workers."""
    import dask
    import dask.array as da

    parts = []
    for i, start in enumerate(range(0, rows, PARTITION)):
        n = min(PARTITION, rows - start)
        parts.append(da.from_delayed(dask.delayed(wide_block, pure=True)(2000 + i, n), shape=(n, 21),
                                     dtype=np.float64))
    both = da.concatenate(parts)
    return both[:, :20], both[:, 20]


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def run(args):
    os.environ["SBK_THREADS"] = str(args.threads)  # inherited by the worker processes
    import distributed
    import sbk

    test = wide_block(7, 10000)
    params = dict(width=args.width, random_state=0, candidates=args.candidates)
    with distributed.LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        X, y = training_data(args.rows)
        start = time.perf_counter()
        fitted = sbk.RVC(**params).fit(X, y)
        seconds = time.perf_counter() - start
        workers = sorted(client.run(peak_mb).values())
        client_mb = peak_mb()
        error = float(np.mean(fitted.predict(test[:, :20]) != test[:, 20]))
        line = (f"N = {args.rows:>8}  K = {fitted.n_candidates_}  {args.workers} workers x {args.threads} threads  "
                f"fit {seconds:8.1f} s  client {client_mb:7.0f} MB  workers "
                + " ".join(f"{m:.0f}" for m in workers) + f" MB  relevance {np.asarray(fitted.coef_).size}  "
                f"iterations {fitted.n_iter_}  error {100 * error:.2f} %  load {os.getloadavg()[0]:.1f}")
        if args.compare:
            Xl, yl = (a.compute() for a in (X, y))
    if args.compare:
        start = time.perf_counter()
        # A budget below the kernel block (N x K values) that the sums fit:
        # the one-process fit trains on the same sums.
        K = fitted.n_candidates_
        local = sbk.RVC(memory=int(0.9 * args.rows * K * 8), **params).fit(Xl, yl)
        local_seconds = time.perf_counter() - start
        same = (np.asarray(local.coef_).tobytes() == np.asarray(fitted.coef_).tobytes() and
                np.asarray(local.intercept_).tobytes() == np.asarray(fitted.intercept_).tobytes())
        line += f"  one process {local_seconds:.1f} s: {'same bits' if same else 'DIFFERENT BITS'}"
    print(line, flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rows", type=int, default=100000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--threads", type=int, default=2, help="library threads of each worker")
    parser.add_argument("--width", type=float, default=6.0)
    parser.add_argument("--candidates", type=int, default=None, help="centres (default: the estimator's, 2000)")
    parser.add_argument("--compare", action="store_true", help="fit the same rows in this process too")
    run(parser.parse_args())


if __name__ == "__main__":
    main()
