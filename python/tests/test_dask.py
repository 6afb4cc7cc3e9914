"""The Dask example on a local cluster of two worker processes: the width
search under joblib's Dask backend and the blockwise batch prediction give
the same bits as one process, with tasks on both workers; a width whose
fits fail is left out by both runs alike, and the example's check counts
those failures as equal."""

import os
import subprocess
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")

# The example is imported as a module, here and in the workers it starts.
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples")
sys.path.insert(0, EXAMPLES)
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [EXAMPLES, os.environ.get("PYTHONPATH")]))
import dask_width_search as example  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


def test_width_search_and_batch_prediction_match_one_process(client):
    X, y = example.noisy_sinc(300, seed=1)
    with distributed.get_task_stream() as search_tasks:
        search = example.width_search(X, y, backend="dask")
    local = example.width_search(X, y)
    np.testing.assert_array_equal(search.cv_results_["mean_test_score"], local.cv_results_["mean_test_score"])
    assert search.best_params_ == local.best_params_
    assert 1.0 <= search.best_params_["width"] <= 4.0

    X_new = np.random.RandomState(2).uniform(-12.0, 12.0, size=(200000, 1))
    with distributed.get_task_stream() as predict_tasks:
        mean, std = example.batch_predict(search.best_estimator_, X_new, blocks=8)
    local_mean, local_std = local.best_estimator_.predict(X_new, return_std=True)
    np.testing.assert_array_equal(mean, local_mean)
    np.testing.assert_array_equal(std, local_std)

    for tasks in (search_tasks, predict_tasks):
        assert len({task["worker"] for task in tasks.data}) == 2


def test_failed_fits_are_equal_failures_in_both_runs(client):
    X, y = example.noisy_sinc(200, seed=1)
    widths = [-1.0, 2.0]  # the first fails on every fold
    search = example.width_search(X, y, widths=widths, backend="dask")
    local = example.width_search(X, y, widths=widths)
    assert example.failed_folds(search) == example.failed_folds(local) == {-1.0: [1, 2, 3, 4, 5]}
    assert search.failure_messages == local.failure_messages
    assert search.failure_messages == ["sbk._core.SBKError: the kernel width must be positive and finite, not -1"]
    assert search.best_params_ == {"width": 2.0}
    assert example.same_search(search, local)

    # A failure is equal to a failure only; a score to the same bits only.
    one = np.nextafter(1.0, 2.0)
    for a, b, same in [
        ([1.0, np.nan], [1.0, np.nan], True),
        ([1.0, np.nan], [np.nan, 1.0], False),
        ([np.nan], [1.0], False),
        ([0.0], [-0.0], False),
        ([1.0], [one], False),
        ([1.0, 2.0], [1.0], False),
    ]:
        assert example.same_bits(a, b) is same, (a, b)


def test_example_runs_as_a_script():
    run = subprocess.run([sys.executable, os.path.join(EXAMPLES, "dask_width_search.py"), "--rows", "20000",
                          "--blocks", "4"], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stderr
    assert "the same bits as one process: yes" in run.stdout
