"""Regression on data that stays on the Dask workers.

``RVR.fit`` hands a dask array or dask dataframe (partitioned by rows) to
``fit_rvr``. The rows never leave the workers in bulk: each worker scales its
rows and computes, per block of 4096 rows, the partial sums the trainer
needs over the chosen centres (the Gram matrix of the kernel columns, their
products with the targets, the targets' squares); the partials are added in
block order by a chain of small tasks, each starting from the running sum of
the blocks before it; the client runs the sequential choice of basis
functions on the reduced sums. The result is an ordinary fitted ``RVR``.

The fitted coefficients are the same bits as ``RVR.fit`` on the same rows as
a NumPy array: every sum over the rows is taken per block of 4096 rows in
block order in both, whatever the partitions, the workers and the threads.
The standard scaling is a running sum over the rows in order (a chain over
the blocks, as one process loops over them), and the centres are chosen by
the same seeding over the same pool of rows (every row up to 100000 rows,
else a seeded pool of rows fetched from the workers).

``RVC.fit`` hands dask data to ``fit_rvc``: two classes, or one-vs-rest
over more. The classes are found on the workers (each partition's labels,
checked there) and united on the client. Each model trains in rounds of its
Laplace approximation: a round is one pass of tasks over the blocks, each
forming the partial sums of the Gaussian surrogate at the current weights
(sent to the workers: C values), folded in block order on the workers;
only the C x C result comes to the client, which runs the sequential steps
on it and chooses the next weights. The same bits as ``RVC.fit`` on the
rows as a NumPy array when that trains on the sums (two classes or
one-vs-rest on chosen centres within the memory budget).

What it does not do (yet): width searches ("auto", a grid, "ard"),
sample weights, class weights, method "em" and the multinomial model
raise ``SBKError``; a
Dask-fitted predictor keeps no training inputs, so its augmented variance
is approximated from the relevance vectors (as for a predictor read from a
file), and its ``predict(return_std=True)`` differs from that of the
one-process fit, while the mean predictions are the same bits.
"""

import numbers

import numpy as np

from . import _core

ROWS = _core.row_block()


def is_dask_collection(X):
    """True for a dask array, dataframe or series (False without dask)."""
    try:
        import dask
    except ImportError:
        return False
    return dask.is_dask_collection(X)


def _error(message):
    return _core.SBKError(message)


def _as_array(X, what):
    """A dask array of X (a dask array, dataframe or series)."""
    import dask.array as da
    import dask.dataframe as dd

    if isinstance(X, (dd.DataFrame, dd.Series)):
        X = X.to_dask_array(lengths=True)
    elif not isinstance(X, da.Array):
        if is_dask_collection(X):
            raise _error(f"{what} must be a dask array, dataframe or series, got {type(X).__name__}")
        X = da.from_array(np.asarray(X), chunks=-1)
    if any(np.isnan(c) for c in X.chunks[0]):
        X = X.compute_chunk_sizes()
    return X


def _partition_rows(chunks):
    """The first row of each partition, and the rows in all."""
    starts = np.concatenate([[0], np.cumsum(chunks)]).astype(np.int64)
    return starts[:-1], int(starts[-1])


def _checked_features(block, dimension=None, block_info=None):
    """The block as C-contiguous float64, after the checks that name its
    partition: its shape is the one its chunk declares, its values are
    finite numbers."""
    where = block_info[0]
    index = where["chunk-location"][0]
    first = where["array-location"][0][0]
    expected = (where["array-location"][0][1] - first, dimension)
    try:
        rows = np.asarray(block, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise _error(f"partition {index} of X (rows {first + 1} to {first + expected[0]}) does not hold numbers: "
                     f"{error}") from None
    if rows.ndim != 2 or rows.shape != expected:
        raise _error(f"partition {index} of X (rows {first + 1} to {first + expected[0]}) has shape {rows.shape}, "
                     f"but the array declares {expected}: the partitions are ragged")
    bad = ~np.isfinite(rows)
    if bad.any():
        r, c = np.argwhere(bad)[0]
        raise _error(f"partition {index} of X: feature {c + 1} of row {first + r + 1} is {rows[r, c]!r}, "
                     f"not a finite number")
    return np.ascontiguousarray(rows)


def _checked_targets(block, block_info=None):
    where = block_info[0]
    index = where["chunk-location"][0]
    first, last = where["array-location"][0]
    try:
        values = np.asarray(block, dtype=np.float64)
    except (TypeError, ValueError) as error:
        raise _error(f"partition {index} of y (rows {first + 1} to {last}) does not hold numbers: {error}") from None
    if values.shape != (last - first,):
        raise _error(f"partition {index} of y (rows {first + 1} to {last}) has shape {values.shape}, but the "
                     f"array declares ({last - first},): the partitions are ragged")
    bad = ~np.isfinite(values)
    if bad.any():
        r = int(np.argmax(bad))
        raise _error(f"partition {index} of y: the target of row {first + r + 1} is {values[r]!r}, "
                     f"not a finite number")
    return np.ascontiguousarray(values)


def _checked_labels(block, block_info=None):
    """The block's labels as a one-dimensional array, after the checks that
    name its partition (its shape, labels that are numbers or words, no
    missing value)."""
    where = block_info[0]
    index = where["chunk-location"][0]
    first, last = where["array-location"][0]
    values = np.asarray(block)
    if values.shape != (last - first,):
        raise _error(f"partition {index} of y (rows {first + 1} to {last}) has shape {values.shape}, but the "
                     f"array declares ({last - first},): the partitions are ragged")
    if values.dtype.kind == "f":
        bad = ~np.isfinite(values)
        if bad.any():
            r = int(np.argmax(bad))
            raise _error(f"partition {index} of y: the label of row {first + r + 1} is {values[r]!r}, "
                         f"not a class")
    elif values.dtype.kind not in "iubUSO":
        raise _error(f"partition {index} of y (rows {first + 1} to {last}) holds {values.dtype} values, "
                     f"not class labels")
    elif values.dtype.kind == "O":
        for r, v in enumerate(values):
            if v is None or (isinstance(v, float) and not np.isfinite(v)):
                raise _error(f"partition {index} of y: the label of row {first + r + 1} is {v!r}, not a class")
    return values


def _partition_classes(block):
    return np.unique(block, return_counts=True)


def _client():
    try:
        from distributed import default_client
        return default_client()
    except (ImportError, ValueError):
        return None


def _persist_checked(X, y, labels=False):
    """X and y checked partition by partition and kept on the workers; a
    partition that fails raises SBKError naming it. labels: y holds class
    labels (any type), else numbers."""
    import dask

    D = X.shape[1]
    Xc = X.map_blocks(_checked_features, dimension=D, dtype=np.float64)
    yc = y.map_blocks(_checked_labels, dtype=y.dtype) if labels else y.map_blocks(_checked_targets, dtype=np.float64)
    client = _client()
    if client is None:
        try:
            return dask.persist(Xc, yc, scheduler="sync")
        except _core.SBKError:
            raise
        except Exception as error:
            raise _error(f"a partition of the training data failed: {error!r}") from error
    from distributed import futures_of, wait

    Xc, yc = client.persist([Xc, yc])
    wait([Xc, yc])
    for name, array in (("X", Xc), ("y", yc)):
        starts, _ = _partition_rows(array.chunks[0])
        keys = {f.key: f for f in futures_of(array)}
        for key in sorted(keys, key=lambda k: k[1]):
            future = keys[key]
            if future.status == "error":
                error = future.exception()
                if isinstance(error, _core.SBKError):
                    raise error
                i = key[1]
                raise _error(f"partition {i} of {name} (rows from {starts[i] + 1}) failed: {error!r}") from error
    return Xc, yc


def _scaling_sums(block, state):
    sums, first, constant = state
    sums, constant = _core.scaling_sums(block, sums, first, constant)
    return sums, first, constant


def _scaling_squares(block, mean, squares):
    return _core.scaling_squares(block, mean, squares)


def _standard_scaling(blocks, first, rows):
    """The standard scaling's mean and scale, as one process takes them: a
    running sum over the rows in order, carried from block to block."""
    import dask

    D = first.shape[0]
    state = (np.zeros(D), first, np.ones(D, dtype=bool))
    for block in blocks:
        state = dask.delayed(_scaling_sums, pure=True)(block, state)
    sums, _, constant = dask.compute(state)[0]
    mean = np.array([first[j] if constant[j] else sums[j] / float(rows) for j in range(D)])
    squares = np.zeros(D)
    for block in blocks:
        squares = dask.delayed(_scaling_squares, pure=True)(block, mean, squares)
    squares = dask.compute(squares)[0]
    scale = np.ones(D)
    for j in range(D):
        if constant[j]:
            continue
        sd = float(np.sqrt(squares[j] / float(rows)))
        if not np.isfinite(mean[j]) or not np.isfinite(sd) or not sd > 0.0:
            raise _error(f"feature {j + 1} cannot be standardized: its mean or spread is not a finite positive number")
        scale[j] = sd
    return mean, scale


def _scaled(block, mean, scale):
    return block if mean is None else (block - mean) / scale


def _target_sum(y):
    return _core.block_target_sum(y)


def _threads_scope(n_jobs):
    from .estimators import _threads
    return _threads(n_jobs)


def _block_statistics(block, y, centres, mean, scale, kernel, width, degree, bias, target_mean, n_jobs):
    with _threads_scope(n_jobs):
        return _core.block_statistics(_scaled(block, mean, scale), y, centres, kernel, width, degree, bias,
                                      target_mean)


def _zero(C):
    return (np.zeros((C, C)), np.zeros(C), np.zeros(C), np.zeros(5))


def _add(total, part):
    """total + part element by element: one step of the fold in block order."""
    return tuple(t + p for t, p in zip(total, part))


def _check_parameters(estimator, sample_weight):
    if sample_weight is not None:
        raise _error("sample weights are not taken by a fit on dask data yet: fit without them, or on a NumPy array")
    if estimator.method != "fast":
        raise _error("a fit on dask data trains by method 'fast' only")
    if not isinstance(estimator.width, numbers.Real) or isinstance(estimator.width, bool):
        raise _error("a fit on dask data takes one given width (a number): search the width on a sample of the rows "
                     f"that fits in memory first (got width={estimator.width!r})")
    if estimator.cv is not None:
        raise _error("a fit on dask data does not cross-validate: give cv=None and one width")
    if getattr(estimator, "linear", False):
        raise _error("a fit on dask data takes no linear terms yet: give linear=False, or fit a sample of the "
                     "rows in memory")


def _fit_here(cls, estimator, X, y, names):
    """The fit of cls on the rows fetched to the client (every sample a
    centre: the rows are few), a dataframe's column names kept."""
    import dask

    Xl, yl = dask.compute(X, y)
    if names is not None:
        import pandas as pd
        Xl = pd.DataFrame(Xl, columns=names)
    return cls.fit(estimator, Xl, yl)


def _centres(X, rows, K, seed, mean, scale):
    """The K centres (scaled as the models see them) and their row
    positions: the seeding over the pool's rows, fetched to the client."""
    pool = _core.centre_pool(rows, K, seed)
    pool_rows = np.ascontiguousarray(_scaled(X[pool.astype(np.int64)].compute(), mean, scale))
    chosen = _core.choose_centres_among(pool_rows, K, seed)
    return np.ascontiguousarray(pool_rows[chosen]), pool[chosen].astype(np.uint32)


def fit_rvr(estimator, X, y, sample_weight=None):
    """Fits the RVR on a dask array or dataframe X (rows by partitions) and
    y (a dask array or series partitioned like X, or an array in memory)."""
    import dask
    import dask.array as da

    X, y, names, rows, settings = _prepared(estimator, X, y, sample_weight, labels=False)

    K = _core.centre_count(settings.candidates, rows)
    if K >= rows:
        # Every sample a centre: the kernel matrix is N x N, the rows few.
        from .estimators import RVR
        return _fit_here(RVR, estimator, X, y, names)

    # Blocks of the global layout: every sum over the rows is taken per
    # block of ROWS rows.
    Xb = X.rechunk({0: ROWS, 1: -1})
    yb = y.rechunk({0: ROWS})
    blocks = Xb.to_delayed().ravel().tolist()
    targets = yb.to_delayed().ravel().tolist()

    # Equal targets leave nothing to fit (as FitRegression says).
    first_target = float(y[0].compute())
    if bool(da.all(y == first_target).compute()):
        raise _error(f"every target is {first_target!r}: there is nothing to fit (the noise level of equal targets "
                     "cannot be estimated)")

    mean = scale = None
    if settings.standardize:
        mean, scale = _standard_scaling(blocks, np.asarray(X[0].compute(), dtype=np.float64), rows)

    centres, indices = _centres(X, rows, K, settings.seed, mean, scale)

    # The mean of the targets, from one sum per block added in block order.
    target_sum = 0.0
    for part in dask.compute(*[dask.delayed(_target_sum, pure=True)(t) for t in targets]):
        target_sum += part
    target_mean = target_sum / rows

    # The statistics: one partial per block, folded in block order by a
    # chain of small tasks.
    C = len(indices) + (1 if settings.bias else 0)
    centres_d = dask.delayed(centres)
    partial = dask.delayed(_block_statistics, pure=True)
    add = dask.delayed(_add, pure=True)
    total = dask.delayed(_zero, pure=True)(C)
    for block, t in zip(blocks, targets):
        total = add(total, partial(block, t, centres_d, mean, scale, settings.kernel, settings.width,
                                   settings.degree, settings.bias, target_mean, estimator.n_jobs))
    gram, cross, norms, scalars = dask.compute(total)[0]

    empty = np.zeros(0)
    with _threads_scope(estimator.n_jobs):
        predictor = _core.fit_regression_statistics(
            gram, cross, norms, scalars, False, indices, centres, settings,
            empty if mean is None else mean, empty if scale is None else scale)
    if names is not None:
        estimator.feature_names_in_ = np.array(names, dtype=object)
    elif hasattr(estimator, "feature_names_in_"):
        del estimator.feature_names_in_
    estimator._set_fitted(predictor)
    estimator._warn(predictor)
    return estimator


def _block_laplace_sums(block, y, positive, centres, mean, scale, kernel, width, degree, bias, w, prior_mean, n_jobs):
    targets = np.ascontiguousarray(np.asarray(y) == positive, dtype=np.float64)
    with _threads_scope(n_jobs):
        return _core.block_laplace_sums(_scaled(block, mean, scale), targets, centres, kernel, width, degree, bias, w,
                                        prior_mean)


def _laplace_zero(C):
    return (np.zeros((C, C)), np.zeros(C), np.zeros(C), np.zeros(5), 0.0)


def _add_laplace(total, part):
    """total + part element by element: one step of the fold in block order."""
    return tuple(t + p for t, p in zip(total, part))


def _prepared(estimator, X, y, sample_weight, labels):
    """The checks of the parameters and of X and y, X and y kept on the
    workers: (X, y, names, rows, settings)."""
    import dask.array as da

    _check_parameters(estimator, sample_weight)
    settings = estimator._fit_settings()
    names = None
    if hasattr(X, "columns"):
        names = [str(c) for c in X.columns] if all(isinstance(c, str) for c in X.columns) else None
    X = _as_array(X, "X")
    if X.ndim != 2:
        raise _error(f"X must be a two-dimensional array (samples x features), got {X.ndim} dimensions")
    if X.shape[1] == 0:
        raise _error("X has no features")
    if len(X.chunks[1]) > 1:
        X = X.rechunk({1: -1})
    if not is_dask_collection(y):
        y = np.asarray(y)
        if y.ndim == 2 and y.shape[1] == 1:
            y = y.ravel()
        y = da.from_array(y, chunks=(X.chunks[0],)) if y.ndim == 1 and y.shape[0] == X.shape[0] else da.from_array(y)
    y = _as_array(y, "y")
    if y.ndim == 2 and y.shape[1] == 1:
        y = y[:, 0]
    if y.ndim != 1:
        raise _error(f"y must be one-dimensional, got shape {y.shape}")
    rows = int(X.shape[0])
    if y.shape[0] != rows:
        raise _error(f"X has {rows} rows, but y has {y.shape[0]}")
    if rows < 2:
        raise _error(f"a fit needs at least 2 samples, got {rows}")
    if y.chunks[0] != X.chunks[0]:
        y = y.rechunk((X.chunks[0],))
    X, y = _persist_checked(X, y, labels=labels)
    return X, y, names, rows, settings


def fit_rvc(estimator, X, y, sample_weight=None):
    """Fits the RVC on a dask array or dataframe X (rows by partitions) and
    the labels y (a dask array or series partitioned like X, or an array in
    memory): two classes, or one-vs-rest."""
    import dask

    if estimator.class_weight is not None:
        raise _error("class weights are not taken by a fit on dask data yet: fit without them, or on a NumPy array")
    X, y, names, rows, settings = _prepared(estimator, X, y, sample_weight, labels=True)
    # The classes and their counts: each partition's, united on the client.
    parts = dask.compute(*[dask.delayed(_partition_classes, pure=True)(b) for b in y.to_delayed().ravel()])
    classes = np.unique(np.concatenate([p[0] for p in parts]))
    counts = np.zeros(classes.size, dtype=np.int64)
    for values, n in parts:
        counts[np.searchsorted(classes, values)] += n
    if classes.size < 2:
        raise _error(f"RVC needs samples of two or more classes, y has one class ({classes[0]!r})")
    if classes.size > 2 and estimator.multiclass != "ovr":
        raise _error("a fit on dask data trains one-vs-rest models of several classes only: give multiclass='ovr'")

    from .estimators import RVC, _class_type, _class_words
    K = _core.centre_count(settings.candidates, rows)
    if K >= rows:
        return _fit_here(RVC, estimator, X, y, names)

    Xb = X.rechunk({0: ROWS, 1: -1})
    yb = y.rechunk({0: ROWS})
    blocks = Xb.to_delayed().ravel().tolist()
    labels = yb.to_delayed().ravel().tolist()

    mean = scale = None
    if settings.standardize:
        mean, scale = _standard_scaling(blocks, np.asarray(X[0].compute(), dtype=np.float64), rows)

    centres, indices = _centres(X, rows, K, settings.seed, mean, scale)

    C = len(indices) + (1 if settings.bias else 0)
    centres_d = dask.delayed(centres)
    partial = dask.delayed(_block_laplace_sums, pure=True)
    add = dask.delayed(_add_laplace, pure=True)
    n_jobs = estimator.n_jobs

    def sums(k, w, prior_mean):
        # One round: a pass of tasks over the blocks at the weights w,
        # folded in block order on the workers.
        w = np.array(w, dtype=np.float64)
        w_d = dask.delayed(w)
        positive = classes[k]
        total = dask.delayed(_laplace_zero, pure=True)(C)
        for block, t in zip(blocks, labels):
            total = add(total, partial(block, t, positive, centres_d, mean, scale, settings.kernel, settings.width,
                                       settings.degree, settings.bias, w_d, prior_mean, n_jobs))
        gram, cross, norms, scalars, log_likelihood = dask.compute(total)[0]
        return gram, cross, norms, scalars, float(log_likelihood)

    class_type = _class_type(classes)
    empty = np.zeros(0)
    with _threads_scope(n_jobs):
        predictor = _core.fit_classification_sums(
            sums, rows, indices, centres, settings, empty if mean is None else mean,
            empty if scale is None else scale, _class_words(classes, class_type), [int(n) for n in counts])
    if class_type is not None:
        predictor.class_type = class_type
    if names is not None:
        estimator.feature_names_in_ = np.array(names, dtype=object)
    elif hasattr(estimator, "feature_names_in_"):
        del estimator.feature_names_in_
    estimator._set_fitted(predictor, classes)
    estimator._warn(predictor)
    return estimator
