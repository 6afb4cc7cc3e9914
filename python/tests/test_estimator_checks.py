"""scikit-learn's own estimator checks on RVR and RVC, every one of them."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from sbk import RVC, RVR


@parametrize_with_checks([RVR(), RVC(), RVC(multiclass="multinomial")])
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)
