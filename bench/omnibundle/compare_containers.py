#!/usr/bin/python3
"""Compares the content of two containers: every group, dataset (values, type, shape) and attribute.

Usage: compare_containers.py A.vistapack B.vistapack
Exit 0 when both hold the same content (the bytes of the files may differ), 1 otherwise.
"""
import sys

import h5py
import numpy as np


def attributes(obj):
    return {k: (v.tolist() if isinstance(v, np.ndarray) else v) for k, v in obj.attrs.items()}


def walk(f):
    items = {}
    f.visititems(lambda name, obj: items.__setitem__(name, obj))
    return items


def main(a_path, b_path):
    differences = []
    with h5py.File(a_path, "r") as a, h5py.File(b_path, "r") as b:
        if attributes(a) != attributes(b):
            differences.append("/: attributes differ")
        items_a, items_b = walk(a), walk(b)
        if list(items_a) != list(items_b):
            differences.append(f"members differ: {sorted(set(items_a) ^ set(items_b))}")
        for name in items_a.keys() & items_b.keys():
            x, y = items_a[name], items_b[name]
            if attributes(x) != attributes(y):
                differences.append(f"{name}: attributes differ")
            if isinstance(x, h5py.Dataset):
                if not isinstance(y, h5py.Dataset) or x.dtype != y.dtype or x.shape != y.shape:
                    differences.append(f"{name}: kind, type or shape differs")
                elif not np.array_equal(x[()], y[()], equal_nan=x.dtype.kind == "f"):
                    differences.append(f"{name}: values differ")
    for line in differences:
        print(line)
    print("same content" if not differences else f"{len(differences)} differences")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
