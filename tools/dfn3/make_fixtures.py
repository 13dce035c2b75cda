#!/usr/bin/python3
"""Writes the golden fixtures of the denoiser tests (run by hand, results committed).

    make_fixtures.py MODELS_DIR OUT_DIR

The three ONNX networks are evaluated over whole sequences by the numpy reference
evaluator; the tests run our streaming engine frame by frame on the same inputs and compare.
Inputs are not stored: both sides make them with the same 32-bit LCG (`Lcg` below and the
tests' twin), which keeps the fixtures small.

Cases:
  net_chain.bin   enc on 32 frames of LCG features; erb_dec and df_dec on enc's outputs
  df_signed.bin   df_dec on 16 frames of LCG emb in [0, 1) and signed c0 in [-1, 1), so the
                  c0 branch (its 4-frame history) is active

File layout (little-endian): "LGF1", u32 tensor count, then per tensor: u32 name length,
name, u32 frames, u32 full element count per frame, u32 stride, u32 stored count per frame,
then frames x stored f32 values (elements 0, stride, 2*stride, ... of each frame).
"""

import os
import struct
import sys

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_eval  # noqa: E402


class Lcg:
    def __init__(self, seed):
        self.state = seed & 0xFFFFFFFF

    def signed(self, n):
        out = np.empty(n, np.float32)
        s = self.state
        for i in range(n):
            s = (s * 1664525 + 1013904223) & 0xFFFFFFFF
            out[i] = np.float32(s >> 8) * np.float32(2.0 ** -23) - np.float32(1.0)
        self.state = s
        return out


def frames_of(arr, time_axis):
    """Splits an output into a list of per-frame flat arrays."""
    return [np.take(arr, t, axis=time_axis).reshape(-1) for t in range(arr.shape[time_axis])]


def stride_for(n):
    return 1 if n <= 64 else 13


def write(path, tensors):
    with open(path, "wb") as f:
        f.write(b"LGF1")
        f.write(struct.pack("<I", len(tensors)))
        for name, frames in tensors:
            full = frames[0].size
            st = stride_for(full)
            stored = (full + st - 1) // st
            f.write(struct.pack("<I", len(name)) + name.encode())
            f.write(struct.pack("<IIII", len(frames), full, st, stored))
            for fr in frames:
                f.write(np.ascontiguousarray(fr[::st], dtype="<f4").tobytes())


# Axis of time in each output.
TIME_AXIS = {"e0": 2, "e1": 2, "e2": 2, "e3": 2, "emb": 1, "c0": 2, "lsnr": 1, "m": 2, "coefs": 1}


def main(argv):
    models_dir, out_dir = argv[1], argv[2]
    load = lambda n: onnx.load(os.path.join(models_dir, n + ".onnx"))  # noqa: E731
    enc, erb_dec, df_dec = load("enc"), load("erb_dec"), load("df_dec")

    n = 32
    rng = Lcg(0x5EED)
    erb = np.zeros((1, 1, n, 32), np.float32)
    spec = np.zeros((1, 2, n, 96), np.float32)
    for t in range(n):
        erb[0, 0, t] = rng.signed(32)
        spec[0, :, t] = rng.signed(192).reshape(2, 96)
    e, _ = onnx_eval.evaluate(enc, {"feat_erb": erb, "feat_spec": spec})
    m, _ = onnx_eval.evaluate(erb_dec, {k: e[k] for k in ("emb", "e3", "e2", "e1", "e0")})
    d, _ = onnx_eval.evaluate(df_dec, {"emb": e["emb"], "c0": e["c0"]})
    tensors = [(k, frames_of(e[k], TIME_AXIS[k])) for k in ("e0", "e1", "e2", "e3", "emb", "c0", "lsnr")]
    tensors.append(("m", frames_of(m["m"], TIME_AXIS["m"])))
    tensors.append(("coefs", frames_of(d["coefs"], TIME_AXIS["coefs"])))
    write(os.path.join(out_dir, "net_chain.bin"), tensors)

    n = 16
    rng = Lcg(0xC0FFEE)
    emb = np.zeros((1, n, 512), np.float32)
    c0 = np.zeros((1, 64, n, 96), np.float32)
    for t in range(n):
        emb[0, t] = np.abs(rng.signed(512))
        c0[0, :, t] = rng.signed(64 * 96).reshape(64, 96)
    d, vals = onnx_eval.evaluate(df_dec, {"emb": emb, "c0": c0}, keep_all=True)
    branch = vals["/df_convp/df_convp.2/Conv_output_0"].data
    assert (branch > 0).mean() > 0.2, "the c0 branch must be active in this case"
    write(os.path.join(out_dir, "df_signed.bin"), [("coefs", frames_of(d["coefs"], TIME_AXIS["coefs"]))])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
