#!/usr/bin/env python3
"""Writes the seed corpus of the safetensors fuzz target: small crafted files, good and bad,
one per rule of the check, so the fuzzer starts from inputs that reach deep into the header."""
import json
import struct
import sys
from pathlib import Path


def container(header: bytes, data: bytes = b"", prefix: int | None = None) -> bytes:
    n = len(header) if prefix is None else prefix
    return struct.pack("<Q", n) + header + data


def tensors(entries: dict, data_len: int, metadata: dict | None = None) -> bytes:
    doc = dict(entries)
    if metadata is not None:
        doc["__metadata__"] = metadata
    return container(json.dumps(doc).encode(), b"\x07" * data_len)


def seeds() -> dict[str, bytes]:
    one = {"w": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]}}
    two = {
        "a": {"dtype": "F16", "shape": [2, 2], "data_offsets": [0, 8]},
        "b": {"dtype": "F32", "shape": [], "data_offsets": [8, 12]},
    }
    return {
        "good-one": tensors(one, 4),
        "good-two-meta": tensors(two, 12, {"format": "pt"}),
        "good-every-dtype": tensors(
            {
                f"t{i}": {"dtype": d, "shape": [1], "data_offsets": [o, o + s]}
                for i, (d, s, o) in enumerate(
                    [("F64", 8, 0), ("BF16", 2, 8), ("I64", 8, 10), ("I32", 4, 18),
                     ("I16", 2, 22), ("I8", 1, 24), ("BOOL", 1, 25), ("F8_E4M3", 1, 26),
                     ("F8_E5M2", 1, 27)])
            },
            28,
        ),
        "good-zero-size": tensors(
            {"z": {"dtype": "U8", "shape": [0, 3], "data_offsets": [0, 0]}, **one}, 4),
        "bom": container(b"\xef\xbb\xbf" + json.dumps(one).encode(), b"\x07" * 4),
        "duplicate-keys": container(
            b'{"w":{"dtype":"I8","dtype":"U8","shape":[4],"data_offsets":[0,4]},'
            b'"w":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}}', b"\x07" * 4),
        "index-keys": container(
            b'{"10":{"dtype":"U8","shape":[1],"data_offsets":[1,2]},'
            b'"2":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},'
            b'"02":{"dtype":"U8","shape":[1],"data_offsets":[2,3]},'
            b'"4294967295":{"dtype":"U8","shape":[1],"data_offsets":[3,4]}}', b"\x07" * 4),
        "names": container(
            json.dumps({"it's \u00e4 \U0001f600 " + "x" * 100:
                        {"dtype": "X", "shape": [1], "data_offsets": [0, 1]}}).encode(),
            b"\x07"),
        "float-shape": container(
            b'{"w":{"dtype":"U8","shape":[4.0],"data_offsets":[0,4]}}', b"\x07" * 4),
        "big-shape": container(
            b'{"w":{"dtype":"F64","shape":[9007199254740991,9007199254740991,3],'
            b'"data_offsets":[0,8]}}', b"\x07" * 8),
        "negative-offset": container(
            b'{"w":{"dtype":"U8","shape":[4],"data_offsets":[-1,3]}}', b"\x07" * 4),
        "overlap": tensors(
            {"a": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]},
             "b": {"dtype": "U8", "shape": [4], "data_offsets": [0, 4]}}, 4),
        "hole": tensors(
            {"a": {"dtype": "U8", "shape": [1], "data_offsets": [0, 1]},
             "b": {"dtype": "U8", "shape": [2], "data_offsets": [2, 4]}}, 4),
        "unclaimed": tensors(one, 5),
        "metadata-only": tensors({}, 0, {"k": "v"}),
        "metadata-bad": container(b'{"__metadata__":{"k":1}}'),
        "deep": container(b"[" * 130 + b"]" * 130),
        "escapes": container(
            b'{"\\u0077":{"dtype":"\\u0055\\u0038","shape":[4],"data_offsets":[0,4]}}',
            b"\x07" * 4),
        "not-utf8": container(b'{"\xff":1}'),
        "zip": b"PK\x03\x04" + b"\x00" * 60,
        "pickle": b"\x80\x02" + b"\xff" * 30,
        "prefix-too-big": container(b"{}", prefix=1048577),
        "prefix-past-end": container(b"{}", prefix=100),
        "tiny": b"\x01\x00\x00\x00\x00\x00\x00\x00{",
    }


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, data in seeds().items():
        (out / name).write_bytes(data)


if __name__ == "__main__":
    main()
