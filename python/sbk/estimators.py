"""RVR, RVC and RVPoisson: scikit-learn estimators over the library's
training front end.

Each trains a sparse Bayesian kernel model (a relevance vector machine): a
weighted sum of kernels centred on training samples whose weights have
individual Gaussian priors, almost all of which are pruned by maximising the
marginal likelihood. The fitted predictor is the library's, so a model saved
here predicts the same bits in the sbk command, and back.
"""

import contextlib
import errno
import numbers
import os
import re
import threading
import urllib.parse
import warnings

import numpy as np
from sklearn.base import BaseEstimator, ClassifierMixin, RegressorMixin
from sklearn.utils import check_random_state
from sklearn.utils.multiclass import check_classification_targets
from sklearn.utils.class_weight import compute_sample_weight
from sklearn.utils.validation import _check_sample_weight, check_array, check_is_fitted, check_X_y

from . import _core

_METHODS = {"fast": _core.Method.fast, "em": _core.Method.em}

# The library's task table by task: name, target kind, link, the estimator
# class that fits it.
_TASKS = {row["task"]: row for row in _core.tasks}

# The estimators' parameter that sets each field of the library's fit
# settings, for the field a failed check names (SBKError.field).
_PARAMETER_OF_FIELD = {
    "kernel": "kernel",
    "degree": "degree",
    "width": "width",
    "widthGrid": "width",
    "featureWidths": "width",
    "folds": "cv",
    "method": "method",
    "maxIterations": "max_iter",
    "tolerance": "tol",
    "multiclass": "multiclass",
    "centredPrior": "prior_mean",
    "linear": "linear",
}


def _centred_prior(prior_mean):
    """Whether prior_mean ("zero" or "mean") centres the prior on the mean."""
    if not isinstance(prior_mean, str) or prior_mean not in ("zero", "mean"):
        raise ValueError(f"prior_mean must be 'zero' or 'mean', got {prior_mean!r}")
    return prior_mean == "mean"

_MULTICLASS = {"ovr": _core.Multiclass.ovr, "multinomial": _core.Multiclass.multinomial}

_PARAMETERS_DOC_TEMPLATE = """
    Parameters
    ----------
    kernel : str, default="gauss"
        One of <kernels>.
    width : float, "auto", "ard" or sequence of float, default=0.5
        The kernel width. "auto" chooses it from a logarithmic grid scaled
        to the data (the median distance between training samples times
        2^(k/2), k = -8 ... 6), a sequence is the grid to choose from. Each
        width is scored by its evidence (the log marginal likelihood less
        the Occam penalty of the fitted precisions): the default grid is
        climbed from its median while the score rises, a sequence is tried
        from its widest width down until the score has clearly fallen, and
        widths whose models interpolate their samples are given up; the
        best score averaged with its grid neighbours wins. With cv set,
        cross-validation chooses instead. "ard" starts from the "auto"
        width and learns one width per feature by the log marginal
        likelihood (gauss kernel, method "fast"); see widths_.
    degree : float, default=1
        The degree of poly and hpoly; other kernels take 1 only.
    bias : bool, default=True
        Offer a constant basis function (it may still be pruned).
    linear : bool, default=False
        Method "fast": offer one linear basis function x_d per feature
        beside the kernels (on the standardized features with standardize,
        whatever the widths), each kept or pruned by the evidence like the
        kernels: a trend along a feature no longer needs many cancelling
        kernels, and the model extrapolates along it. See linear_coef_.
        Not with method "em", multiclass="multinomial" or dask data.
    method : {"fast", "em"}, default="fast"
        "fast": sequential marginal-likelihood maximisation (Tipping and
        Faul, 2003); "em": the re-estimation loop of the sbkfit and sbklabel
        programs (slower, of order N^3 per iteration at the start).
    max_iter : int, default=None
        At most this many iterations; None: 10000 (fast) or 500 (em).
    tol : float, default=None
        Convergence threshold of the fast method on the gain in log marginal
        likelihood; None: the trainer's default (1e-5). Ignored by "em".
    standardize : bool, default=False
        Scale each feature to mean 0 and standard deviation 1 over the
        training set; prediction applies the same scaling.
    variance : {"augmented", "plain"}, default="augmented"
        The predictive variance of return_std and of the class
        probabilities: "augmented" adds the prior variance of what the
        relevance vectors cannot represent, so that it grows away from
        them; "plain" is the posterior of the kept weights only, which
        falls to the noise level away from the data.
    cv : int, default=None
        Choose the width by cv-fold cross-validation (smallest mean
        validation loss) instead of by marginal likelihood, from the grid
        given as width, or from the "auto" grid when width is "auto" or a
        single number.
    random_state : int, RandomState instance or None, default=None
        Shuffles the cross-validation folds and chooses the candidate
        samples. None means seed 0: every run gives the same folds, the
        same candidates and the same model.
    candidates : int, "all" or None, default=None
        Method "fast": centre the basis functions on this many samples,
        chosen by k-means++ seeding from the (standardized) features, while
        the likelihood spans every sample; "all" centres them on every
        sample. None: every sample up to 4000 samples, 2000 of them above.
        Memory and time grow as n_samples x candidates. See n_candidates_.
    memory : int, str or None, default=None
        The memory the kernel values may take (the n_samples x candidates
        block): bytes, or a size such as "2G" or "500M"; beyond it they are
        computed anew at each pass (slower, same model). None: a quarter of
        the machine's memory.
    n_jobs : int, default=None
        Threads for training and prediction: None keeps the library's
        setting (SBK_THREADS, else every hardware thread) except where
        scikit-learn's threaded estimators take fewer: OMP_NUM_THREADS
        when it is set and SBK_THREADS is not (joblib's worker processes
        get it, as the cores divided by the workers), one thread in a
        worker thread of joblib's threading backend. -1 every core,
        -k as joblib counts it (cores + 1 - k). The results are the same
        bits for any count. The count holds for that call, on its Python
        thread, alone: fits running at once in other threads, and the
        library's setting (sbk's thread_count), are left as they are.
"""
_PARAMETERS_DOC = _PARAMETERS_DOC_TEMPLATE.replace("<kernels>", ", ".join(_core.kernel_names))


@contextlib.contextmanager
def _threads(n_jobs):
    """Runs the library with the thread count n_jobs asks for."""
    if n_jobs is None:
        n_jobs = _default_threads()
    if n_jobs is None:
        yield
        return
    if isinstance(n_jobs, (bool, np.bool_)) or not isinstance(n_jobs, numbers.Integral) or n_jobs == 0:
        raise ValueError(f"n_jobs must be None or a non-zero integer, not {n_jobs!r}")
    count = int(n_jobs) if n_jobs > 0 else max(1, (os.cpu_count() or 1) + 1 + int(n_jobs))
    # For the library calls of this Python thread only, so that concurrent
    # fits with other counts, and the process-wide setting, are not touched.
    with _core.thread_count_scope(count):
        yield


def _default_threads():
    """The thread count of n_jobs=None, as scikit-learn's own threaded
    estimators choose it: inside a worker of joblib (GridSearchCV,
    cross_val_score with n_jobs), which already runs one fit per core, the
    count joblib leaves each worker -- its processes get OMP_NUM_THREADS,
    its threads one thread each; elsewhere OMP_NUM_THREADS when it is set;
    else None, the library's setting (SBK_THREADS, else every hardware
    thread). SBK_THREADS, when set, wins over all of these."""
    if os.environ.get("SBK_THREADS"):
        return None
    omp = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if omp.isdigit() and int(omp) > 0:
        return int(omp)
    if threading.current_thread() is not threading.main_thread():
        try:
            from joblib.parallel import get_active_backend
            from joblib._parallel_backends import ThreadingBackend
        except ImportError:
            return None
        if isinstance(get_active_backend()[0], ThreadingBackend):
            return 1
    return None


def _seed(random_state):
    """The seed of the fold shuffle for a scikit-learn random_state."""
    if random_state is None:
        return 0
    if isinstance(random_state, numbers.Integral) and not isinstance(random_state, bool):
        if not 0 <= random_state < 2**64:
            raise ValueError(f"random_state must be a non-negative integer below 2**64, got {random_state}")
        return int(random_state)
    return int(check_random_state(random_state).randint(np.iinfo(np.int32).max))


def _memory_size(memory):
    """Bytes for the memory parameter: an integer, or a number with a unit
    K, M, G or T (powers of 1024, an optional B); at least 1 MiB."""
    value = None
    if isinstance(memory, numbers.Integral) and not isinstance(memory, bool):
        value = int(memory)
    elif isinstance(memory, str):
        text = memory.strip().upper()
        if text.endswith("B"):
            text = text[:-1]
        unit = 1
        if text and text[-1] in "KMGT":
            unit = 1024 ** ("KMGT".index(text[-1]) + 1)
            text = text[:-1]
        try:
            value = int(float(text) * unit)
        except ValueError:
            value = None
    if value is None or not 2**20 <= value < 2**64:
        raise ValueError(f"memory must be None or a size of 1M or more, such as '2G', '500M' or bytes, "
                         f"got {memory!r}")
    return value


def _class_type(classes):
    """What the labels are, for the predictor file to give them back as
    they were: "bool", "int", "float" or "str"; None for anything else
    (bytes, mixed objects), whose labels come back as inferred from their
    text."""
    kind = classes.dtype.kind
    if kind in "biuf":
        return {"b": "bool", "i": "int", "u": "int", "f": "float"}[kind]
    if kind == "U":
        return "str"
    if kind == "O":
        for type_name, test in (
            ("bool", lambda v: isinstance(v, (bool, np.bool_))),
            ("int", lambda v: isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))),
            ("float", lambda v: isinstance(v, (float, np.floating))),
            ("str", lambda v: isinstance(v, str)),
        ):
            if all(test(v) for v in classes):
                return type_name
    return None


# Bytes a label word cannot hold (and "%" itself), written as %XX.
_UNSAFE = re.compile(r"[\s\x00-\x1f\x7f%]")


def _class_words(classes, class_type):
    """Class names for the predictor file, one word each. Strings: their
    text, with white space, control characters and "%" written as %XX of
    their UTF-8 bytes, so that each comes back exactly; numbers and
    booleans: their shortest exact text. Without a type: str(label) with
    each run of white space and control characters replaced by "_"."""
    if class_type == "str":
        return [_quote(label) for label in classes]
    if class_type == "bool":
        return ["True" if label else "False" for label in classes]
    if class_type == "int":
        return [str(int(label)) for label in classes]
    if class_type == "float":
        return [repr(float(label)) for label in classes]
    words = [re.sub(r"[\s\x00-\x1f\x7f]+", "_", str(label)) or "_" for label in classes]
    if len(set(words)) != len(words):
        raise ValueError(f"the class labels {list(classes)!r} are not distinct once spaces are replaced by '_'")
    return words


def _quote(label):
    """A string label as one word: %XX for each UTF-8 byte of white space,
    control characters and "%"; the empty label as "%"."""
    if label == "":
        return "%"
    return _UNSAFE.sub(lambda m: "".join(f"%{b:02X}" for b in m.group().encode("utf-8")), label)


def _unquote(word):
    if word == "%":
        return ""
    return urllib.parse.unquote(word, errors="strict")


def _labels_from_words(words, class_type=""):
    """The class labels of a predictor file, of the type it records; for a
    file without one, integers when every name is one, else numbers when
    every name is one, else the names."""
    if class_type == "str":
        return np.array([_unquote(word) for word in words])
    if class_type == "bool":
        return np.array([word == "True" for word in words])
    if class_type == "int":
        return np.array([int(word) for word in words])
    if class_type == "float":
        return np.array([float(word) for word in words])
    for convert in (int, float):
        try:
            return np.array([convert(word) for word in words])
        except ValueError:
            pass
    return np.array(words)


def _checked(settings):
    """The fit settings, checked; an error says which of the estimator's
    parameters to change."""
    try:
        settings.check()
    except _core.SBKError as error:
        error.parameter = _PARAMETER_OF_FIELD.get(error.field, "")
        raise
    return settings


def _model_rows(vectors, predictor):
    """Rows as the models hold them (standardised, then divided by each
    feature's width over the shared width) back in the caller's units."""
    widths = predictor.feature_widths
    if len(widths):
        vectors = vectors * (np.asarray(widths) / predictor.width)
    mean, scale = predictor.feature_mean, predictor.feature_scale
    if mean.size:
        vectors = vectors * scale + mean
    return vectors


def _model_attributes(model, predictor, softmax=False, index=0):
    """The fitted attributes of model index of the predictor; of the
    softmax model (softmax True): its vectors shared by the classes, one
    column of weights and one bias weight per class (and no linear terms)."""
    return {
        "relevance_vectors_": _model_rows(model.vectors, predictor),
        "relevance_indices_": model.indices.astype(np.intp),
        "coef_": model.weights,
        # The decision function's constant: with a centred prior the bias
        # weight plus the prior mean.
        "intercept_": model.bias_weights if softmax else model.bias_weight + model.prior_mean,
        "linear_coef_": (np.zeros((model.classes, predictor.dimension)) if softmax
                         else predictor.linear_coefficients(index)),
        "alpha_": model.alphas,
        "log_marginal_likelihood_": model.log_marginal_likelihood,
        "n_iter_": model.iterations,
    }


class _SparseBayesKernel(BaseEstimator):
    """What RVR and RVC share: parameters, settings, fitted state, files."""

    _task = None

    def __init__(
        self,
        kernel="gauss",
        width=0.5,
        degree=1,
        bias=True,
        method="fast",
        max_iter=None,
        tol=None,
        standardize=False,
        cv=None,
        random_state=None,
        n_jobs=None,
        variance="augmented",
        candidates=None,
        memory=None,
        linear=False,
    ):
        self.kernel = kernel
        self.width = width
        self.degree = degree
        self.bias = bias
        self.linear = linear
        self.method = method
        self.max_iter = max_iter
        self.tol = tol
        self.standardize = standardize
        self.cv = cv
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.variance = variance
        self.candidates = candidates
        self.memory = memory

    def _variance_form(self):
        if self.variance not in ("augmented", "plain"):
            raise ValueError(f"variance must be 'augmented' or 'plain', got {self.variance!r}")
        return self.variance

    def _fit_settings(self):
        """The library's fit settings for the parameters; ValueError for a
        parameter out of range."""
        settings = _core.FitSettings()
        settings.task = self._task
        if not isinstance(self.kernel, str):
            raise ValueError(f"kernel must be a kernel name, got {self.kernel!r}")
        settings.kernel = self.kernel
        if not isinstance(self.degree, numbers.Real):
            raise ValueError(f"degree must be a number, got {self.degree!r}")
        settings.degree = float(self.degree)
        settings.bias = bool(self.bias)
        settings.linear = bool(self.linear)
        if self.method not in _METHODS:
            raise ValueError(f"method must be 'fast' or 'em', got {self.method!r}")
        settings.method = _METHODS[self.method]
        if self.max_iter is not None:
            if not isinstance(self.max_iter, numbers.Integral) or not 1 <= self.max_iter < 2**32:
                raise ValueError(f"max_iter must be None or a positive integer, got {self.max_iter!r}")
            settings.max_iterations = int(self.max_iter)
        if self.tol is not None:
            if not isinstance(self.tol, numbers.Real) or not self.tol > 0:
                raise ValueError(f"tol must be None or a positive number, got {self.tol!r}")
            settings.tolerance = float(self.tol)
        settings.standardize = bool(self.standardize)
        settings.seed = _seed(self.random_state)
        if self.candidates is not None:
            if self.candidates == "all":
                settings.candidates = 2**32 - 1
            elif (not isinstance(self.candidates, numbers.Integral) or isinstance(self.candidates, bool)
                  or not 1 <= self.candidates < 2**32):
                raise ValueError(f"candidates must be None, 'all' or a positive number of samples, "
                                 f"got {self.candidates!r}")
            else:
                settings.candidates = int(self.candidates)
        if self.memory is not None:
            settings.memory = _memory_size(self.memory)

        grid = None
        if isinstance(self.width, str):
            if self.width not in ("auto", "ard"):
                raise ValueError(
                    f"width must be a positive number, 'auto', 'ard' or a sequence of widths, got {self.width!r}")
            grid = []
            settings.feature_widths = self.width == "ard"
        elif isinstance(self.width, numbers.Real):
            settings.width = float(self.width)
        else:
            grid = np.asarray(self.width, dtype=np.float64).ravel().tolist()
            if not grid:
                raise ValueError("width must not be an empty sequence")
        if self.cv is not None:
            if not isinstance(self.cv, numbers.Integral) or isinstance(self.cv, bool) or not 2 <= self.cv < 2**32:
                raise ValueError(f"cv must be None or a number of folds of at least 2, got {self.cv!r}")
            settings.width_search = _core.WidthSearch.cross_validation
            settings.folds = int(self.cv)
            settings.width_grid = grid or []
        elif grid is not None:
            settings.width_search = _core.WidthSearch.evidence
            settings.width_grid = grid
        return _checked(settings)

    def _validated_X(self, X):
        """X checked for prediction: fitted, finite, as many features as
        in training, C-contiguous float64 (not copied when it already is)."""
        check_is_fitted(self)
        self._check_feature_names(X, reset=False)
        X = check_array(X, dtype=np.float64, order="C", estimator=self)
        if X.shape[1] != self.n_features_in_:
            raise ValueError(
                f"X has {X.shape[1]} features, but {type(self).__name__} is expecting "
                f"{self.n_features_in_} features as input."
            )
        return X

    def _warn(self, predictor):
        """What the fit noticed about the model, as UserWarning."""
        for text in predictor.warnings:
            warnings.warn(f"{type(self).__name__}: {text}", UserWarning, stacklevel=3)

    def _set_fitted(self, predictor, classes=None):
        """Every fitted attribute, from the predictor (and the labels)."""
        # The names of a DataFrame's columns go into the predictor file; a
        # file's names come back as feature_names_in_.
        names = getattr(self, "feature_names_in_", None)
        if names is not None and not predictor.feature_names:
            predictor.feature_names = [str(name) for name in names]
        elif predictor.feature_names:
            self.feature_names_in_ = np.array(predictor.feature_names, dtype=object)
        self._predictor = predictor
        self.n_features_in_ = predictor.dimension
        self.width_ = predictor.width
        self.widths_ = predictor.feature_widths if len(predictor.feature_widths) else None
        self.width_grid_ = predictor.searched_widths
        self.width_scores_ = predictor.search_scores
        self.search_notes_ = list(predictor.search_notes)
        self.n_candidates_ = predictor.centres
        per_model = [_model_attributes(m, predictor, index=k) for k, m in enumerate(predictor.models)]
        if predictor.multinomial is not None:
            attributes = _model_attributes(predictor.multinomial, predictor, softmax=True)
        elif len(per_model) == 1:
            attributes = per_model[0]
        else:
            attributes = {
                name: (np.array([a[name] for a in per_model]) if np.isscalar(value) else [a[name] for a in per_model])
                for name, value in per_model[0].items()
            }
            attributes["linear_coef_"] = np.array(attributes["linear_coef_"])
        target = _TASKS[predictor.task]["target"]
        if self._task == _core.Task.regression:
            attributes["noise_precision_"] = predictor.models[0].noise_precision
        elif target == "classes":
            attributes["classes_"] = _labels_from_words(predictor.classes, predictor.class_type) if classes is None else classes
        for name, value in attributes.items():
            setattr(self, name, value)

    @classmethod
    def _from_predictor(cls, predictor):
        softmax = predictor.multinomial
        model = predictor.models[0] if softmax is None else softmax
        parameters = {}
        if softmax is not None:
            parameters["multiclass"] = "multinomial"
        estimator = cls(
            kernel=model.kernel,
            width=predictor.width,
            degree=model.degree,
            bias=softmax.bias if softmax is not None else any(m.bias for m in predictor.models),
            linear=softmax is None and any(m.linear_features.size for m in predictor.models),
            method=model.method if model.method in _METHODS else "fast",
            standardize=predictor.feature_mean.size > 0,
            **parameters,
        )
        estimator._set_fitted(predictor)
        return estimator

    def save(self, path):
        """Writes the fitted model as a predictor file (atomically), which
        the sbk command and load read."""
        check_is_fitted(self)
        self._predictor.save(os.fspath(path))

    @classmethod
    def load(cls, path):
        """A fitted estimator from a predictor file (or a plain model file):
        its parameters are those the file records (kernel, width, degree,
        method, standardize; bias True when a model kept its bias, linear
        when a model kept a linear term)."""
        predictor = _load_predictor(path)
        if predictor.task != cls._task:
            raise ValueError(f"{os.fspath(path)} holds a {predictor.task.name} predictor, not one for {cls.__name__}")
        return cls._from_predictor(predictor)

    # Pickles hold the parameters, the labels and the predictor file's text;
    # the other fitted attributes are derived again from the predictor.
    def __getstate__(self):
        state = dict(super().__getstate__())
        predictor = state.pop("_predictor", None)
        if predictor is not None:
            state = {k: v for k, v in state.items()
                     if not k.endswith("_") or k in ("classes_", "feature_names_in_", "n_candidates_")}
            state["_predictor"] = predictor.to_string()
        return state

    def __setstate__(self, state):
        state = dict(state)
        text = state.pop("_predictor", None)
        super().__setstate__(state)
        if text is not None:
            # What the fit alone knows (the predictor file does not keep it).
            candidates = state.get("n_candidates_")
            self._set_fitted(_core.Predictor.from_string(text, "pickled " + type(self).__name__),
                             getattr(self, "classes_", None))
            if candidates is not None:
                self.n_candidates_ = candidates


def _sample_weights(sample_weight, X):
    """None, or the weights validated as scikit-learn does (one per row of
    X, finite, not negative), as a contiguous float64 array."""
    if sample_weight is None:
        return None
    sample_weight = _check_sample_weight(sample_weight, X, dtype=np.float64, only_non_negative=True)
    return np.ascontiguousarray(sample_weight, dtype=np.float64)


def _load_predictor(path):
    path = os.fspath(path)
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
    return _core.Predictor.load(path)


class RVR(RegressorMixin, _SparseBayesKernel):
    __doc__ = (
        """Relevance vector regression: a sparse Bayesian kernel model with
    Gaussian noise.
"""
        + _PARAMETERS_DOC
        + """
    Attributes
    ----------
    relevance_vectors_ : ndarray of shape (n_relevance, n_features)
        The training samples the model kept, in the units of X (with
        standardize, scaled back: equal to the training rows up to rounding).
    relevance_indices_ : ndarray of shape (n_relevance,)
        Their rows in the training set.
    coef_ : ndarray of shape (n_relevance,)
        Their weights.
    intercept_ : float
        The bias weight (0 when the bias was pruned or not offered).
    linear_coef_ : ndarray of shape (n_features,)
        With linear=True, the slope of each feature's linear term in the
        units of X (through the standardization and the feature widths); 0
        for a feature whose term was pruned, and everywhere without linear.
        The model is intercept_ + the kernel sum + the linear terms of the
        features as the model sees them.
    alpha_ : ndarray
        The prior precisions of the basis functions kept: the bias first
        when kept, then the linear terms in feature order, then the
        relevance vectors.
    noise_precision_ : float
        The estimated noise precision (1 / variance); with sample weights,
        that of a sample of weight 1 (a sample of weight w has w times it).
        predict's std is that of a new sample of weight 1.
    log_marginal_likelihood_ : float
    n_iter_ : int
    width_ : float
        The kernel width used (the one chosen by a search).
    widths_ : ndarray or None
        With width="ard": the width of each feature, in the units of the
        (standardized) features; the narrowest is the most relevant, an
        irrelevant feature's is large. None otherwise.
    width_grid_, width_scores_ : ndarray
        The widths a search tried, in the order tried, and their scores
        (evidence: log marginal likelihood less the Occam penalty of the
        precisions; with cv, the mean validation loss); empty without a
        search.
    search_notes_ : list of str
        The widths the search left out, and why.
    n_candidates_ : int
        The samples the basis functions were centred on (n_samples with
        every sample a candidate; 0 for method "em" or a loaded model).
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        The column names of X when fit was given a DataFrame whose column
        names are all strings (kept in pickles; prediction refuses a
        DataFrame with other names); absent otherwise.

    Warnings
    --------
    fit issues a UserWarning for each sign of a poor model: most samples
    kept as relevance vectors (the model interpolates), the noise level at
    its floor, a training stopped before converging, features of very
    different spreads without standardize, widths whose training failed.
    """
    )

    _task = _core.Task.regression

    def fit(self, X, y, sample_weight=None):
        """Trains on X (n_samples, n_features) and y (n_samples,).

        sample_weight : array of shape (n_samples,), default=None
            Sample n's noise precision is the model's times its weight (a
            weight of 2 counts its squared error twice); weights are >= 0,
            samples of weight 0 are left out, None weighs every sample 1.
            Method "em" takes weights of 1 only.

        X may be a dask array or dataframe partitioned by rows (y a dask
        array or series partitioned alike): the rows stay on the workers
        (see sbk.dask).
        """
        from . import dask as _dask
        if _dask.is_dask_collection(X):
            return _dask.fit_rvr(self, X, y, sample_weight)
        settings = self._fit_settings()
        self._check_feature_names(X, reset=True)
        X, y = check_X_y(X, y, dtype=np.float64, order="C", y_numeric=True, ensure_min_samples=2, estimator=self)
        y = np.ascontiguousarray(y, dtype=np.float64)
        sample_weight = _sample_weights(sample_weight, X)
        with _threads(self.n_jobs):
            predictor = _core.fit_regression(X, y, settings, sample_weight)
        self._set_fitted(predictor)
        self._warn(predictor)
        return self

    def predict(self, X, return_std=False):
        """The predictive mean of each row of X; with return_std, the tuple
        (mean, std) with the predictive standard deviation of the target
        (noise included)."""
        X = self._validated_X(X)
        with _threads(self.n_jobs):
            return self._predictor.predict_regression(X, return_std, self._variance_form())


class RVC(ClassifierMixin, _SparseBayesKernel):
    __doc__ = (
        """Relevance vector classification: a sparse Bayesian kernel model
    with a logistic link (Laplace approximation), two or more classes. With
    K > 2 classes it trains K models, class k against the rest, and divides
    their probabilities by their sum; with multiclass="multinomial", one
    softmax model whose classes share their relevance vectors.
"""
        + _PARAMETERS_DOC
        + """    class_weight : None, "balanced" or dict, default=None
        Weights of the classes, multiplied into the sample weights of fit:
        a dict maps labels to weights (classes not in it weigh 1),
        "balanced" weighs class c by n_samples / (n_classes * count of c).
    multiclass : {"ovr", "multinomial"}, default="ovr"
        How the classes are modelled (named as the sbk command's
        --multiclass option; scikit-learn's own multi_class parameter of
        LogisticRegression is deprecated since 1.5): "ovr" one model per class against the rest
        (one model for two classes), "multinomial" one softmax model over
        every class (two included) whose classes share their relevance
        vectors and precisions; its probabilities are the softmax of the
        class scores, each moderated by its variance (augmented as the
        variance parameter says). Multinomial needs method "fast" and one
        shared width (not "ard"); widths are searched by its evidence or
        by cv as for "ovr".
    prior_mean : {"zero", "mean"}, default="zero"
        Where the prior of each model's decision function is centred: "zero"
        on 0, so that far from every relevance vector a model without a
        bias returns to an even chance; "mean" on the log odds of its
        class's base rate in the training set (each class's against the
        rest), so that far from the data the plain probability returns to
        the base rate and the augmented one lies between it and 1/2 (as the
        sbk command's --prior-mean). From an empty model no single wide
        kernel pays once the base rate is explained, so at wide widths
        "mean" can end with no basis function; "ovr" only.

    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The labels, sorted. The predictor file holds each as one word and
        records their type (bool, int, float or str), so that load gives
        them back exactly as they were: "01" stays the text "01", True a
        boolean, 2**53 + 1 that integer. A string is written as its text
        with white space, control characters and "%" as %XX of their UTF-8
        bytes (the empty string as "%"); that is also how the sbk command
        shows it. Labels of another kind (bytes, mixed objects) are written
        as str(label) with white space replaced by "_", and come back as
        integers when every word is one, else as floats when every word is
        one, else as strings.
    relevance_vectors_, relevance_indices_, coef_, alpha_
        As for RVR, of the one model with two classes (class 1 is
        classes_[1]); with K > 2 classes, lists of K arrays, model k
        separating classes_[k] from the others. Multinomial: the vectors
        the classes share (n_vectors, n_features), their indices and
        precisions (the bias's first when kept), and coef_ of shape
        (n_vectors, n_classes).
    intercept_, log_marginal_likelihood_, n_iter_
        As for RVR with two classes, except that intercept_ is the constant
        of the decision function: the bias weight (0 when pruned) plus,
        with prior_mean="mean", the base rate's log odds; with K > 2,
        arrays of K values.
        Multinomial: intercept_ one per class, the others of the one model.
    linear_coef_
        As for RVR with two classes, of the log-odds of classes_[1]; with
        K > 2 classes, shape (n_classes, n_features), row k of model k;
        multinomial: zeros of that shape (it takes no linear terms).
    width_, width_grid_, width_scores_, search_notes_, n_features_in_
        As for RVR; so are the warnings of fit.
    """
    )

    _task = _core.Task.classification

    def __init__(
        self,
        kernel="gauss",
        width=0.5,
        degree=1,
        bias=True,
        method="fast",
        max_iter=None,
        tol=None,
        standardize=False,
        cv=None,
        random_state=None,
        n_jobs=None,
        variance="augmented",
        class_weight=None,
        candidates=None,
        memory=None,
        multiclass="ovr",
        prior_mean="zero",
        linear=False,
    ):
        super().__init__(
            kernel=kernel,
            width=width,
            degree=degree,
            bias=bias,
            method=method,
            max_iter=max_iter,
            tol=tol,
            standardize=standardize,
            cv=cv,
            random_state=random_state,
            n_jobs=n_jobs,
            variance=variance,
            candidates=candidates,
            memory=memory,
            linear=linear,
        )
        self.class_weight = class_weight
        self.multiclass = multiclass
        self.prior_mean = prior_mean

    def _fit_settings(self):
        if not isinstance(self.multiclass, str) or self.multiclass not in _MULTICLASS:
            raise ValueError(f"multiclass must be 'ovr' or 'multinomial', got {self.multiclass!r}")
        settings = super()._fit_settings()
        settings.multiclass = _MULTICLASS[self.multiclass]
        settings.centred_prior = _centred_prior(self.prior_mean)
        return _checked(settings)

    def fit(self, X, y, sample_weight=None):
        """Trains on X (n_samples, n_features) and the labels y.

        sample_weight : array of shape (n_samples,), default=None
            Each sample's log-likelihood is multiplied by its weight (a
            weight of 2 counts the sample twice); weights are >= 0, samples
            of weight 0 are left out, None weighs every sample 1. Multiplied
            by the class weights of class_weight. Method "em" takes weights
            of 1 only.
        """
        from . import dask as _dask
        if _dask.is_dask_collection(X) or _dask.is_dask_collection(y):
            return _dask.fit_rvc(self, X, y, sample_weight)
        settings = self._fit_settings()
        self._check_feature_names(X, reset=True)
        X, y = check_X_y(X, y, dtype=np.float64, order="C", ensure_min_samples=2, estimator=self)
        check_classification_targets(y)
        classes, labels = np.unique(y, return_inverse=True)
        if classes.size < 2:
            raise ValueError(f"RVC needs samples of two or more classes, y has one class ({classes[0]!r})")
        sample_weight = _sample_weights(sample_weight, X)
        if self.class_weight is not None:
            if not (self.class_weight == "balanced" or isinstance(self.class_weight, dict)):
                raise ValueError(f"class_weight must be None, 'balanced' or a dict, got {self.class_weight!r}")
            by_class = compute_sample_weight(self.class_weight, y)
            sample_weight = by_class if sample_weight is None else sample_weight * by_class
            sample_weight = np.ascontiguousarray(sample_weight, dtype=np.float64)
        with _threads(self.n_jobs):
            class_type = _class_type(classes)
            predictor = _core.fit_classification(X, labels.astype(np.uint32), _class_words(classes, class_type),
                                                 settings, sample_weight)
            if class_type is not None:
                predictor.class_type = class_type
        self._set_fitted(predictor, classes)
        self._warn(predictor)
        return self

    def predict_proba(self, X):
        """The probability of each class, (n_samples, n_classes), columns in
        the order of classes_."""
        X = self._validated_X(X)
        with _threads(self.n_jobs):
            return self._predictor.predict_classification(X, self._variance_form())[0]

    def predict_log_proba(self, X):
        """The log of predict_proba (minus infinity where it is 0)."""
        proba = self.predict_proba(X)
        with np.errstate(divide="ignore"):
            return np.log(proba)

    def decision_function(self, X):
        """Scores whose largest is the predicted class. Two classes: the
        log-odds of classes_[1], log p1 - log p0, shape (n_samples,);
        more: the log of each class's probability, (n_samples,
        n_classes)."""
        log_proba = self.predict_log_proba(X)
        if log_proba.shape[1] == 2:
            return log_proba[:, 1] - log_proba[:, 0]
        return log_proba

    def predict(self, X):
        """The most probable class of each row of X (the first on a tie)."""
        X = self._validated_X(X)
        with _threads(self.n_jobs):
            return self.classes_[self._predictor.predict_classification(X, self._variance_form())[1]]


def _log_exposure(exposure, n):
    """None, or the log of the exposures (one per row, positive and finite)
    as a contiguous float64 array."""
    if exposure is None:
        return None
    exposure = np.asarray(exposure, dtype=np.float64)
    if exposure.ndim != 1 or exposure.shape[0] != n:
        raise ValueError(f"exposure must be one-dimensional with one value per row of X ({n}), "
                         f"got shape {exposure.shape}")
    bad = ~(np.isfinite(exposure) & (exposure > 0))
    if bad.any():
        i = int(np.flatnonzero(bad)[0])
        raise ValueError(f"exposure must be positive and finite; exposure[{i}] is {exposure[i]!r}")
    return np.ascontiguousarray(np.log(exposure))


def _poisson_deviance(y, mu, sample_weight=None):
    """The mean (weighted) Poisson deviance of counts y at rates mu."""
    y = np.asarray(y, dtype=np.float64)
    mu = np.asarray(mu, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore"):
        term = np.where(y > 0, y * np.log(y / mu), 0.0)
    deviance = 2.0 * (term - (y - mu))
    return float(np.average(deviance, weights=sample_weight))


class RVPoisson(RegressorMixin, _SparseBayesKernel):
    __doc__ = (
        """Relevance vector Poisson regression: a sparse Bayesian kernel model
    of counts with a log link, rate exp(f(x)), f the kernel sum (Laplace
    approximation of the weights' posterior). The targets are counts, whole
    numbers 0 or more; an exposure per sample (a time, an area, a
    population) multiplies the rate, its log entering f with coefficient 1
    (statsmodels' exposure). Method "fast" only.
"""
        + _PARAMETERS_DOC.replace(
            """    variance : {"augmented", "plain"}, default="augmented"
        The predictive variance of return_std and of the class
        probabilities: "augmented" adds the prior variance of what the
        relevance vectors cannot represent, so that it grows away from
        them; "plain" is the posterior of the kept weights only, which
        falls to the noise level away from the data.
""", "")
        + """
    Attributes
    ----------
    relevance_vectors_, relevance_indices_, coef_, intercept_, linear_coef_, alpha_
        As for RVR, of the log rate.
    log_marginal_likelihood_, n_iter_, width_, width_grid_, width_scores_,
    search_notes_, n_features_in_, feature_names_in_
        As for RVR; with cv, the widths are scored by the mean Poisson
        deviance of the held-out counts.
    dispersion_ : float
        The counts' dispersion phi the model was fitted with (their variance
        over their mean): the estimate with dispersion="estimate", else 1.0.

    The parameter dispersion (default 1) is the counts' variance over
    their mean: 1 for Poisson counts; "estimate" fits counts spread more
    widely by the quasi-likelihood of a dispersion estimated at each width
    (Pearson's statistic over the samples less the well-determined
    parameters, at least 1), which keeps the model from following the
    spread of single counts. The parameter prior_mean ("zero" or "mean",
    default "zero") centres the prior of the log rate on 0 or on the log of
    the training counts' mean rate, to which the model then returns far
    from the data.
    """
    )

    _task = _core.Task.poisson

    def __init__(
        self,
        kernel="gauss",
        width=0.5,
        degree=1,
        bias=True,
        method="fast",
        max_iter=None,
        tol=None,
        standardize=False,
        cv=None,
        random_state=None,
        n_jobs=None,
        candidates=None,
        memory=None,
        dispersion=1.0,
        prior_mean="zero",
        linear=False,
    ):
        self.kernel = kernel
        self.width = width
        self.degree = degree
        self.bias = bias
        self.method = method
        self.max_iter = max_iter
        self.tol = tol
        self.standardize = standardize
        self.cv = cv
        self.random_state = random_state
        self.n_jobs = n_jobs
        self.candidates = candidates
        self.memory = memory
        self.dispersion = dispersion
        self.prior_mean = prior_mean
        self.linear = linear

    def _set_fitted(self, predictor, classes=None):
        super()._set_fitted(predictor, classes)
        self.dispersion_ = predictor.dispersion

    def _fit_settings(self):
        settings = super()._fit_settings()
        if isinstance(self.dispersion, str) and self.dispersion == "estimate":
            settings.estimate_dispersion = True
        elif not (isinstance(self.dispersion, numbers.Real) and not isinstance(self.dispersion, bool)
                  and self.dispersion == 1):
            raise ValueError(f"dispersion must be 1 or 'estimate', got {self.dispersion!r}")
        settings.centred_prior = _centred_prior(self.prior_mean)
        return settings

    def fit(self, X, y, sample_weight=None, exposure=None):
        """Trains on X (n_samples, n_features) and the counts y (n_samples,).

        sample_weight : array of shape (n_samples,), default=None
            Each sample's log-likelihood is multiplied by its weight; weights
            are >= 0, samples of weight 0 are left out.
        exposure : array of shape (n_samples,), default=None
            The exposure of each count (positive): the model learns the rate
            per unit exposure. None: every exposure 1.
        """
        settings = self._fit_settings()
        self._check_feature_names(X, reset=True)
        X, y = check_X_y(X, y, dtype=np.float64, order="C", y_numeric=True, ensure_min_samples=2, estimator=self)
        y = np.ascontiguousarray(y, dtype=np.float64)
        bad = ~(np.isfinite(y) & (y >= 0) & (np.floor(y) == y))
        if bad.any():
            i = int(np.flatnonzero(bad)[0])
            raise ValueError(f"RVPoisson needs counts, whole numbers 0 or more; y[{i}] is {y[i]!r}")
        sample_weight = _sample_weights(sample_weight, X)
        offsets = _log_exposure(exposure, X.shape[0])
        with _threads(self.n_jobs):
            predictor = _core.fit_poisson(X, y, settings, sample_weight, offsets)
        self._set_fitted(predictor)
        self._warn(predictor)
        return self

    def predict(self, X, exposure=None, return_std=False):
        """The predicted mean count of each row of X: the rate per unit
        exposure times the exposure when given (the mean of the rate over the
        posterior, exp(f + var / 2)). With return_std, the tuple (mean, std)
        with the standard deviation of the predictive count: its variance
        is dispersion_ times the mean (the counts' spread about their rate)
        plus the variance of the rate over the posterior."""
        X = self._validated_X(X)
        offsets = _log_exposure(exposure, X.shape[0])
        with _threads(self.n_jobs):
            return self._predictor.predict_poisson(X, return_std, offsets)

    def predict_interval(self, X, exposure=None, level=0.95):
        """(lower, upper): the central interval of the rate (times the
        exposure when given) of posterior probability level, from the
        Gaussian posterior of the log rate."""
        if not 0 < level < 1:
            raise ValueError(f"level must lie between 0 and 1, got {level!r}")
        from statistics import NormalDist

        X = self._validated_X(X)
        offsets = _log_exposure(exposure, X.shape[0])
        with _threads(self.n_jobs):
            f, variance = self._predictor.predict_log_rate(X, offsets)
        z = NormalDist().inv_cdf(0.5 + level / 2)
        spread = z * np.sqrt(variance)
        return np.exp(f - spread), np.exp(f + spread)

    def score(self, X, y, sample_weight=None, exposure=None):
        """D^2, the fraction of the Poisson deviance explained: 1 - D(y,
        predict(X)) / D(y, mean of y), as PoissonRegressor.score."""
        y = np.asarray(y, dtype=np.float64)
        mu = self.predict(X, exposure=exposure)
        weights = None if sample_weight is None else np.asarray(sample_weight, dtype=np.float64)
        null = _poisson_deviance(y, np.full_like(y, np.average(y, weights=weights)), weights)
        return 1.0 - _poisson_deviance(y, mu, weights) / null


def load(path):
    """The estimator of the task the predictor file holds (RVR, RVC or
    RVPoisson), ready to predict."""
    predictor = _load_predictor(path)
    cls = globals()[_TASKS[predictor.task]["estimator"]]
    return cls._from_predictor(predictor)
