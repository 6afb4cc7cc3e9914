#!/usr/bin/python3
"""Writes the NumPy files of this folder with numpy.save and numpy.savez, so
that the readers are checked against what NumPy itself writes. Run it here
(Debian's python3-numpy); the files are checked in, and the tests expect
their contents as written below."""

import numpy as np

# A small table: three samples, two features and a target (last column).
t = np.array([[0.5, -1.25, 3.0], [1e-300, 2.5, -7.0], [0.1, 1e300, 2.0]])
np.save("table-f8.npy", t)  # little-endian, C order
np.save("table-f8-big-fortran.npy", np.asfortranarray(t.astype(">f8")))
np.save("table-f4.npy", np.array([[0.5, -1.25, 3], [0.1, 2.5, -7]], dtype="<f4"))
np.save("table-i8-big.npy", np.array([[1, -2, 3], [2**53, -(2**53), 0]], dtype=">i8"))
np.save("table-u2.npy", np.array([[1, 65535], [7, 0]], dtype="<u2"))
np.save("table-b1.npy", np.array([[True, False], [False, True]]))
np.save("column.npy", np.array([0.25, -0.5, 4.0]))
np.savez("xy.npz", X=t[:, :2], y=t[:, 2])
np.savez("x-only.npz", X=t)
np.savez("labels.npz", X=t[:, :2], y=np.array([1, -1, 1], dtype=np.int32))
np.savez_compressed("compressed.npz", X=t[:, :2], y=t[:, 2])
np.savez("no-x.npz", features=t)
np.save("complex.npy", np.array([1 + 2j]))
np.save("three-d.npy", np.zeros((2, 2, 2)))
np.save("nan.npy", np.array([[1.0, np.nan], [2.0, 3.0]]))
np.save("int-too-big.npy", np.array([[2**53 + 1, 1]], dtype="<i8"))
np.save("structured.npy", np.zeros(2, dtype=[("a", "<f8"), ("b", "<i4")]))

# The same table in format version 2.0 (a four-byte header length), which
# numpy.save writes only for headers too long for version 1.0.
b = open("table-f8.npy", "rb").read()
length = int.from_bytes(b[8:10], "little")
header = b[10:10 + length][:-1].rstrip(b" ")
pad = (64 - (12 + len(header) + 1) % 64) % 64
with open("version2.npy", "wb") as out:
    out.write(b"\x93NUMPY\x02\x00" + (len(header) + pad + 1).to_bytes(4, "little"))
    out.write(header + b" " * pad + b"\n" + b[10 + length:])
assert (np.load("version2.npy") == t).all()
