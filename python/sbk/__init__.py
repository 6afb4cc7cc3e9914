"""Sparse Bayesian kernel learning: scikit-learn estimators over the SBK library.

    RVR   relevance vector regression (predict with return_std=True for the
          predictive standard deviation); fit also takes dask arrays and
          dataframes, whose rows stay on the workers (sbk.dask)
    RVC   relevance vector classification, two or more classes
    RVPoisson  relevance vector Poisson regression of counts (log link,
          optional exposure)
    load  an estimator from a predictor file (written by save or by the sbk
          command)
    read_table  the samples of a data file (text or NumPy) as arrays X, y

Every failure of the library is raised as SBKError, a subclass of ValueError;
a setting out of range names the library's field (SBKError.field) and, from
an estimator, the parameter to change (SBKError.parameter).
"""

from ._core import SBKError, __version__
from .estimators import RVC, RVPoisson, RVR, load
from .readers import read_table

__all__ = ["RVR", "RVC", "RVPoisson", "load", "read_table", "SBKError"]
