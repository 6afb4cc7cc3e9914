"""RVR.fit on dask data: the rows stay on the workers, the client trains on
the sums of their blocks. The fitted model is the same bits as the fit of
the same rows as a NumPy array in one process, on local clusters of 2 and 3
workers, with partitions that do not follow the blocks of 4096 rows, on 1
and on 7 threads; it is an ordinary RVR; bad dask input raises SBKError
naming the partition."""

import io
import pickle

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
dd = pytest.importorskip("dask.dataframe")

import dask  # noqa: E402
import pandas as pd  # noqa: E402

import sbk  # noqa: E402

# Several blocks of 4096 rows and a short last one.
N = 3 * 4096 + 517


def friedman(n, seed):
    r = np.random.RandomState(seed)
    X = r.uniform(size=(n, 5))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return X, y + r.normal(size=n)


PARAMS = dict(width=1.5, candidates=120, standardize=True, random_state=3)


@pytest.fixture(scope="module")
def data():
    X, y = friedman(N, 1)
    local = sbk.RVR(n_jobs=1, **PARAMS).fit(X, y)
    return X, y, local


def same_bits(a, b):
    for name in ("coef_", "intercept_", "alpha_", "relevance_indices_", "relevance_vectors_", "noise_precision_",
                 "log_marginal_likelihood_", "n_iter_"):
        x, y = np.asarray(getattr(a, name)), np.asarray(getattr(b, name))
        assert x.shape == y.shape and x.tobytes() == y.tobytes(), name


@pytest.mark.parametrize("workers, rows, n_jobs", [(2, 5000, 1), (3, 3001, 7)])
def test_cluster_fit_is_the_one_process_fit(data, workers, rows, n_jobs):
    X, y, local = data
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        Xd, yd = da.from_array(X, chunks=(rows, 5)), da.from_array(y, chunks=rows)
        with distributed.get_task_stream(client) as tasks:
            fitted = sbk.RVR(n_jobs=n_jobs, **PARAMS).fit(Xd, yd)
        same_bits(fitted, local)
        assert len({t["worker"] for t in tasks.data}) == workers, "every worker took part"
        # A dataframe and series partitioned otherwise.
        frame = dd.from_pandas(pd.DataFrame(X, columns=list("abcde")), npartitions=4)
        series = dd.from_pandas(pd.Series(y), npartitions=4)
        named = sbk.RVR(n_jobs=n_jobs, **PARAMS).fit(frame, series)
        same_bits(named, local)
        assert list(named.feature_names_in_) == list("abcde")
        # Blockwise prediction on the cluster, the mean of the local fit.
        new = da.from_array(friedman(9000, 2)[0], chunks=(2500, 5))
        blockwise = da.map_blocks(fitted.predict, new, drop_axis=1, dtype=np.float64).compute()
        assert blockwise.tobytes() == local.predict(new.compute()).tobytes()


def test_the_dask_fitted_model_is_an_ordinary_rvr(data, tmp_path):
    X, y, local = data
    Xd, yd = da.from_array(X, chunks=(4096, 5)), da.from_array(y, chunks=4096)
    with dask.config.set(scheduler="sync"):
        fitted = sbk.RVR(**PARAMS).fit(Xd, yd)
    same_bits(fitted, local)
    assert fitted.n_candidates_ == 120
    again = pickle.loads(pickle.dumps(fitted))
    assert again.predict(X[:100]).tobytes() == local.predict(X[:100]).tobytes()
    fitted.save(tmp_path / "model.sbk")
    loaded = sbk.load(tmp_path / "model.sbk")
    assert loaded.predict(X[:100]).tobytes() == local.predict(X[:100]).tobytes()
    # No training inputs are kept: the augmented variance comes from the
    # relevance vectors, as for a loaded predictor.
    mean, std = fitted.predict(X[:100], return_std=True)
    assert mean.tobytes() == local.predict(X[:100]).tobytes()
    assert np.all(np.isfinite(std)) and np.all(std > 0)
    np.testing.assert_array_equal(std, loaded.predict(X[:100], return_std=True)[1])
    assert fitted.score(X, y) > 0.9


def failing_partition():
    raise RuntimeError("the disk of partition 1 is gone")


def bad_inputs():
    X, y = friedman(3000, 4)
    Xd, yd = da.from_array(X, chunks=(1000, 5)), da.from_array(y, chunks=1000)
    with_nan = X.copy()
    with_nan[2100, 3] = np.nan
    target_nan = y.copy()
    target_nan[1500] = np.inf
    # A partition whose block has other rows than its chunk declares.
    ragged = da.concatenate([da.from_delayed(dask.delayed(lambda: X[:1000])(), shape=(1000, 5), dtype=float),
                             da.from_delayed(dask.delayed(lambda: X[1000:1900])(), shape=(1000, 5), dtype=float),
                             Xd[2000:]])
    failing = da.concatenate([Xd[:1000], da.from_delayed(dask.delayed(failing_partition)(), shape=(1000, 5),
                                                         dtype=float), Xd[2000:]])
    return [
        ("NaN feature", da.from_array(with_nan, chunks=(1000, 5)), yd, "partition 2 of X: feature 4 of row 2101"),
        ("infinite target", Xd, da.from_array(target_nan, chunks=1000), "partition 1 of y: the target of row 1501"),
        ("ragged partition", ragged, yd, "partition 1 of X (rows 1001 to 2000) has shape (900, 5)"),
        ("failing partition", failing, yd, "partition 1 of X (rows from 1001) failed"),
        ("rows of y", Xd, yd[:2500], "X has 3000 rows, but y has 2500"),
        ("one-dimensional X", Xd[:, 0], yd, "two-dimensional"),
        ("y of two columns", Xd, Xd[:, :2], "one-dimensional"),
    ]


@pytest.mark.parametrize("what, X, y, message", bad_inputs(), ids=[case[0] for case in bad_inputs()])
def test_bad_dask_input_names_the_partition(what, X, y, message):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        with pytest.raises(sbk.SBKError, match=message.replace("(", r"\(").replace(")", r"\)")):
            sbk.RVR(width=1.0, candidates=50).fit(X, y)


@pytest.mark.parametrize("estimator, message", [
    (sbk.RVR(width="auto"), "one given width"),
    (sbk.RVR(width=1.0, method="em"), "method 'fast' only"),
    (sbk.RVR(width=1.0, linear=True), "no linear terms"),
])
def test_what_a_dask_fit_does_not_do_yet_is_refused(estimator, message):
    X, y = friedman(2000, 5)
    Xd, yd = da.from_array(X, chunks=(1000, 5)), da.from_array((y > 14).astype(float), chunks=1000)
    with dask.config.set(scheduler="sync"), pytest.raises(sbk.SBKError, match=message):
        estimator.fit(Xd, yd)
    with pytest.raises(sbk.SBKError, match="sample weights"):
        sbk.RVR(width=1.0).fit(Xd, yd, sample_weight=np.ones(2000))
