"""RVR and RVC beyond scikit-learn's generic checks: what they learn, the
uncertainty of RVR, several classes, pickles and predictor files (shared with
the sbk command), input layouts, the GIL, and errors as exceptions."""

import os
import pickle
import subprocess
import threading
import time
import warnings

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

import sbk
from sbk import RVC, RVR, SBKError, _core


def noisy_sinc(rows, seed, noise=0.1):
    rng = np.random.RandomState(seed)
    x = rng.uniform(-10.0, 10.0, size=(rows, 1))
    return x, np.sinc(x[:, 0] / np.pi) + noise * rng.standard_normal(rows)


def three_blobs(per_class, seed, labels=("east", "north", "west")):
    rng = np.random.RandomState(seed)
    centres = np.array([[2.0, 0.0], [0.0, 2.0], [-2.0, 0.0]])
    X = np.concatenate([c + 0.7 * rng.standard_normal((per_class, 2)) for c in centres])
    return X, np.repeat(np.array(labels), per_class)


def predictions(estimator, X):
    """Everything the estimator predicts for X, as a list of arrays."""
    if isinstance(estimator, RVR):
        return list(estimator.predict(X, return_std=True))
    return [estimator.predict(X), estimator.predict_proba(X)]


def assert_same_predictions(a, b, X):
    for left, right in zip(predictions(a, X), predictions(b, X)):
        np.testing.assert_array_equal(left, right)


@pytest.mark.parametrize("method", ["fast", "em"])
def test_regression_on_noisy_sinc(method):
    X, y = noisy_sinc(200, seed=0)
    model = RVR(width=3.0, method=method).fit(X, y)

    X_test, y_test = noisy_sinc(4000, seed=1)
    mean, std = model.predict(X_test, return_std=True)
    # The predictive distribution (noise included) holds a fresh target
    # within two standard deviations about 95 % of the time.
    covered = np.mean(np.abs(y_test - mean) <= 2.0 * std)
    assert 0.93 <= covered <= 0.975
    assert np.sqrt(np.mean((mean - np.sinc(X_test[:, 0] / np.pi)) ** 2)) < 0.05
    assert 50.0 < model.noise_precision_ < 200.0  # the noise variance 0.01
    np.testing.assert_array_equal(model.predict(X_test), mean)

    assert 1 <= len(model.coef_) <= 15
    np.testing.assert_array_equal(model.relevance_vectors_, X[model.relevance_indices_])
    assert len(model.alpha_) == len(model.coef_) + (model.intercept_ != 0.0)
    assert model.n_iter_ >= 1 and np.isfinite(model.log_marginal_likelihood_)
    assert model.width_ == 3.0 and model.n_features_in_ == 1


def test_width_search_by_evidence_and_by_cross_validation():
    X, y = noisy_sinc(150, seed=2)
    grid = [0.3, 1.0, 3.0, 10.0]
    # Evidence tries the widths from the widest down, cross-validation all
    # of them in the order given.
    for model, tried in ((RVR(width=grid), grid[::-1]), (RVR(width=grid, cv=3, random_state=4), grid)):
        model.fit(X, y)
        np.testing.assert_array_equal(model.width_grid_, tried[: len(model.width_grid_)])
        assert model.width_ == 3.0
        assert len(model.width_scores_) == len(model.width_grid_)
    # "auto" climbs the default grid from its median.
    auto = RVR(width="auto").fit(X, y)
    default = _core.default_width_grid(X)
    assert auto.width_grid_[0] == default[8]
    assert set(auto.width_grid_) <= set(default)
    assert auto.width_ in auto.width_grid_


@pytest.mark.parametrize(
    "make, data",
    [
        (lambda seed: RVR(width=[0.5, 2.0, 8.0], cv=4, random_state=seed), lambda: noisy_sinc(60, seed=5)),
        (lambda seed: RVC(width=[0.5, 2.0], cv=3, random_state=seed), lambda: three_blobs(15, seed=6)),
    ],
    ids=["RVR", "RVC"],
)
def test_random_state_deals_the_folds(make, data):
    X, y = data()
    scores = {seed: make(seed).fit(X, y).width_scores_ for seed in (0, 1, 2)}
    # Another seed deals other folds, so other validation losses; the same
    # seed, as an integer or as a RandomState, the same bits.
    assert not np.array_equal(scores[0], scores[1])
    assert not np.array_equal(scores[1], scores[2])
    np.testing.assert_array_equal(make(1).fit(X, y).width_scores_, scores[1])
    generator = [make(np.random.RandomState(9)).fit(X, y).width_scores_ for _ in range(2)]
    np.testing.assert_array_equal(generator[0], generator[1])


def test_warnings_on_degenerate_models():
    X, y = noisy_sinc(80, seed=3)
    # A kernel far narrower than the spacing of the samples: every sample
    # becomes a relevance vector.
    with pytest.warns(UserWarning, match="interpolates"):
        RVR(width=0.001).fit(X, y)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        RVR(width="auto").fit(X, y)


def test_three_classes():
    X, y = three_blobs(60, seed=0)
    model = RVC(width=1.0).fit(X, y)
    np.testing.assert_array_equal(model.classes_, ["east", "north", "west"])

    X_test, y_test = three_blobs(200, seed=1)
    proba = model.predict_proba(X_test)
    assert proba.shape == (600, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.predict(X_test), model.classes_[np.argmax(proba, axis=1)])
    assert model.score(X_test, y_test) > 0.9

    # One model per class against the rest.
    for name in ("relevance_vectors_", "relevance_indices_", "coef_", "alpha_"):
        assert len(getattr(model, name)) == 3
    for k in range(3):
        np.testing.assert_array_equal(model.relevance_vectors_[k], X[model.relevance_indices_[k]])
    for name in ("intercept_", "log_marginal_likelihood_", "n_iter_"):
        assert getattr(model, name).shape == (3,)


def test_three_classes_multinomial(tmp_path):
    X, y = three_blobs(60, seed=0)
    model = RVC(width=1.0, multiclass="multinomial").fit(X, y)
    X_test, y_test = three_blobs(200, seed=1)
    proba = model.predict_proba(X_test)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_array_equal(model.predict(X_test), model.classes_[np.argmax(proba, axis=1)])
    np.testing.assert_array_equal(model.decision_function(X_test), model.predict_log_proba(X_test))
    np.testing.assert_array_equal(model.predict_log_proba(X_test), np.log(proba))
    assert model.score(X_test, y_test) > 0.9

    # One softmax model: the vectors are shared, one weight column per class.
    vectors = model.relevance_vectors_
    np.testing.assert_array_equal(vectors, X[model.relevance_indices_])
    assert model.coef_.shape == (len(vectors), 3) and model.intercept_.shape == (3,)
    assert model.alpha_.shape == (len(vectors) + (1 if model._predictor.multinomial.bias else 0),)
    assert np.isscalar(model.log_marginal_likelihood_)

    # The command trains the same model, and Python reads it.
    data, new = tmp_path / "train.csv", tmp_path / "new.csv"
    write_csv(data, X, y)
    write_csv(new, X_test)
    run_command(sbk_command(), "train", data, tmp_path / "command.sbk", "--task", "classification", "--width", "1",
                "--multiclass", "multinomial", "--quiet")
    loaded = sbk.load(tmp_path / "command.sbk")
    assert loaded.multiclass == "multinomial"
    np.testing.assert_array_equal(loaded.predict_proba(X_test), proba)
    lines = run_command(sbk_command(), "predict", tmp_path / "command.sbk", new, "--proba")
    np.testing.assert_array_equal(np.array([line[1:] for line in lines], dtype=float), proba)


@pytest.mark.parametrize(
    "estimator, parameter",
    [
        (RVC(multiclass="softmax"), None),
        (RVC(multiclass="multinomial", method="em"), "method"),
        (RVC(multiclass="multinomial", width="ard"), "width"),
    ],
)
def test_multinomial_refusals(estimator, parameter):
    X, y = three_blobs(10, seed=2)
    with pytest.raises(ValueError, match="multi") as caught:
        estimator.fit(X, y)
    assert getattr(caught.value, "parameter", None) == parameter


FITTED = {
    "RVR standardized, width by evidence": lambda: RVR(width="auto", standardize=True).fit(
        np.column_stack([noisy_sinc(120, 3)[0], np.linspace(0, 1000, 120)]), noisy_sinc(120, 3)[1]),
    "RVC two classes, integer labels": lambda: RVC(width=1.0).fit(*three_blobs(40, 4, labels=(3, 7, 7))),
    "RVC three classes, labels with spaces": lambda: RVC(width=2.0, method="em").fit(
        *three_blobs(40, 5, labels=("class a", "class\tb", "c"))),
    "RVC three classes multinomial, standardized, width by evidence": lambda: RVC(
        width="auto", standardize=True, multiclass="multinomial").fit(*three_blobs(40, 6)),
}


# Labels that their text alone would merge or retype.
LABELS = {
    "texts of one number": ["1", "01"],
    "texts of one float": ["1.0", "1", "1e3", "1000.0"],
    "texts with spaces, percent signs, nothing": ["a b", "a_b", "%41", ""],
    "booleans": [False, True],
    "integers past 2**53": np.array([2**53, 2**53 + 1], dtype=np.int64),
    "unsigned integers at the top": np.array([2**64 - 2, 2**64 - 1], dtype=np.uint64),
    "floats": [-1.0, 2.0],
}


@pytest.mark.parametrize("labels", LABELS.values(), ids=LABELS.keys())
def test_labels_come_back_as_they_were(labels, tmp_path):
    labels = np.asarray(labels)
    X = np.random.RandomState(5).normal(size=(16 * len(labels), 2))
    X[:, 0] += 4.0 * np.repeat(np.arange(len(labels)), 16)
    y = np.repeat(labels, 16)
    model = RVC(width=1.0).fit(X, y)
    path = tmp_path / "model.sbk"
    model.save(path)
    loaded = RVC.load(path)
    assert loaded.classes_.dtype == model.classes_.dtype
    assert list(loaded.classes_) == list(np.unique(labels))
    np.testing.assert_array_equal(loaded.predict(X), model.predict(X))
    assert (model.predict(X) == y).mean() > 0.9


@pytest.mark.parametrize("make", FITTED.values(), ids=FITTED.keys())
def test_pickle_and_predictor_file_round_trips(make, tmp_path):
    model = make()
    X_new = np.random.RandomState(9).uniform(-11.0, 11.0, size=(300, model.n_features_in_))

    copy = pickle.loads(pickle.dumps(model))
    assert copy.get_params() == model.get_params()
    assert_same_predictions(copy, model, X_new)
    for name in [n for n in vars(model) if n.endswith("_")]:
        left, right = getattr(copy, name), getattr(model, name)
        for a, b in zip(left, right) if isinstance(left, list) else [(left, right)]:
            np.testing.assert_array_equal(a, b, err_msg=name)

    path = tmp_path / "model.sbk"
    model.save(path)
    for loaded in (type(model).load(path), sbk.load(str(path))):
        assert type(loaded) is type(model)
        assert loaded.width_ == model.width_ and loaded.standardize == model.standardize
        if isinstance(model, RVC):
            assert loaded.classes_.dtype == model.classes_.dtype
            np.testing.assert_array_equal(loaded.classes_, model.classes_)
            np.testing.assert_array_equal(loaded.predict_proba(X_new), model.predict_proba(X_new))
        else:
            assert_same_predictions(loaded, model, X_new)


def test_rvc_returns_towards_the_base_rate_away_from_the_samples():
    """One feature, about 70 % of the samples of class 1, the prior centred
    on the base rate's log odds: far from every
    relevance vector the log odds of the plain probabilities are intercept_
    (the base rate's log odds, with the bias when kept), the plain
    probability of class 1 is the base rate when the bias is pruned, the
    augmented one lies between 1/2 and the plain one, and the label is the
    majority class."""
    rng = np.random.RandomState(3)
    x = rng.uniform(-3.0, 3.0, size=(300, 1))
    y = np.where(rng.uniform(size=300) < 1.0 / (1.0 + np.exp(-(2.0 * x[:, 0] + 2.5))), "yes", "no")
    rate = np.mean(y == "yes")
    assert rate > 0.65
    far = np.array([[-60.0], [60.0]])
    for width in ("auto", 3.0):
        model = RVC(width=width, prior_mean="mean").fit(x, y)
        assert model.classes_.tolist() == ["no", "yes"]
        augmented = model.predict_proba(far)[:, 1]
        assert model.predict(far).tolist() == ["yes", "yes"]
        model.set_params(variance="plain")
        plain = model.predict_proba(far)[:, 1]
        assert np.all((augmented > 0.5) & (augmented <= plain))
        np.testing.assert_allclose(model.decision_function(far), model.intercept_, rtol=1e-12)
        if model.alpha_.size == model.coef_.size:  # no bias kept: the base rate alone
            np.testing.assert_allclose(model.intercept_, np.log(rate / (1.0 - rate)), rtol=1e-12)
            np.testing.assert_allclose(plain, rate, rtol=1e-12)


def test_data_frames_and_the_scores_of_rvc():
    """Column names of a DataFrame are kept and checked (scikit-learn
    refuses other names at prediction); decision_function
    and predict_log_proba agree with predict_proba and predict."""
    pd = pytest.importorskip("pandas")
    X, y = three_blobs(30, seed=8)
    frame = pd.DataFrame(X, columns=["east", "north"])
    for model in (RVC(width=1.5).fit(frame, y), RVR(width=1.5).fit(frame, X[:, 0] - X[:, 1])):
        np.testing.assert_array_equal(model.feature_names_in_, ["east", "north"])
        assert list(pickle.loads(pickle.dumps(model)).feature_names_in_) == ["east", "north"]
        with pytest.raises(ValueError, match="feature names"):
            model.predict(frame.rename(columns={"north": "up"}))
    assert not hasattr(RVC(width=1.5).fit(X, y), "feature_names_in_")


def test_feature_names_are_kept_in_the_predictor_file(tmp_path):
    """A DataFrame's column names are written to the predictor file, which
    gives them back on load; without names the file is as before."""
    pd = pytest.importorskip("pandas")
    X, y = three_blobs(20, seed=9)
    frame = pd.DataFrame(X, columns=["east", "north 100%"])
    for model in (RVC(width=1.5).fit(frame, y), RVR(width=1.5).fit(frame, X[:, 0])):
        model.save(tmp_path / "named.model")
        text = (tmp_path / "named.model").read_text()
        assert text.startswith("sbk-predictor 2\n")
        assert "\nfeature_names 2 east north%20100%25\nscaling " in text
        back = type(model).load(tmp_path / "named.model")
        assert list(back.feature_names_in_) == ["east", "north 100%"]
        assert_same_predictions(model, back, frame)
        with pytest.raises(ValueError, match="feature names"):
            back.predict(frame.rename(columns={"east": "west"}))
        # Refitted on an array, the names are gone from the file too.
        model.fit(X, y if isinstance(model, RVC) else X[:, 0]).save(tmp_path / "plain.model")
        assert "feature_names" not in (tmp_path / "plain.model").read_text()
        assert not hasattr(type(model).load(tmp_path / "plain.model"), "feature_names_in_")

    three = RVC(width=1.5).fit(X, y)
    two = RVC(width=1.5).fit(X, y == y[0])
    for model in (two, three):
        proba = model.predict_proba(X)
        np.testing.assert_array_equal(model.predict_log_proba(X), np.log(proba))
        scores = model.decision_function(X)
        if len(model.classes_) == 2:
            assert scores.shape == (len(X),)
            np.testing.assert_allclose(scores, np.log(proba[:, 1] / proba[:, 0]), rtol=1e-12)
            np.testing.assert_array_equal(model.predict(X), model.classes_[(scores > 0).astype(int)])
        else:
            np.testing.assert_array_equal(model.predict(X), model.classes_[np.argmax(scores, axis=1)])


def sbk_command():
    command = os.environ.get("SBK_COMMAND", "")
    if not (command and os.access(command, os.X_OK)):
        pytest.skip("the sbk command is not built (SBK_COMMAND names it)")
    return command


def test_the_package_and_the_command_have_one_version():
    out = subprocess.run([sbk_command(), "--version"], capture_output=True, text=True, check=True).stdout
    assert out == f"sbk {sbk.__version__}\n"


def write_csv(path, X, y=None):
    """A CSV file of the features (exact decimal forms) and, given y, the
    target last."""
    with open(path, "w") as out:
        for i, row in enumerate(X):
            fields = [repr(float(v)) for v in row] + ([] if y is None else [str(y[i])])
            out.write(",".join(fields) + "\n")


def run_command(command, *arguments):
    run = subprocess.run([command, *map(str, arguments)], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    return [line.split("\t") for line in run.stdout.splitlines()]


def test_sbk_command_reads_and_writes_the_same_models(tmp_path):
    command = sbk_command()
    data, new = tmp_path / "train.csv", tmp_path / "new.csv"

    # Python to the command: regression with scaling.
    X, y = noisy_sinc(150, seed=6)
    X_new = noisy_sinc(100, seed=7)[0]
    write_csv(new, X_new)
    RVR(width=3.0, standardize=True).fit(X, y).save(tmp_path / "python.sbk")
    mean, std = RVR.load(tmp_path / "python.sbk").predict(X_new, return_std=True)
    lines = run_command(command, "predict", tmp_path / "python.sbk", new, "--std", "--format", "csv")
    np.testing.assert_array_equal(np.array(lines, dtype=float), np.column_stack([mean, std]))

    # The command to Python: three classes.
    X, labels = three_blobs(40, seed=8)
    X_new = three_blobs(30, seed=9)[0]
    write_csv(data, X, labels)
    write_csv(new, X_new)
    run_command(command, "train", data, tmp_path / "command.sbk", "--task", "classification", "--width", "1",
                "--quiet")
    model = sbk.load(tmp_path / "command.sbk")
    np.testing.assert_array_equal(model.classes_, ["east", "north", "west"])
    lines = run_command(command, "predict", tmp_path / "command.sbk", new, "--proba")
    np.testing.assert_array_equal([line[0] for line in lines], model.predict(X_new))
    np.testing.assert_array_equal(np.array([line[1:] for line in lines], dtype=float), model.predict_proba(X_new))
    # and the same fit in Python gives the same bits
    np.testing.assert_array_equal(RVC(width=1.0).fit(X, labels).predict_proba(X_new), model.predict_proba(X_new))


def test_array_layouts_give_the_same_bits(monkeypatch):
    X, y = noisy_sinc(100, seed=10)
    X = np.column_stack([X[:, 0], X[:, 0] ** 2])
    reference = RVR(width=3.0).fit(X, y)
    expected = reference.predict(X, return_std=True)

    wide = np.zeros((100, 4))
    wide[:, ::2] = X
    layouts = {"Fortran order": np.asfortranarray(X), "strided view": wide[:, ::2], "lists": X.tolist()}
    for name, variant in layouts.items():
        model = RVR(width=3.0).fit(variant, list(y))
        np.testing.assert_array_equal(model.coef_, reference.coef_, err_msg=name)
        for got, want in zip(model.predict(variant, return_std=True), expected):
            np.testing.assert_array_equal(got, want, err_msg=name)

    # A C-contiguous float64 array reaches the library as it is.
    seen = []
    fit = _core.fit_regression
    monkeypatch.setattr(_core, "fit_regression", lambda X_, y_, s, *w: seen.append(X_) or fit(X_, y_, s, *w))
    RVR(width=3.0).fit(X, y)
    assert seen[0] is X


def test_thread_counts_give_the_same_bits():
    X, y = noisy_sinc(300, seed=4)
    Xc, yc = three_blobs(60, seed=5)
    before = _core.thread_count()
    for make, data in ((lambda n: RVR(width=2.0, n_jobs=n), (X, y)), (lambda n: RVC(width=1.5, n_jobs=n), (Xc, yc))):
        one = make(1).fit(*data)
        for n_jobs in (2, 7, -1):
            assert_same_predictions(one, make(n_jobs).fit(*data), data[0])
    # A call's count is its own: the library's setting is left as it was.
    assert _core.thread_count() == before
    with pytest.raises(ValueError, match="n_jobs"):
        RVR(n_jobs=0).fit(X, y)


def _workers_default():
    from sbk import estimators
    return estimators._default_threads()


def test_n_jobs_none_leaves_the_cores_to_joblib_workers(monkeypatch):
    """n_jobs=None takes the share of the cores that joblib leaves a worker
    (its processes: OMP_NUM_THREADS; its threads: one), and the library's
    setting elsewhere or when SBK_THREADS is set."""
    joblib = pytest.importorskip("joblib")
    from sbk import estimators
    monkeypatch.delenv("SBK_THREADS", raising=False)
    monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
    assert estimators._default_threads() is None
    cores = joblib.cpu_count()
    processes = joblib.Parallel(n_jobs=2, backend="loky")(joblib.delayed(_workers_default)() for _ in range(2))
    assert processes == [max(cores // 2, 1)] * 2
    threads = joblib.Parallel(n_jobs=2, backend="threading")(joblib.delayed(_workers_default)() for _ in range(2))
    assert threads == [1, 1]
    monkeypatch.setenv("OMP_NUM_THREADS", "3")
    assert estimators._default_threads() == 3
    monkeypatch.setenv("SBK_THREADS", "5")
    assert estimators._default_threads() is None
    # The count a fit of n_jobs=None runs with.
    monkeypatch.delenv("SBK_THREADS")
    seen = []
    scope = _core.thread_count_scope
    monkeypatch.setattr(_core, "thread_count_scope", lambda n: seen.append(n) or scope(n))
    RVR(width=2.0).fit(*noisy_sinc(50, seed=3))
    assert seen and set(seen) == {3}


def test_concurrent_fits_keep_their_own_thread_counts():
    """Fits running at once in Python threads, each with its own n_jobs:
    each gives the bits of the same fit made alone, and the process-wide
    thread count is never changed, neither while they run nor after."""
    X, y = noisy_sinc(300, seed=6)
    Xc, yc = three_blobs(60, seed=7)
    makers = [(lambda n: RVR(width=2.0, n_jobs=n), (X, y)), (lambda n: RVC(width=1.5, n_jobs=n), (Xc, yc))]
    alone = [make(1).fit(*data) for make, data in makers]
    counts = (1, 2, 3, 7, -1, None)
    _core.set_thread_count(5)
    try:
        fitted, errors, seen = {}, [], set()
        start = threading.Barrier(2 * len(counts) * len(makers) + 1)

        def fit(key, make, data, n_jobs):
            try:
                start.wait()
                for _ in range(3):
                    fitted[key] = make(n_jobs).fit(*data)
            except BaseException as error:  # reported by the main thread
                errors.append(error)

        threads = [threading.Thread(target=fit, args=((m, n, r), make, data, n))
                   for m, (make, data) in enumerate(makers) for n in counts for r in range(2)]
        for thread in threads:
            thread.start()
        start.wait()
        while any(thread.is_alive() for thread in threads):
            seen.add(_core.thread_count())
            time.sleep(0.001)
        for thread in threads:
            thread.join()
        assert not errors, errors
        assert seen <= {5}
        assert _core.thread_count() == 5
        assert len(fitted) == len(threads)
        for (m, n, r), model in fitted.items():
            assert_same_predictions(alone[m], model, makers[m][1][0])
    finally:
        _core.set_thread_count(0)


def test_a_thread_count_scope_is_its_threads_alone():
    _core.set_thread_count(4)
    try:
        elsewhere = []
        with _core.thread_count_scope(2):
            assert _core.thread_count() == 2
            other = threading.Thread(target=lambda: elsewhere.append(_core.thread_count()))
            other.start()
            other.join()
            with _core.thread_count_scope(0):
                assert _core.thread_count() == 4
            assert _core.thread_count() == 2
        assert elsewhere == [4]
        assert _core.thread_count() == 4
        with pytest.raises(SBKError):
            _core.thread_count_scope(100000)
    finally:
        _core.set_thread_count(0)


def run_beside_a_thread(call):
    """How long call takes, and whether another Python thread ran well
    inside it (beyond the interpreter's first switch interval)."""
    # The counter keeps its first turn past the interpreter's first switch
    # interval, not every turn: a list of those grows by millions a second
    # while the call runs.
    first, stop = [], threading.Event()
    start = time.perf_counter()

    def count():
        while not stop.is_set():
            now = time.perf_counter()
            if not first and now > start + 0.05:
                first.append(now)

    counter = threading.Thread(target=count)
    counter.start()
    call()
    end = time.perf_counter()
    stop.set()
    counter.join()
    return end - start, bool(first) and first[0] < end - 0.01


def test_gil_released_while_training_and_predicting():
    # Each call is made long enough to tell: zero features add kernel work
    # to the fit without changing the model, rows add to the prediction.
    X, y = noisy_sinc(3000, seed=11)
    for extra in (0, 16, 64, 256):
        X_wide = np.hstack([X, np.zeros((3000, extra))])
        duration, fit_beside = run_beside_a_thread(lambda: RVR(width=3.0).fit(X_wide, y))
        if duration > 0.15:
            break
    model = RVR(width=3.0).fit(X, y)
    for rows in (20000, 200000, 2000000, 8000000):
        X_many = np.random.RandomState(12).uniform(-10.0, 10.0, size=(rows, 1))
        duration, predict_beside = run_beside_a_thread(lambda: model.predict(X_many, return_std=True))
        if duration > 0.15:
            break
    assert fit_beside and predict_beside


@pytest.fixture(scope="module")
def fitted_regression(tmp_path_factory):
    X, y = noisy_sinc(50, seed=13)
    model = RVR(width=3.0).fit(X, y)
    path = tmp_path_factory.mktemp("models") / "regression.sbk"
    model.save(path)
    return model, path


X4 = np.random.RandomState(14).standard_normal((20, 2))
Y4 = X4[:, 0] + 0.1 * np.random.RandomState(15).standard_normal(20)
X_NAN = X4.copy()
X_NAN[3, 1] = np.nan

BAD_INPUT = {
    "NaN in X": (lambda m, p: RVR().fit(X_NAN, Y4), ValueError, "NaN"),
    "infinite target": (lambda m, p: RVR().fit(X4, np.where(Y4 > 1, np.inf, Y4)), ValueError, "infinity"),
    "NaN in X to predict": (lambda m, p: m.predict(np.full((2, 1), np.nan)), ValueError, "NaN"),
    "X of one dimension": (lambda m, p: RVR().fit(X4[:, 0], Y4), ValueError, "2D array"),
    "y of another length": (lambda m, p: RVR().fit(X4, Y4[:-1]), ValueError, "inconsistent numbers of samples"),
    "one sample": (lambda m, p: RVR().fit(X4[:1], Y4[:1]), ValueError, "1 sample"),
    "another feature count": (lambda m, p: m.predict(X4), ValueError, "X has 2 features, but RVR is expecting 1"),
    "one class": (lambda m, p: RVC().fit(X4, np.ones(20)), ValueError, "one class"),
    "continuous labels": (lambda m, p: RVC().fit(X4, Y4), ValueError, "Unknown label type"),
    "unknown kernel": (lambda m, p: RVR(kernel="sigmoid").fit(X4, Y4), SBKError, "sigmoid"),
    "width not positive": (lambda m, p: RVR(width=-1.0).fit(X4, Y4), SBKError, "width"),
    "degree on gauss": (lambda m, p: RVR(degree=3).fit(X4, Y4), SBKError, "degree"),
    "unknown method": (lambda m, p: RVR(method="newton").fit(X4, Y4), ValueError, "method"),
    "one fold": (lambda m, p: RVR(cv=1).fit(X4, Y4), ValueError, "cv"),
    "no candidates": (lambda m, p: RVR(candidates=0).fit(X4, Y4), ValueError, "candidates"),
    "candidates a word": (lambda m, p: RVR(candidates="some").fit(X4, Y4), ValueError, "candidates"),
    "memory too small": (lambda m, p: RVR(memory="100K").fit(X4, Y4), ValueError, "memory"),
    "memory a word": (lambda m, p: RVR(memory="lots").fit(X4, Y4), ValueError, "memory"),
    "width a word": (lambda m, p: RVR(width="wide").fit(X4, Y4), ValueError, "width"),
    "EM on equal targets": (lambda m, p: RVR(method="em").fit(X4, np.ones(20)), SBKError, ""),
    "not fitted": (lambda m, p: RVC().predict_proba(X4), NotFittedError, "not fitted"),
    "malformed predictor": (lambda m, p: _core.Predictor.from_string("sbk-predictor 3\n", "bad.sbk"),
                            SBKError, "bad.sbk:1"),
    "missing file": (lambda m, p: RVR.load(str(p) + ".missing"), FileNotFoundError, "missing"),
    "regression file for RVC": (lambda m, p: RVC.load(p), ValueError, "regression predictor"),
    "core: X of one dimension": (lambda m, p: _core.fit_regression(np.zeros(3), np.zeros(3), _core.FitSettings()),
                                 ValueError, "two-dimensional"),
    "core: label naming no class": (
        lambda m, p: _core.fit_classification(X4, np.arange(20) % 3, ["a", "b"], _core.FitSettings()),
        ValueError, "names no class"),
    "core: prediction of the other task": (lambda m, p: m._predictor.predict_classification(np.zeros((1, 1))),
                                           ValueError, "classification predictor"),
}


@pytest.mark.parametrize(
    "estimator, parameter",
    [
        (RVR(kernel="sigmoid"), "kernel"),
        (RVR(width=-1.0), "width"),
        (RVR(width=[1.0, -1.0]), "width"),
        (RVR(degree=3), "degree"),
        (RVR(kernel="poly", degree=2.5), "degree"),
        (RVR(linear=True, method="em"), "linear"),
    ],
)
def test_a_bad_setting_names_its_parameter(estimator, parameter):
    with pytest.raises(SBKError) as caught:
        estimator.fit(X4, Y4)
    assert caught.value.parameter == parameter


def test_errors_about_no_setting_name_no_field():
    with pytest.raises(SBKError) as caught:
        RVR(method="em").fit(X4, np.ones(20))
    assert caught.value.field == ""


@pytest.mark.parametrize("call, error, match", BAD_INPUT.values(), ids=BAD_INPUT.keys())
def test_bad_input_raises(fitted_regression, call, error, match):
    with pytest.raises(error, match=match):
        call(*fitted_regression)



def test_sample_weights_of_one_and_zero():
    """Weights of 1 fit as none, bit for bit; rows of weight 0 are as if
    left out (the relevance indices stay rows of the X given)."""
    X, y = noisy_sinc(120, seed=3)
    Xc, labels = three_blobs(40, seed=4)
    for estimator, data in ((RVR(width="auto", standardize=True), (X, y)), (RVC(width=0.8), (Xc, labels))):
        X_, y_ = data
        plain = estimator.__class__(**estimator.get_params()).fit(X_, y_)
        ones = estimator.__class__(**estimator.get_params()).fit(X_, y_, sample_weight=np.ones(len(y_)))
        assert_same_predictions(plain, ones, X_)
        weight = np.tile([0.0, 0.5, 1.0, 2.0], len(y_) // 4 + 1)[: len(y_)]
        kept = weight > 0
        zeros = estimator.__class__(**estimator.get_params()).fit(X_, y_, sample_weight=weight)
        left_out = estimator.__class__(**estimator.get_params()).fit(X_[kept], y_[kept], sample_weight=weight[kept])
        assert_same_predictions(zeros, left_out, X_)
        indices = zeros.relevance_indices_ if isinstance(zeros, RVR) else np.concatenate(zeros.relevance_indices_)
        assert np.all(weight[indices] > 0)


def test_class_weight_is_a_sample_weight_and_score_is_weighted():
    from sklearn.metrics import accuracy_score, r2_score
    from sklearn.utils.class_weight import compute_sample_weight

    X, labels = three_blobs(40, seed=5)
    labels = labels[10:]  # classes of 30, 40 and 40 rows
    X = X[10:]
    for class_weight in ("balanced", {"east": 3.0, "west": 0.5}):
        by_parameter = RVC(width=0.8, class_weight=class_weight).fit(X, labels)
        by_weight = RVC(width=0.8).fit(X, labels, sample_weight=compute_sample_weight(class_weight, labels))
        assert_same_predictions(by_parameter, by_weight, X)
    # The class weights multiply the sample weights.
    w = np.linspace(0.5, 2.0, len(labels))
    both = RVC(width=0.8, class_weight="balanced").fit(X, labels, sample_weight=w)
    product = RVC(width=0.8).fit(X, labels, sample_weight=w * compute_sample_weight("balanced", labels))
    assert_same_predictions(both, product, X)
    assert accuracy_score(labels, both.predict(X), sample_weight=w) == both.score(X, labels, sample_weight=w)
    with pytest.raises(ValueError, match="class_weight"):
        RVC(class_weight="even").fit(X, labels)

    Xr, y = noisy_sinc(80, seed=6)
    model = RVR(width=3.0).fit(Xr, y, sample_weight=np.linspace(1.0, 3.0, 80))
    v = np.linspace(3.0, 0.0, 80)
    assert model.score(Xr, y, sample_weight=v) == r2_score(y, model.predict(Xr), sample_weight=v)


@pytest.mark.filterwarnings("ignore:RVR. the model stopped at the iteration limit")
def test_sample_weights_refused():
    X, y = noisy_sinc(30, seed=7)
    with pytest.raises(SBKError, match="method em cannot weigh samples"):
        RVR(method="em").fit(X, y, sample_weight=np.full(30, 2.0))
    with pytest.raises(ValueError, match="(?i)negative"):
        RVR().fit(X, y, sample_weight=-np.ones(30))
    with pytest.raises(ValueError):
        RVR().fit(X, y, sample_weight=np.ones(29))
    with pytest.raises(SBKError, match="every sample weight is 0"):
        RVR().fit(X, y, sample_weight=np.zeros(30))
    # Weights of 1 are no weights to method em.
    assert_same_predictions(RVR(method="em", width=3.0).fit(X, y),
                            RVR(method="em", width=3.0).fit(X, y, sample_weight=np.ones(30)), X)

def test_feature_widths_and_the_two_variances():
    rng = np.random.RandomState(4)
    X = rng.uniform(-2, 2, (150, 3))
    y = np.sin(2 * X[:, 0]) + 0.1 * rng.randn(150)
    model = RVR(width="ard", standardize=True).fit(X, y)
    assert model.widths_.shape == (3,)
    assert model.widths_[1] > 2 * model.widths_[0] and model.widths_[2] > 2 * model.widths_[0]
    assert RVR(width="auto").fit(X, y).widths_ is None
    # The relevance vectors are training rows in the caller's units.
    np.testing.assert_allclose(model.relevance_vectors_, X[model.relevance_indices_], rtol=1e-12, atol=1e-12)
    # The widths survive pickling; so do the predictions, bit for bit.
    back = pickle.loads(pickle.dumps(model))
    np.testing.assert_array_equal(back.widths_, model.widths_)
    far = np.array([[0.0, 0.0, 0.0], [8.0, 0.0, 0.0]])
    mean, augmented = model.predict(far, return_std=True)
    np.testing.assert_array_equal(back.predict(far, return_std=True)[1], augmented)
    model.set_params(variance="plain")
    _, plain = model.predict(far, return_std=True)
    assert np.all(augmented >= plain)
    assert augmented[1] > 3 * plain[1]
    with pytest.raises(ValueError, match="variance"):
        model.set_params(variance="wide").predict(far)
    with pytest.raises(ValueError, match="ard"):
        RVR(width="wide").fit(X, y)


def test_feature_widths_refuse_models_that_interpolate():
    """On this split of diabetes the per-feature search with linear terms
    walks one width towards 0, where a model interpolates its samples and
    its evidence grows without bound: the search refuses such models (more
    than half the samples kept, or the noise at its floor) as the search of
    one width does."""
    datasets = pytest.importorskip("sklearn.datasets")
    X, y = datasets.load_diabetes(return_X_y=True)
    perm = np.random.RandomState(0).permutation(len(y))
    train = np.sort(perm[: int(round(2 * len(y) / 3))])
    X, y = X[train], y[train]
    model = RVR(width="ard", linear=True, standardize=True).fit(X, y)
    assert len(model.relevance_indices_) <= len(y) // 2
    assert 1.0 / np.sqrt(model.noise_precision_) > 1.001e-3 * np.std(y)


def test_candidates_and_memory():
    """A subset of candidates: the relevance vectors among the samples, the
    same model for a random_state whatever the memory, another for another
    seed, about the accuracy of every sample as a candidate; "all" is the
    default's model on a small set."""
    X, y = noisy_sinc(600, 5)
    Xt, yt = noisy_sinc(300, 6, noise=0.0)
    full = RVR(width=1.5).fit(X, y)
    assert full.n_candidates_ == 600
    assert_same_predictions(RVR(width=1.5, candidates="all").fit(X, y), full, Xt)
    sub = RVR(width=1.5, candidates=120, random_state=3).fit(X, y)
    assert sub.n_candidates_ == 120
    assert_same_predictions(RVR(width=1.5, candidates=120, random_state=3, memory="1M").fit(X, y), sub, Xt)
    other = RVR(width=1.5, candidates=120, random_state=4).fit(X, y)
    assert not np.array_equal(other.predict(Xt), sub.predict(Xt))
    rmse = lambda e: float(np.sqrt(np.mean((e.predict(Xt) - yt) ** 2)))
    assert rmse(sub) < 1.1 * rmse(full) + 0.01
    classes = RVC(width=1.0, candidates=40).fit(*three_blobs(50, 2))
    assert classes.n_candidates_ == 40


def test_linear_terms_extrapolate_and_survive_the_file(tmp_path):
    """A target linear in one of three features (on its own scale): every
    estimator keeps that feature's term, linear_coef_ holds its slope in the
    units of X (0 for the others), RVR extrapolates the line far outside the
    data, and clone, pickles and predictor files keep the parameter and the
    terms."""
    from sklearn.base import clone

    rng = np.random.RandomState(3)
    X = rng.uniform(-1.0, 1.0, size=(150, 3)) * [1.0, 4.0, 1.0] + [0.0, 10.0, 0.0]
    line = 1.5 - 0.8 * X[:, 1]
    rvr = RVR(linear=True, standardize=True, width="auto").fit(X, line + 0.01 * rng.standard_normal(150))
    assert clone(rvr).get_params()["linear"] is True
    np.testing.assert_allclose(rvr.linear_coef_, [0.0, -0.8, 0.0], atol=1e-3)
    far = np.array([[0.0, 500.0, 0.0], [0.5, -300.0, -0.5]])
    np.testing.assert_allclose(rvr.predict(far), 1.5 - 0.8 * far[:, 1], rtol=1e-3)
    assert not RVR(width=1.0, standardize=True).fit(X, line).linear_coef_.any()
    rvr.save(tmp_path / "rvr.sbk")
    for back in (sbk.load(tmp_path / "rvr.sbk"), pickle.loads(pickle.dumps(rvr))):
        assert back.get_params()["linear"] is True
        np.testing.assert_array_equal(back.linear_coef_, rvr.linear_coef_)
        assert_same_predictions(rvr, back, far)

    labels = np.where(line > np.median(line), "high", "low")
    rvc = RVC(linear=True, standardize=True).fit(X, labels)
    assert rvc.linear_coef_.shape == (3,)
    assert rvc.linear_coef_[1] > 0  # the log-odds of "low" rise with x2
    three = np.digitize(line, np.quantile(line, [1 / 3, 2 / 3]))
    assert RVC(linear=True, standardize=True).fit(X, three).linear_coef_.shape == (3, 3)
    counts = rng.poisson(np.exp(0.2 * X[:, 1] - 1.0))
    poisson = sbk.RVPoisson(linear=True, width=5.0).fit(X, counts)
    assert poisson.linear_coef_[1] > 0
