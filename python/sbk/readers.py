"""Reading data files into NumPy arrays, with the readers of the sbk command.

The formats are those of ``sbk train --format``: the sample format, sparse
("label index:value ..."), CSV, TSV, NumPy .npy and .npz (an archive of the
arrays X and y as numpy.savez writes it; uncompressed only). A file of no
given format is told from its content.
"""

import os

import numpy as np

from . import _core


def _column_list(value, name):
    """A columns or drop argument as the readers take it: names and 1-based
    numbers joined by ','."""
    if value is None:
        return ""
    if isinstance(value, (str, int, np.integer)):
        value = [value]
    items = []
    for item in value:
        if isinstance(item, (bool, np.bool_)) or not isinstance(item, (str, int, np.integer)):
            raise TypeError(f"{name} takes column names and numbers from 1, not {item!r}")
        items.append(str(item))
    return ",".join(items)


def read_table(path, format="auto", target=None, header=False, n_features=None, columns=None, drop=None,
               delimiter=None):
    """Read the samples of a data file.

    Parameters
    ----------
    path : str or os.PathLike
        The file; a pipe that ends is fine, a device is not.
    format : str, default "auto"
        "sample", "sparse", "csv", "tsv", "npy", "npz", or "auto" to tell it
        from the content.
    target : str or int, optional
        CSV, TSV and NumPy tables: the target column, by header name or
        1-based number. By default the last column.
    header : bool, default False
        CSV and TSV: the first line is a header whatever it holds (without
        it, a first line none of whose fields is a number is one).
    n_features : int, optional
        The number of features the samples are for (a fitted estimator's
        n_features_in_). Then the targets may be absent (a table of exactly
        that many columns, a sparse file without labels) and the feature
        count must agree. By default every sample must carry a target.
    columns, drop : str, int or list of them, optional
        CSV, TSV and NumPy tables: the feature columns to keep, or to leave
        out (an ID, a text column), by header name or 1-based number; a
        string may list several, separated by ',', and ranges such as
        "2-5". Without target, the target is the last column neither
        dropped nor chosen.
    delimiter : str, optional
        CSV and TSV: the field separator, one character or "tab". By
        default ',' for CSV (';' for a table of ';' without ','), a tab for
        TSV; a delimiter given makes a file of no given format CSV.

    Returns
    -------
    X : ndarray of shape (n_samples, n_features), float64
    y : ndarray of shape (n_samples,) or None
        float64 when every target is a number, else the targets as written
        (str, for class labels); None when the file holds no targets.

    Raises
    ------
    SBKError
        For a file that cannot be read or is malformed, with the file and
        the place in it.
    """
    if n_features is not None and (int(n_features) != n_features or n_features < 1):
        raise ValueError("n_features must be a positive whole number, not %r" % (n_features,))
    table = _core.read_table(
        os.fsdecode(os.fspath(path)),
        format=format,
        target="" if target is None else str(target),
        header=bool(header),
        n_features=0 if n_features is None else int(n_features),
        columns=_column_list(columns, "columns"),
        drop=_column_list(drop, "drop"),
        delimiter="" if delimiter is None else str(delimiter),
    )
    targets = table["targets"]
    if targets is None or isinstance(targets, np.ndarray):
        return table["X"], targets
    return table["X"], np.array(targets, dtype=object)
