"""RVC.fit on dask data: two classes and one-vs-rest, each model in rounds
of its Laplace approximation, a round a pass of tasks over the blocks. The
fitted model is the same bits as the fit of the same rows as a NumPy array in
one process (which trains on the same sums), on local clusters of 2 and 3
workers, with partitions that do not follow the blocks of 4096 rows; it is
an ordinary RVC; bad labels raise SBKError naming the partition."""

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

# A budget that the sums fit but the kernel block does not: the one-process
# fit then trains on the sums too.
PARAMS = dict(width=1.0, candidates=40, standardize=True, random_state=5, memory=3_500_000)


def classes(n, seed, labels):
    r = np.random.RandomState(seed)
    X = r.normal(size=(n, 3))
    score = np.sin(1.5 * X[:, 0]) + 0.7 * X[:, 1] + 0.4 * r.normal(size=n)
    if len(labels) == 2:
        return X, np.where(score > 0.0, labels[1], labels[0])
    edges = np.quantile(score, np.linspace(0, 1, len(labels) + 1)[1:-1])
    return X, np.asarray(labels)[np.searchsorted(edges, score)]


@pytest.fixture(scope="module")
def two():
    X, y = classes(N, 1, [0.0, 1.0])
    return X, y, sbk.RVC(n_jobs=1, **PARAMS).fit(X, y)


@pytest.fixture(scope="module")
def three():
    X, y = classes(N, 2, ["ash", "elm", "oak"])
    return X, y, sbk.RVC(n_jobs=1, **PARAMS).fit(X, y)


def same_bits(a, b):
    assert list(a.classes_) == list(b.classes_)
    for name in ("coef_", "intercept_", "alpha_", "relevance_indices_", "relevance_vectors_",
                 "log_marginal_likelihood_", "n_iter_"):
        x, y = getattr(a, name), getattr(b, name)
        parts = zip(x, y) if isinstance(x, list) else [(x, y)]
        for p, q in parts:
            p, q = np.asarray(p), np.asarray(q)
            assert p.shape == q.shape and p.tobytes() == q.tobytes(), name


@pytest.mark.parametrize("workers, rows, n_jobs", [(2, 5000, 1), (3, 3001, 7)])
def test_cluster_fit_is_the_one_process_fit(two, three, workers, rows, n_jobs):
    with distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        for X, y, local in (two, three):
            Xd, yd = da.from_array(X, chunks=(rows, 3)), da.from_array(y, chunks=rows)
            with distributed.get_task_stream(client) as tasks:
                fitted = sbk.RVC(n_jobs=n_jobs, **PARAMS).fit(Xd, yd)
            same_bits(fitted, local)
            assert len({t["worker"] for t in tasks.data}) == workers, "every worker took part"
            new = da.from_array(classes(5000, 9, list(local.classes_))[0], chunks=(1500, 3))
            blockwise = da.map_blocks(fitted.predict_proba, new, chunks=(1500, len(local.classes_)),
                                      dtype=np.float64).compute()
            # (The dask fit keeps no training inputs: its augmented variance,
            # and so its probabilities, are those of a loaded predictor.)
            assert blockwise.tobytes() == fitted.predict_proba(new.compute()).tobytes()
        # A dataframe and series partitioned otherwise.
        X, y, local = three
        frame = dd.from_pandas(pd.DataFrame(X, columns=list("abc")), npartitions=4)
        named = sbk.RVC(n_jobs=n_jobs, **PARAMS).fit(frame, dd.from_pandas(pd.Series(y), npartitions=4))
        same_bits(named, local)
        assert list(named.feature_names_in_) == list("abc")


def test_the_dask_fitted_model_is_an_ordinary_rvc(two, tmp_path):
    X, y, local = two
    with dask.config.set(scheduler="sync"):
        fitted = sbk.RVC(**PARAMS).fit(da.from_array(X, chunks=(4096, 3)), da.from_array(y, chunks=4096))
    same_bits(fitted, local)
    again = pickle.loads(pickle.dumps(fitted))
    assert again.predict_proba(X[:100]).tobytes() == fitted.predict_proba(X[:100]).tobytes()
    fitted.save(tmp_path / "model.sbk")
    loaded = sbk.load(tmp_path / "model.sbk")
    assert loaded.predict_proba(X[:100]).tobytes() == fitted.predict_proba(X[:100]).tobytes()
    assert fitted.score(X, y) > 0.8


def failing_partition():
    raise RuntimeError("the disk of partition 1 is gone")


def bad_labels():
    X, y = classes(3000, 4, [0.0, 1.0])
    Xd, yd = da.from_array(X, chunks=(1000, 3)), da.from_array(y, chunks=1000)
    missing = y.copy()
    missing[1500] = np.nan
    ragged = da.concatenate([yd[:1000], da.from_delayed(dask.delayed(lambda: y[1000:1900])(), shape=(1000,),
                                                        dtype=float), yd[2000:]])
    failing = da.concatenate([yd[:1000], da.from_delayed(dask.delayed(failing_partition)(), shape=(1000,),
                                                         dtype=float), yd[2000:]])
    return [
        ("missing label", Xd, da.from_array(missing, chunks=1000), "partition 1 of y: the label of row 1501"),
        ("ragged partition", Xd, ragged, "partition 1 of y (rows 1001 to 2000) has shape (900,)"),
        ("failing partition", Xd, failing, "partition 1 of y (rows from 1001) failed"),
        ("one class across the partitions", Xd, da.zeros(3000, chunks=1000), "two or more classes"),
        ("rows of y", Xd, yd[:2500], "X has 3000 rows, but y has 2500"),
    ]


@pytest.mark.parametrize("what, X, y, message", bad_labels(), ids=[case[0] for case in bad_labels()])
def test_bad_dask_labels_name_the_partition(what, X, y, message):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        with pytest.raises(sbk.SBKError, match=message.replace("(", r"\(").replace(")", r"\)")):
            sbk.RVC(width=1.0, candidates=50).fit(X, y)


@pytest.mark.parametrize("estimator, message", [
    (sbk.RVC(width=1.0, multiclass="multinomial"), "one-vs-rest"),
    (sbk.RVC(width=1.0, class_weight="balanced"), "class weights"),
])
def test_what_a_dask_classification_does_not_do_yet_is_refused(estimator, message):
    X, y = classes(2000, 5, [0, 1, 2])
    Xd, yd = da.from_array(X, chunks=(1000, 3)), da.from_array(y, chunks=1000)
    with dask.config.set(scheduler="sync"), pytest.raises(sbk.SBKError, match=message):
        estimator.fit(Xd, yd)
