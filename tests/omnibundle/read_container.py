#!/usr/bin/python3
"""Checks a multimodal container against the truth JSON written by a C++ test.

Usage: read_container.py CONTAINER TRUTH_JSON

h5py checks the file's frame (userblock, root attributes, root keys, mod-order, obsmap/varmap);
anndata's read_elem reads every modality and the root uns. Only what the truth names is
compared, except where the truth lists keys or columns in full. Exit 0 on a match, 1 otherwise.
"""
import json
import math
import sys
import warnings
from collections.abc import Mapping

warnings.simplefilter("ignore")

import h5py
import numpy as np
import pandas as pd
from anndata.experimental import read_elem

ROOT_KEYS = ["obs", "var", "obsm", "varm", "obsp", "varp", "obsmap", "varmap", "uns", "mod"]
MOD_KEYS = ["X", "obs", "var", "obsm", "varm", "obsp", "varp", "layers", "uns"]

failures = []


def fail(where, message):
    failures.append(f"{where}: {message}")


def text(value):
    return value.decode() if isinstance(value, bytes) else value


def plain(value):
    """A value read from the container as JSON-like Python (NaN and missing as None)."""
    if isinstance(value, pd.DataFrame):
        return {
            "index": [str(i) for i in value.index],
            "column_order": list(value.columns),
            "columns": {name: column_of(value[name]) for name in value.columns},
        }
    if hasattr(value, "tocsr"):
        dense = value.toarray()
        return {"dtype": str(dense.dtype), "sparse": True, "values": plain(dense)}
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value.tolist()] if value.ndim else plain(value.item())
    if isinstance(value, Mapping):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, (np.generic,)):
        return plain(value.item())
    if isinstance(value, float) and math.isnan(value):
        return None
    return text(value)


def column_of(series):
    values = series.array
    if isinstance(series.dtype, pd.CategoricalDtype):
        return {"dtype": "category", "values": [None if pd.isna(v) else v for v in series.tolist()]}
    return {"dtype": str(series.dtype), "values": plain(np.asarray(values))}


def same(expected, actual, where):
    """Truth dicts name what must be present; lists and scalars must match."""
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return fail(where, f"expected a mapping, found {type(actual).__name__}")
        for key, value in expected.items():
            if key not in actual:
                fail(where, f"missing {key!r} (present: {list(actual)})")
            else:
                same(value, actual[key], f"{where}/{key}")
    elif isinstance(expected, list):
        if not isinstance(actual, list) or len(expected) != len(actual):
            return fail(where, f"expected {expected!r}, found {actual!r}")
        for i, (e, a) in enumerate(zip(expected, actual)):
            same(e, a, f"{where}[{i}]")
    elif isinstance(expected, float) or (isinstance(actual, float) and isinstance(expected, int)
                                         and not isinstance(expected, bool)):
        if not isinstance(actual, (int, float)) or isinstance(actual, bool) \
                or not math.isclose(expected, actual, rel_tol=1e-6, abs_tol=1e-9):
            fail(where, f"expected {expected!r}, found {actual!r}")
    elif expected != actual or type(expected) is not type(actual):
        fail(where, f"expected {expected!r}, found {actual!r}")


def check_frame(f, truth):
    userblock = open(f.filename, "rb").read(512)
    if not userblock.startswith(b"MuData (format-version=0.1.0;creator="):
        fail("userblock", repr(userblock[:60]))
    if userblock.rstrip(b"\0").find(b"\0") >= 0 or not userblock.endswith(b"\0"):
        fail("userblock", "not NUL-padded text")
    attrs = {k: text(v) for k, v in f.attrs.items()}
    for key, value in {"encoding-type": "MuData", "encoding-version": "0.1.0"}.items():
        if attrs.get(key) != value:
            fail("root attribute " + key, repr(attrs.get(key)))
    for key in ("encoder", "encoder-version"):
        if key not in attrs:
            fail("root attribute", f"{key} missing")
    if sorted(f.keys()) != sorted(ROOT_KEYS):
        fail("root keys", list(f.keys()))
    order = [text(m) for m in f["mod"].attrs["mod-order"]]
    same(truth["mod_order"], order, "mod-order")
    same(truth["mod_order"], list(f["mod"].keys()), "mod keys (creation order)")
    obs_names = [text(n) for n in f["obs"]["_index"][()]]
    var_names = [text(n) for n in f["var"]["_index"][()]]
    for m in order:
        mod_obs = [text(n) for n in f["mod"][m]["obs"]["_index"][()]]
        mod_var = [text(n) for n in f["mod"][m]["var"]["_index"][()]]
        for axis, names, mod_names in (("obs", obs_names, mod_obs), ("var", var_names, mod_var)):
            positions = f[axis + "map"][m][()]
            present = f[axis + "m"][m][()]
            if positions.dtype != np.uint32 or present.dtype != np.bool_:
                fail(f"{axis}map/{m}", f"dtypes {positions.dtype}, {present.dtype}")
            got = [mod_names[p - 1] if p else None for p in positions]
            want = [n if n in mod_names else None for n in names]
            if axis == "obs" and got != want:
                fail(f"obsmap/{m}", "positions do not name the modality's cells")
            if list(present) != [p != 0 for p in positions]:
                fail(f"{axis}m/{m}", "membership differs from the map")
            if sorted(p for p in positions if p) != list(range(1, len(mod_names) + 1)):
                fail(f"{axis}map/{m}", "does not cover the modality once")
    for m in order:
        if list(f["mod"][m].keys()) != MOD_KEYS:
            fail(f"mod/{m} keys", list(f["mod"][m].keys()))
    check_encodings(f)


def check_encodings(group, where=""):
    for key, item in group.items():
        path = f"{where}/{key}"
        if "encoding-type" not in item.attrs or "encoding-version" not in item.attrs:
            fail(path, "lacks its encoding attributes")
        if isinstance(item, h5py.Group):
            if text(item.attrs.get("encoding-type")) == "categorical":
                ordered = item.attrs.get_id("ordered")
                if ordered.get_type().get_class() != h5py.h5t.ENUM:
                    fail(path, "'ordered' is not a boolean enum")
            check_encodings(item, path)


def check_modality(group, truth, where):
    adata = read_elem(group)
    x = adata.X
    same(truth.get("shape", list(x.shape)), list(x.shape), where + "/shape")
    same(truth.get("obs_names", list(adata.obs_names)), list(adata.obs_names), where + "/obs_names")
    same(truth.get("var_names", list(adata.var_names)), list(adata.var_names), where + "/var_names")
    if "X" in truth:
        csr = x.tocsr()
        same(truth["X"]["dtype"], str(csr.dtype), where + "/X dtype")
        coo = csr.tocoo()
        entries = sorted(zip(coo.row.tolist(), coo.col.tolist(), coo.data.tolist()))
        same(truth["X"]["entries"], [list(e) for e in entries], where + "/X")
    obs, var = plain(adata.obs), plain(adata.var)
    same(truth.get("obs", {}), obs["columns"], where + "/obs")
    same(truth.get("var", {}), var["columns"], where + "/var")
    if "obs_columns" in truth:
        same(truth["obs_columns"], obs["column_order"], where + "/obs columns")
    if "var_columns" in truth:
        same(truth["var_columns"], var["column_order"], where + "/var columns")
    for key, expected in truth.get("obsm", {}).items():
        value = adata.obsm[key]
        same(expected["dtype"], str(value.dtype), f"{where}/obsm/{key} dtype")
        same(expected["values"], plain(value), f"{where}/obsm/{key}")
    same(truth.get("varm", {}), {k: varm_of(v) for k, v in adata.varm.items()}, where + "/varm")
    same(truth.get("uns", {}), plain(adata.uns), where + "/uns")


def varm_of(value):
    if hasattr(value, "tocsr"):
        return plain(value)
    return {"dtype": str(value.dtype), "values": plain(value)}


def main():
    path, truth_path = sys.argv[1:3]
    truth = json.load(open(truth_path))
    with h5py.File(path, "r") as f:
        check_frame(f, truth)
        for m, expected in truth.get("mods", {}).items():
            if m not in f["mod"]:
                fail("mod", f"{m} missing")
                continue
            check_modality(f["mod"][m], expected, "mod/" + m)
        same(truth.get("uns", {}), plain(read_elem(f["uns"])), "uns")
        if "uns_keys" in truth:
            same(truth["uns_keys"], list(f["uns"].keys()), "uns keys")
    for line in failures:
        print(line)
    print("container matches its truth" if not failures else f"{len(failures)} differences")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
