#!/usr/bin/python3
"""Converts the three DeepFilterNet3 ONNX networks into the embedded model archive.

    convert.py MODELS_DIR OUTPUT.tar.gz

MODELS_DIR holds enc.onnx, erb_dec.onnx and df_dec.onnx. Every network is evaluated once for
a single frame, the shape arithmetic is folded away, and what remains is written as a
streaming network ("OPL" member): an uncompressed tar holding `graph.nnef` and one `.dat`
file per weight tensor. The archive also gets `config.ini`; all members have fixed
metadata so the same inputs always give the same bytes.

graph.nnef is NNEF-shaped text with one statement per line:

    version 1.0;
    extension lumo_pulse;
    graph NAME( in, ... ) -> ( out, ... )
    {
        in = external(shape = [1, 1, 1, 32]);
        v0 = variable(shape = [64, 1, 3, 3], label = 'v0');
        t0 = delay(in, axis = 2, frames = 2);
        ...
    }

Operators (all tensors f32, row-major, one time frame on axis 2 or the GRU's axis 0):
    external(shape)                     graph input
    variable(shape, label)              weights from <label>.dat
    delay(x, axis, frames)              streaming: the last `frames` inputs, then x, along axis
    conv(x, w, b, stride, padding, groups)       2-D convolution, padding [t0, f0, t1, f1]
    deconv(x, w, b, stride, padding, output_padding, groups)   transposed convolution
    grouped_linear(x, w)                x [..., G, I] times w [G, I, H] -> [..., G, H]
    matmul(x, w)                        x [..., K] times w [K, N]
    gru(x, w, r, b, hidden)             streaming GRU step (gates z, r, h; reset after the
                                        recurrent product); x [1, 1, I] -> [1, 1, 1, hidden]
    add(a, b), mul(a, b)                element-wise with broadcasting
    relu(x), sigmoid(x), tanh(x)
    reshape(x, shape), transpose(x, axes)
A `b` of `0.0` means no bias.

A .dat file is a 128-byte header (magic 4E EF, version 1.0, data length, rank, 8 extents,
32 bits per item, item type 0 = float) followed by the values as little-endian f32.
"""

import gzip
import io
import os
import struct
import sys
import tarfile

import numpy as np
import onnx

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import onnx_eval  # noqa: E402

ENGINE_VERSION = "lumo-opl 1.0"
NETWORKS = {
    "enc": {"feat_erb": (1, 1, 1, 32), "feat_spec": (1, 2, 1, 96)},
    "erb_dec": {"emb": (1, 1, 512), "e3": (1, 64, 1, 8), "e2": (1, 64, 1, 8),
                "e1": (1, 64, 1, 16), "e0": (1, 64, 1, 32)},
    "df_dec": {"emb": (1, 1, 512), "c0": (1, 64, 1, 96)},
}
# Outputs that nothing reads are dropped (df_dec's second output).
OUTPUTS = {
    "enc": ["e0", "e1", "e2", "e3", "emb", "c0", "lsnr"],
    "erb_dec": ["m"],
    "df_dec": ["coefs"],
}

CONFIG_INI = """[train]
seed = 42
device =
model = deepfilternet3
mask_only = false
df_only = false
jit = false
batch_size = 64
batch_size_eval = 64
num_workers = 16
max_sample_len_s = 3.0
num_prefetch_batches = 32
global_ds_sampling_f = 1
dataloader_snrs = -5,0,5,10,20,40
batch_size_scheduling =
max_epochs = 120
validation_criteria = loss
validation_criteria_rule = min
early_stopping_patience = 25
start_eval = false

[distortion]
p_reverb = 0.2
p_bandwidth_ext = 0.0
p_clipping = 0.0
p_air_absorption = 0.0

[df]
sr = 48000
fft_size = 960
hop_size = 480
nb_erb = 32
nb_df = 96
norm_tau = 1
lsnr_max = 35
lsnr_min = -15
min_nb_erb_freqs = 2
df_order = 5
df_lookahead = 2
pad_mode = output

[deepfilternet]
conv_lookahead = 2
conv_ch = 64
conv_depthwise = true
convt_depthwise = true
conv_kernel = 1,3
conv_kernel_inp = 3,3
emb_hidden_dim = 256
emb_num_layers = 3
df_hidden_dim = 256
df_num_layers = 2
gru_groups = 1
lin_groups = 16
group_shuffle = false
dfop_method = df
mask_pf = false
df_n_iter = 1
lsnr_dropout = false

[localsnrloss]
factor = 1e-3

[maskloss]
factor = 0
mask = iam
gamma = 0.6

[spectralloss]
factor_magnitude = 0
factor_complex = 0
gamma = 0.6

[dfalphaloss]
factor = 0.0

[multiresspecloss]
factor = 500
factor_complex = 500
gamma = 0.3
fft_sizes = 256,512,1024

[optim]
lr = 0.001
momentum = 0
weight_decay = 1e-12
optimizer = adamw
lr_min = 1e-06
lr_warmup = 0.0001
warmup_epochs = 3
lr_cycle_mul = 1.0
lr_cycle_decay = 0.5
lr_cycle_epochs = -1

[sdrloss]
factor = 0.0

[asrloss]
factor = 0

[opl]
n_ch = 1
reduce_mask = 2
engine_version = {engine}
""".replace("{engine}", ENGINE_VERSION)


def dat_bytes(arr):
    arr = np.asarray(arr, dtype="<f4")  # (ascontiguousarray would turn a scalar into [1])
    dims = list(arr.shape)
    assert len(dims) <= 8
    header = bytearray(128)
    header[0:4] = bytes([0x4E, 0xEF, 1, 0])
    struct.pack_into("<II", header, 4, arr.nbytes, len(dims))
    for i, d in enumerate(dims):
        struct.pack_into("<I", header, 12 + 4 * i, d)
    struct.pack_into("<II", header, 44, 32, 0)
    return bytes(header) + arr.tobytes(order="C")


def fmt_list(xs):
    return "[" + ", ".join(str(int(x)) for x in xs) + "]"


def memory_identity(shape, perm):
    """True when transposing `shape` by `perm` keeps the element order (only size-1 axes move)."""
    kept = [p for p in perm if shape[p] != 1]
    return kept == sorted(kept)


def convert_network(name, model):
    feeds = {k: np.zeros(v, np.float32) for k, v in NETWORKS[name].items()}
    _, vals = onnx_eval.evaluate(model, feeds, keep_all=True)
    g = model.graph

    # Keep only the nodes that the wanted outputs need.
    producers = {o: n for n in g.node for o in n.output}
    needed, stack = set(), list(OUTPUTS[name])
    while stack:
        t = stack.pop()
        if t in needed:
            continue
        needed.add(t)
        if t in producers:
            stack.extend(i for i in producers[t].input if i)

    names = {k: k for k in NETWORKS[name]}
    variables = {}  # onnx name -> label
    var_data = []
    lines = []
    counter = [0]

    def var(onnx_name):
        if onnx_name not in variables:
            label = "v%d" % len(variables)
            variables[onnx_name] = label
            data = np.asarray(vals[onnx_name].data, dtype=np.float32)
            var_data.append((label, data))
            lines.append("    %s = variable(shape = %s, label = '%s');" % (label, fmt_list(data.shape), label))
        return variables[onnx_name]

    def arg(i):
        v = vals[i]
        return names[i] if v.dynamic else var(i)

    def out_name(o):
        if o in OUTPUTS[name]:
            names[o] = o
        else:
            names[o] = "t%d" % counter[0]
            counter[0] += 1
        return names[o]

    for k, shape in NETWORKS[name].items():
        lines.append("    %s = external(shape = %s);" % (k, fmt_list(shape)))

    for node in g.node:
        if not any(o in needed for o in node.output):
            continue
        if not vals[node.output[0]].dynamic:
            continue
        op = node.op_type
        a = onnx_eval.attrs(node)
        x = node.input[0]
        out = node.output[0]
        out_shape = vals[out].data.shape
        if op in ("Reshape", "Squeeze", "Unsqueeze"):
            stmt = "reshape(%s, shape = %s)" % (arg(x), fmt_list(out_shape))
        elif op == "Transpose":
            if memory_identity(vals[x].data.shape, a["perm"]):
                stmt = "reshape(%s, shape = %s)" % (arg(x), fmt_list(out_shape))
            else:
                stmt = "transpose(%s, axes = %s)" % (arg(x), fmt_list(a["perm"]))
        elif op == "Pad":
            pads = [int(p) for p in vals[node.input[1]].data]
            n = len(pads) // 2
            assert vals[x].data.ndim == 4 and n == 4, (name, pads)
            assert all(p == 0 for i, p in enumerate(pads) if i != 2), (name, pads)
            if len(node.input) > 2 and node.input[2]:
                assert float(vals[node.input[2]].data) == 0.0
            stmt = "delay(%s, axis = 2, frames = %d)" % (arg(x), pads[2])
        elif op in ("Conv", "ConvTranspose"):
            assert a.get("dilations", [1, 1]) == [1, 1]
            b = arg(node.input[2]) if len(node.input) > 2 and node.input[2] else "0.0"
            if op == "Conv":
                stmt = "conv(%s, %s, %s, stride = %s, padding = %s, groups = %d)" % (
                    arg(x), arg(node.input[1]), b, fmt_list(a.get("strides", [1, 1])),
                    fmt_list(a.get("pads", [0, 0, 0, 0])), a.get("group", 1))
            else:
                stmt = "deconv(%s, %s, %s, stride = %s, padding = %s, output_padding = %s, groups = %d)" % (
                    arg(x), arg(node.input[1]), b, fmt_list(a.get("strides", [1, 1])),
                    fmt_list(a.get("pads", [0, 0, 0, 0])), fmt_list(a.get("output_padding", [0, 0])),
                    a.get("group", 1))
        elif op == "Einsum":
            assert a["equation"] == b"btgi,gih->btgh", a["equation"]
            stmt = "grouped_linear(%s, %s)" % (arg(x), arg(node.input[1]))
        elif op == "MatMul":
            stmt = "matmul(%s, %s)" % (arg(x), arg(node.input[1]))
        elif op == "GRU":
            assert a.get("linear_before_reset", 0) == 1 and a.get("direction", b"forward") == b"forward"
            assert vals[x].data.shape[:2] == (1, 1), vals[x].data.shape
            h0 = node.input[5] if len(node.input) > 5 else ""
            assert not h0 or (not vals[h0].dynamic and not np.any(vals[h0].data)), "GRU needs a zero initial state"
            assert not any(o in needed for o in node.output[1:])
            stmt = "gru(%s, %s, %s, %s, hidden = %d)" % (
                arg(x), arg(node.input[1]), arg(node.input[2]), arg(node.input[3]), a["hidden_size"])
        elif op in ("Add", "Mul"):
            stmt = "%s(%s, %s)" % (op.lower(), arg(node.input[0]), arg(node.input[1]))
        elif op in ("Relu", "Sigmoid", "Tanh"):
            stmt = "%s(%s)" % (op.lower(), arg(x))
        else:
            raise NotImplementedError("%s: dynamic %s" % (name, op))
        lines.append("    %s = %s;" % (out_name(out), stmt))

    text = "version 1.0;\nextension lumo_pulse;\n\n"
    text += "graph %s( %s ) -> ( %s )\n{\n" % (name, ", ".join(NETWORKS[name]), ", ".join(OUTPUTS[name]))
    text += "\n".join(lines) + "\n}\n"
    members = [("graph.nnef", text.encode())]
    members += [(label + ".dat", dat_bytes(data)) for label, data in var_data]
    return tar_bytes(members)


def tar_bytes(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for path, data in members:
            info = tarfile.TarInfo(path)
            info.size = len(data)
            info.mtime = 0
            info.mode = 0o644
            info.uid = info.gid = 0
            info.uname = info.gname = ""
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    models_dir, out_path = argv[1], argv[2]
    members = []
    for name in NETWORKS:
        model = onnx.load(os.path.join(models_dir, name + ".onnx"))
        members.append((name + ".opl", convert_network(name, model)))
    members.append(("config.ini", CONFIG_INI.encode()))
    raw = tar_bytes(members)
    out = io.BytesIO()
    with gzip.GzipFile(filename="", mode="wb", fileobj=out, mtime=0, compresslevel=9) as gz:
        gz.write(raw)
    tmp = out_path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(out.getvalue())
    os.replace(tmp, out_path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
