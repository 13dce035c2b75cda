"""A small numpy evaluator for the DeepFilterNet3 ONNX graphs.

It covers the operators those graphs use (opset 12) and evaluates a whole sequence at once,
so it serves as the reference for the streaming engine: running it over N frames and
reading frame t gives what a frame-by-frame executor must produce at step t.

Every value carries a flag telling whether it depends on graph input data; the converter
uses it to fold the shape arithmetic away.
"""

import numpy as np
from onnx import helper, numpy_helper


def attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def sigmoid(x):
    return (1.0 / (1.0 + np.exp(-x))).astype(np.float32)


def conv2d(x, w, b, strides, pads, dilations, group):
    """x [N, C, H, W], w [M, C/group, kh, kw], pads [h0, w0, h1, w1]."""
    n, c, h, wd = x.shape
    m, cg, kh, kw = w.shape
    xp = np.pad(x, ((0, 0), (0, 0), (pads[0], pads[2]), (pads[1], pads[3])))
    sh, sw = strides
    dh, dw = dilations
    oh = (xp.shape[2] - dh * (kh - 1) - 1) // sh + 1
    ow = (xp.shape[3] - dw * (kw - 1) - 1) // sw + 1
    out = np.zeros((n, m, oh, ow), dtype=np.float64)
    mg = m // group
    for g in range(group):
        xg = xp[:, g * cg:(g + 1) * cg].astype(np.float64)
        wg = w[g * mg:(g + 1) * mg].astype(np.float64)
        for i in range(kh):
            for j in range(kw):
                patch = xg[:, :, i * dh: i * dh + sh * (oh - 1) + 1: sh, j * dw: j * dw + sw * (ow - 1) + 1: sw]
                out[:, g * mg:(g + 1) * mg] += np.einsum("nchw,mc->nmhw", patch, wg[:, :, i, j])
    if b is not None:
        out += b.reshape(1, -1, 1, 1)
    return out.astype(np.float32)


def conv_transpose2d(x, w, b, strides, pads, output_padding, group):
    """x [N, C, H, W], w [C, M/group, kh, kw]."""
    n, c, h, wd = x.shape
    _, mg, kh, kw = w.shape
    sh, sw = strides
    full_h = (h - 1) * sh + kh + output_padding[0]
    full_w = (wd - 1) * sw + kw + output_padding[1]
    full = np.zeros((n, mg * group, full_h, full_w), dtype=np.float64)
    cg = c // group
    for g in range(group):
        xg = x[:, g * cg:(g + 1) * cg].astype(np.float64)
        wg = w[g * cg:(g + 1) * cg].astype(np.float64)
        for i in range(kh):
            for j in range(kw):
                contrib = np.einsum("nchw,cm->nmhw", xg, wg[:, :, i, j])
                full[:, g * mg:(g + 1) * mg, i: i + sh * (h - 1) + 1: sh, j: j + sw * (wd - 1) + 1: sw] += contrib
    out = full[:, :, pads[0]: full_h - pads[2], pads[1]: full_w - pads[3]]
    if b is not None:
        out = out + b.reshape(1, -1, 1, 1)
    return out.astype(np.float32)


def gru(x, w, r, b, h0, hidden, linear_before_reset):
    """ONNX GRU, one direction, gate order z r h. x [T, B, I]; returns Y [T, 1, B, H], Y_h."""
    assert linear_before_reset == 1
    w = w[0].astype(np.float64)
    r = r[0].astype(np.float64)
    b = b[0].astype(np.float64) if b is not None else np.zeros(6 * hidden)
    wb, rb = b[:3 * hidden], b[3 * hidden:]
    h = h0[0].astype(np.float64) if h0 is not None else np.zeros((x.shape[1], hidden))
    ys = []
    for t in range(x.shape[0]):
        gx = x[t].astype(np.float64) @ w.T + wb
        gh = h @ r.T + rb
        z = 1 / (1 + np.exp(-(gx[:, :hidden] + gh[:, :hidden])))
        rr = 1 / (1 + np.exp(-(gx[:, hidden:2 * hidden] + gh[:, hidden:2 * hidden])))
        hh = np.tanh(gx[:, 2 * hidden:] + rr * gh[:, 2 * hidden:])
        h = (1 - z) * hh + z * h
        ys.append(h.copy())
    y = np.stack(ys)[:, None].astype(np.float32)
    return y, h[None].astype(np.float32)


class Value:
    __slots__ = ("data", "dynamic")

    def __init__(self, data, dynamic):
        self.data = data
        self.dynamic = dynamic


def run_node(node, ins):
    """Evaluates one node; `ins` are numpy arrays (None for absent optional inputs)."""
    op = node.op_type
    a = attrs(node)
    if op == "Constant":
        return [numpy_helper.to_array(a["value"])]
    if op == "Shape":
        return [np.array(ins[0].shape, dtype=np.int64)]
    if op == "Gather":
        return [np.take(ins[0], ins[1], axis=a.get("axis", 0))]
    if op == "Unsqueeze":
        y = ins[0]
        for ax in sorted(a["axes"]):
            y = np.expand_dims(y, ax if ax >= 0 else ax + y.ndim + 1)
        return [y]
    if op == "Squeeze":
        return [np.squeeze(ins[0], axis=tuple(a["axes"]))]
    if op == "Concat":
        return [np.concatenate(ins, axis=a["axis"])]
    if op == "Reshape":
        shape = [int(s) for s in ins[1]]
        shape = [ins[0].shape[i] if s == 0 else s for i, s in enumerate(shape)]
        return [ins[0].reshape(shape)]
    if op == "Slice":
        data, starts, ends = ins[0], ins[1], ins[2]
        axes = ins[3] if len(ins) > 3 and ins[3] is not None else range(len(starts))
        steps = ins[4] if len(ins) > 4 and ins[4] is not None else [1] * len(starts)
        sl = [slice(None)] * data.ndim
        for s, e, ax, st in zip(starts, ends, axes, steps):
            dim = data.shape[ax]
            s, e, st = int(s), int(e), int(st)
            if st > 0:
                s = max(0, min(dim, s + dim if s < 0 else s))
                e = max(0, min(dim, e + dim if e < 0 else e))
            else:
                s = max(-1, min(dim - 1, s + dim if s < 0 else s))
                e = max(-1, min(dim - 1, e + dim if e < 0 else e))
                if e < 0:
                    e = None
            sl[ax] = slice(s, e, st)
        return [data[tuple(sl)]]
    if op == "Transpose":
        return [np.transpose(ins[0], a["perm"])]
    if op == "ConstantOfShape":
        v = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
        return [np.full([int(s) for s in ins[0]], v[0], dtype=v.dtype)]
    if op == "Cast":
        to = {1: np.float32, 6: np.int32, 7: np.int64}[a["to"]]
        return [ins[0].astype(to)]
    if op == "Pad":
        pads = [int(p) for p in ins[1]]
        n = ins[0].ndim
        value = float(ins[2]) if len(ins) > 2 and ins[2] is not None else 0.0
        assert a.get("mode", b"constant") == b"constant"
        return [np.pad(ins[0], [(pads[i], pads[i + n]) for i in range(n)], constant_values=value)]
    if op == "Conv":
        k = a["kernel_shape"]
        return [conv2d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a.get("strides", [1, 1]),
                       a.get("pads", [0, 0, 0, 0]), a.get("dilations", [1, 1]), a.get("group", 1))]
    if op == "ConvTranspose":
        assert a.get("dilations", [1, 1]) == [1, 1]
        return [conv_transpose2d(ins[0], ins[1], ins[2] if len(ins) > 2 else None, a["strides"],
                                 a.get("pads", [0, 0, 0, 0]), a.get("output_padding", [0, 0]),
                                 a.get("group", 1))]
    if op == "Einsum":
        eq = a["equation"].decode()
        return [np.einsum(eq, ins[0].astype(np.float64), ins[1].astype(np.float64)).astype(np.float32)]
    if op == "GRU":
        y, yh = gru(ins[0], ins[1], ins[2], ins[3] if len(ins) > 3 else None,
                    ins[5] if len(ins) > 5 else None, a["hidden_size"], a.get("linear_before_reset", 0))
        return [y, yh]
    if op == "MatMul":
        return [np.matmul(ins[0].astype(np.float64), ins[1].astype(np.float64)).astype(np.float32)]
    if op == "Add":
        return [(ins[0] + ins[1]).astype(np.result_type(ins[0], ins[1]))]
    if op == "Mul":
        return [(ins[0] * ins[1]).astype(np.result_type(ins[0], ins[1]))]
    if op == "Relu":
        return [np.maximum(ins[0], 0).astype(ins[0].dtype)]
    if op == "Sigmoid":
        return [sigmoid(ins[0].astype(np.float64))]
    if op == "Tanh":
        return [np.tanh(ins[0].astype(np.float64)).astype(np.float32)]
    raise NotImplementedError(op)


# Operators whose output depends only on the shape of their input, never on its values.
SHAPE_ONLY = {"Shape"}


def evaluate(model, inputs, keep_all=False):
    """Runs the graph on `inputs` (name -> array). Returns (outputs dict, values dict)."""
    g = model.graph
    vals = {}
    for init in g.initializer:
        vals[init.name] = Value(numpy_helper.to_array(init), False)
    for name, arr in inputs.items():
        vals[name] = Value(arr, True)
    for node in g.node:
        ins = [vals[i].data if i else None for i in node.input]
        outs = run_node(node, ins)
        dyn = node.op_type not in SHAPE_ONLY and any(vals[i].dynamic for i in node.input if i)
        for name, o in zip(node.output, outs):
            vals[name] = Value(o, dyn)
    outputs = {o.name: vals[o.name].data for o in g.output}
    return outputs, (vals if keep_all else None)
