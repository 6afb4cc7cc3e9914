"""RVPoisson: counts with a log link, exposures, its score, its checks, and
its predictor files shared with the sbk command; the task table as the
package sees it."""

import os
import pickle
import subprocess

import numpy as np
import pytest
from sklearn.metrics import d2_tweedie_score, mean_poisson_deviance

import sbk
from sbk import RVPoisson, RVR, SBKError, _core


def counts(rows, seed, exposed=False):
    """Counts of the rate exp(1 + sin x), x uniform in [-3, 3], times an
    exposure uniform in [0.5, 3.5] when exposed (else 1)."""
    rng = np.random.RandomState(seed)
    X = rng.uniform(-3.0, 3.0, size=(rows, 1))
    exposure = rng.uniform(0.5, 3.5, size=rows) if exposed else np.ones(rows)
    rate = np.exp(1.0 + np.sin(X[:, 0]))
    return X, rng.poisson(exposure * rate).astype(float), exposure, rate


def test_the_task_table_names_each_estimator():
    names = [row["name"] for row in _core.tasks]
    assert names == ["regression", "classification", "poisson"]
    for row in _core.tasks:
        assert getattr(_core.Task, row["name"]) == row["task"]
        estimator = getattr(sbk, row["estimator"])
        assert estimator._task == row["task"]
    assert [row["link"] for row in _core.tasks] == ["identity", "logit", "log"]
    assert [row["prediction"] for row in _core.tasks] == ["mean", "label", "rate"]
    assert [row["spread_option"] for row in _core.tasks] == ["--std", "--proba", "--std"]


@pytest.mark.parametrize("bad, message", [
    (-1.0, r"y\[3\] is -1\.0"),
    (2.5, r"y\[3\] is 2\.5"),
    (-0.5, r"y\[3\] is -0\.5"),
])
def test_counts_must_be_whole_numbers_from_zero(bad, message):
    X, y, _, _ = counts(20, 1)
    y[3] = bad
    with pytest.raises(ValueError, match="RVPoisson needs counts, whole numbers 0 or more; " + message):
        RVPoisson().fit(X, y)


def test_bad_exposures_and_settings_are_refused():
    X, y, exposure, _ = counts(20, 2, exposed=True)
    for bad, message in ((0.0, r"exposure\[4\] is 0\.0"), (-2.0, r"exposure\[4\] is -2\.0"),
                         (np.nan, r"exposure\[4\] is nan")):
        e = exposure.copy()
        e[4] = bad
        with pytest.raises(ValueError, match="exposure must be positive and finite; " + message):
            RVPoisson().fit(X, y, exposure=e)
    with pytest.raises(ValueError, match="one value per row"):
        RVPoisson().fit(X, y, exposure=exposure[:-1])
    with pytest.raises(SBKError, match="method em has no machine for the poisson task") as caught:
        RVPoisson(method="em").fit(X, y)
    assert caught.value.parameter == "method"
    with pytest.raises(SBKError, match="not learned for the poisson task") as caught:
        RVPoisson(width="ard").fit(X, y)
    assert caught.value.parameter == "width"
    assert "variance" not in RVPoisson().get_params()
    for bad in (2.0, "poisson", True):
        with pytest.raises(ValueError, match="dispersion must be 1 or 'estimate'"):
            RVPoisson(dispersion=bad).fit(X, y)


def test_an_estimated_dispersion_is_the_pearson_estimate_of_its_model(tmp_path):
    # Counts of twice their mean's spread and more: the rate times a
    # lognormal multiplier of mean 1.
    rng = np.random.RandomState(5)
    X = rng.uniform(-3.0, 3.0, size=(200, 1))
    mean = np.exp(1.0 + np.sin(X[:, 0]) + 0.6 * rng.normal(size=200) - 0.18)
    y = rng.poisson(mean).astype(float)
    plain = RVPoisson(width=1.0).fit(X, y)
    model = RVPoisson(width=1.0, dispersion="estimate").fit(X, y)
    # The spread read as signal by Poisson's evidence is left to the
    # dispersion: no more vectors, and a Pearson statistic over the samples
    # less the model's well-determined parameters (from its own posterior)
    # well above 1, that of the dispersion it was trained at.
    assert len(model.coef_) <= len(plain.coef_)
    inner = model._predictor.models[0]
    gamma = 1.0 - inner.alphas * np.diag(inner.covariance)
    mu = model.predict(X)
    assert np.sum((y - mu) ** 2 / mu) / (len(y) - gamma.sum()) > 1.5
    # dispersion_ is that statistic at the posterior mode exp(f), the
    # count's variance phi m plus the rate's (e^v - 1) m^2; save, load and
    # pickle keep it, a fit without the estimate has 1.
    f, v = model._predictor.predict_log_rate(X, None)
    mode = np.exp(f)
    assert model.dispersion_ == pytest.approx(np.sum((y - mode) ** 2 / mode) / (len(y) - gamma.sum()), rel=1e-9)
    assert plain.dispersion_ == 1.0
    mean, std = model.predict(X, return_std=True)
    np.testing.assert_allclose(std ** 2, model.dispersion_ * mean + np.expm1(v) * mean ** 2, rtol=1e-12)
    path = tmp_path / "spread.sbk"
    model.save(str(path))
    for back in (RVPoisson.load(str(path)), pickle.loads(pickle.dumps(model))):
        assert back.dispersion_ == model.dispersion_
        np.testing.assert_array_equal(back.predict(X, return_std=True)[1], std)


def test_rate_follows_the_truth_and_exposure_scales_it():
    X, y, exposure, rate = counts(300, 3, exposed=True)
    model = RVPoisson(width="auto").fit(X, y, exposure=exposure)
    assert len(model.coef_) < 30
    per_unit = model.predict(X)
    assert np.mean(np.abs(per_unit - rate) / rate) < 0.15
    np.testing.assert_allclose(model.predict(X, exposure=exposure), exposure * per_unit, rtol=1e-13)

    mean, std = model.predict(X, return_std=True)
    np.testing.assert_array_equal(mean, per_unit)
    assert np.all(std ** 2 > mean)  # the Poisson spread and the rate's own
    lower, upper = model.predict_interval(X, level=0.9)
    assert np.all((lower < per_unit) & (per_unit < upper))
    wide_lower, wide_upper = model.predict_interval(X, level=0.99)
    assert np.all((wide_lower < lower) & (upper < wide_upper))

    # score is D^2 of the Poisson deviance, as PoissonRegressor's.
    X_test, y_test, e_test, _ = counts(400, 4, exposed=True)
    mu = model.predict(X_test, exposure=e_test)
    assert model.score(X_test, y_test, exposure=e_test) == pytest.approx(d2_tweedie_score(y_test, mu, power=1),
                                                                         rel=1e-12)
    assert mean_poisson_deviance(y_test, mu) < mean_poisson_deviance(y_test, np.full_like(y_test, y_test.mean()))


def test_zero_weights_leave_rows_out_and_cv_scores_by_deviance():
    X, y, _, _ = counts(120, 5)
    weights = np.ones(120)
    weights[::4] = 0.0
    keep = weights > 0
    weighted = RVPoisson(width=1.0).fit(X, y, sample_weight=weights)
    subset = RVPoisson(width=1.0).fit(X[keep], y[keep])
    np.testing.assert_array_equal(weighted.predict(X), subset.predict(X))
    np.testing.assert_array_equal(weighted.relevance_indices_, np.flatnonzero(keep)[subset.relevance_indices_])

    searched = RVPoisson(width=[0.5, 1.0, 2.0], cv=3, random_state=1).fit(X, y)
    assert searched.width_ == searched.width_grid_[int(np.argmin(searched.width_scores_))]


def test_pickles_files_and_the_command_give_the_same_rates(tmp_path):
    X, y, exposure, _ = counts(150, 6, exposed=True)
    model = RVPoisson(width=1.0, standardize=True).fit(X, y, exposure=exposure)
    X_new = counts(50, 7)[0]
    expected = model.predict(X_new, return_std=True)

    again = pickle.loads(pickle.dumps(model))
    for left, right in zip(again.predict(X_new, return_std=True), expected):
        np.testing.assert_array_equal(left, right)
    model.save(tmp_path / "counts.sbk")
    loaded = sbk.load(tmp_path / "counts.sbk")
    assert isinstance(loaded, RVPoisson)
    for left, right in zip(loaded.predict(X_new, return_std=True), expected):
        np.testing.assert_array_equal(left, right)
    with pytest.raises(ValueError, match="holds a poisson predictor, not one for RVR"):
        RVR.load(tmp_path / "counts.sbk")

    command = os.environ.get("SBK_COMMAND", "")
    if not (command and os.access(command, os.X_OK)):
        pytest.skip("the sbk command is not built (SBK_COMMAND names it)")
    new = tmp_path / "new.csv"
    with open(new, "w") as out:
        out.write("x,e\n")
        for row, e in zip(X_new, np.linspace(0.5, 2.0, len(X_new))):
            out.write(f"{float(row[0])!r},{float(e)!r}\n")
    run = subprocess.run([command, "predict", tmp_path / "counts.sbk", new, "--std", "--exposure", "e"],
                         capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    lines = np.array([line.split("\t") for line in run.stdout.splitlines()], dtype=float)
    rate, std = model.predict(X_new, exposure=np.linspace(0.5, 2.0, len(X_new)), return_std=True)
    # The command takes the log of the exposure with the C library, NumPy
    # with its own: the last bit may differ.
    np.testing.assert_allclose(lines, np.column_stack([rate, std]), rtol=1e-14)
