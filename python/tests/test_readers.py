"""sbk.read_table: NumPy's own files and the text formats give the same arrays,
bit for bit, and bad files raise SBKError naming the file."""

import numpy as np
import pytest

import sbk


@pytest.fixture
def table():
    rng = np.random.default_rng(3)
    t = rng.normal(size=(40, 4)) * np.array([1.0, 1e-300, 1e300, 3.0])
    t[:, 3] = np.round(t[:, 3])
    return t


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def test_numpy_files_read_as_saved(tmp_path, table):
    X, y = table[:, :3], table[:, 3]
    np.save(tmp_path / "c.npy", table)
    np.save(tmp_path / "f.npy", np.asfortranarray(table.astype(">f8")))
    np.savez(tmp_path / "xy.npz", X=X, y=y)
    np.savez(tmp_path / "x.npz", X=table)
    for name in ["c.npy", "f.npy", "xy.npz", "x.npz"]:
        got_X, got_y = sbk.read_table(tmp_path / name)
        assert same_bits(got_X, X), name
        assert same_bits(got_y, y), name
    # Integer and float32 arrays convert exactly.
    ints = np.array([[1, -(2**53)], [7, 2**53]], dtype=">i8")
    np.save(tmp_path / "i.npy", ints)
    got_X, got_y = sbk.read_table(tmp_path / "i.npy")
    assert same_bits(got_X, ints[:, :1].astype(np.float64))
    assert same_bits(got_y, ints[:, 1].astype(np.float64))
    small = table[:, [3, 0, 1]].astype(np.float32)  # 1e-300 becomes 0
    np.save(tmp_path / "s.npy", small)
    got_X, got_y = sbk.read_table(tmp_path / "s.npy", target=1)
    assert same_bits(got_X, small[:, 1:].astype(np.float64))
    assert same_bits(got_y, small[:, 0].astype(np.float64))
    # Features alone, for a model of that many.
    np.save(tmp_path / "features.npy", X)
    got_X, got_y = sbk.read_table(tmp_path / "features.npy", n_features=3)
    assert same_bits(got_X, X) and got_y is None


def test_text_formats_agree_with_numpy(tmp_path, table):
    X, y = table[:, :3], table[:, 3]
    rows = [[repr(float(v)) for v in row] for row in table]
    (tmp_path / "t.csv").write_text("a,b,c,target\n" + "".join(",".join(r) + "\n" for r in rows))
    (tmp_path / "t.tsv").write_text("".join("\t".join(r) + "\n" for r in rows))
    (tmp_path / "t.txt").write_text("".join("%s 3 %s\n" % (r[3], " ".join(r[:3])) for r in rows))
    for name in ["t.csv", "t.tsv", "t.txt"]:
        got_X, got_y = sbk.read_table(tmp_path / name)
        assert same_bits(got_X, X), name
        assert same_bits(got_y, y), name
    # Class labels that are words come back as written.
    (tmp_path / "words.csv").write_text("1,yes\n2,no\n")
    _, labels = sbk.read_table(tmp_path / "words.csv")
    assert list(labels) == ["yes", "no"]


def test_bad_files_name_the_file(tmp_path, table):
    np.savez_compressed(tmp_path / "packed.npz", X=table[:, :3], y=table[:, 3])
    with pytest.raises(sbk.SBKError, match=r"packed\.npz: X\.npy is compressed .*numpy\.savez"):
        sbk.read_table(tmp_path / "packed.npz")
    np.save(tmp_path / "strings.npy", np.array([["a", "b"]]))
    with pytest.raises(sbk.SBKError, match=r"strings\.npy: dtype '<U1' \(text\) is not one"):
        sbk.read_table(tmp_path / "strings.npy")
    (tmp_path / "header.csv").write_text("x,1\n2,3\n")
    with pytest.raises(sbk.SBKError, match=r"header\.csv:1:1: .*say header=True\)"):
        sbk.read_table(tmp_path / "header.csv")
    with pytest.raises(sbk.SBKError, match="unknown data format"):
        sbk.read_table(tmp_path / "header.csv", format="json")
    with pytest.raises(sbk.SBKError, match="it is a device"):
        sbk.read_table("/dev/zero")


def test_columns_and_delimiters_choose_what_is_read(tmp_path):
    """columns, drop and delimiter read the table they leave, bit for bit;
    the messages name the keyword arguments."""
    (tmp_path / "iris.csv").write_text("id;sepal;petal;species\nx1;5.1;1.4;0\nx2;4.9;1.5;1\n")
    (tmp_path / "bars").write_text("5.1|9|1.4|0\n4.9|9|1.5|1\n")
    X, y = np.array([[5.1, 1.4], [4.9, 1.5]]), np.array([0.0, 1.0])
    for kwargs in [dict(drop="id"), dict(drop=1), dict(columns=["sepal", "petal"]), dict(columns="2-3"),
                   dict(columns=[2, 3], delimiter=";"), dict(columns=np.array([3, 2]))]:
        got_X, got_y = sbk.read_table(tmp_path / "iris.csv", **kwargs)
        assert same_bits(got_X, X) and same_bits(got_y, y), kwargs
    got_X, got_y = sbk.read_table(tmp_path / "bars", delimiter="|", drop=2)
    assert same_bits(got_X, X) and same_bits(got_y, y)
    with pytest.raises(sbk.SBKError, match=r'found "x1" \(a text column\? leave it out with drop="id"\)'):
        sbk.read_table(tmp_path / "iris.csv")
    with pytest.raises(sbk.SBKError, match=r'iris\.csv: drop: no column is named "ID" '
                                           r'\(the columns: id, sepal, petal, species\)'):
        sbk.read_table(tmp_path / "iris.csv", drop="ID")
    with pytest.raises(TypeError, match="columns takes column names and numbers from 1, not 1.5"):
        sbk.read_table(tmp_path / "iris.csv", columns=[1.5])
    (tmp_path / "tabs").write_text("1\t1\t3\n2\t1\t4\n")
    with pytest.raises(sbk.SBKError, match=r'as TSV \(3 columns\); give format="sample" or format="tsv"'):
        sbk.read_table(tmp_path / "tabs")
