#!/usr/bin/python3
"""Writes the ONNX graph (NCHW, batch 1) of a network description of the network writer:
the external reference that OpenCV's dnn module runs for the CNN tests.
Usage: onnx_from_description.py DESCRIPTION.json OUTPUT.onnx"""
import json
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto


class Graph:
    def __init__(self):
        self.nodes, self.inits, self.count = [], [], 0

    def name(self, base):
        self.count += 1
        return f"{base}{self.count}"

    def const(self, values, dtype=np.float32):
        n = self.name("c")
        self.inits.append(numpy_helper.from_array(np.asarray(values, dtype=dtype), n))
        return n

    def op(self, kind, inputs, **attrs):
        out = self.name(kind.lower())
        self.nodes.append(helper.make_node(kind, inputs, [out], **attrs))
        return out


def channel_slice(g, x, start, length):
    return g.op("Slice", [x, g.const([start], np.int64), g.const([start + length], np.int64), g.const([1], np.int64)])


def module(g, m, x):
    t, f, ts = m["type"], m.get("fields", []), m.get("tensors", [])
    c_in, c_out = m["input"][0], m["output"][0]
    if t == "Sequential":
        for child in m["children"]:
            x = module(g, child, x)
        return x
    if t == "DepthConcat":
        return g.op("Concat", [module(g, child, x) for child in m["children"]], axis=1)
    if t == "Copy":
        return x
    if t in ("ReLU", "Sigmoid", "Tanh"):
        return g.op({"ReLU": "Relu"}.get(t, t), [x])
    if t == "MulConstant":
        return g.op("Mul", [x, g.const(ts[0]["data"][0])])
    if t == "PReLU":
        return g.op("PRelu", [x, g.const(np.reshape(ts[0]["data"], (c_in, 1, 1)))])
    if t == "SpatialBatchNormalization":
        return g.op("BatchNormalization", [x, g.const(ts[0]["data"]), g.const(ts[1]["data"]),
                                           g.const(np.zeros(c_in)), g.const(np.ones(c_in))], epsilon=0.0)
    if t.startswith("SpatialMaxPooling") or t.startswith("SpatialAveragePooling"):
        pr, pc = (f[0], f[1]) if t.endswith("Padded") else (0, 0)
        kr, kc, dr, dc = f[-4:]
        kind = "MaxPool" if "Max" in t else "AveragePool"
        attrs = dict(kernel_shape=[kr, kc], strides=[dr, dc], pads=[pr, pc, pr, pc])
        if kind == "AveragePool":
            attrs["count_include_pad"] = 1
        return g.op(kind, [x], **attrs)
    if t == "Linear":
        flat = g.op("Flatten", [x], axis=1)
        y = g.op("Gemm", [flat, g.const(np.reshape(ts[0]["data"], (f[1], f[0]))), g.const(ts[1]["data"])], transB=1)
        return g.op("Reshape", [y, g.const([1, c_out, 1, 1], np.int64)])
    if t == "View":
        return g.op("Reshape", [x, g.const([1] + m["output"], np.int64)])
    if t == "L2Normalize":
        return g.op("LpNormalization", [x], axis=1, p=2)
    if t == "Narrow":
        return channel_slice(g, x, f[0], f[1])
    if t == "DepthSum":
        k = f[0]
        total = channel_slice(g, x, 0, c_out)
        for group in range(1, k):
            total = g.op("Add", [total, channel_slice(g, x, group * c_out, c_out)])
        return total
    raise ValueError(f"no ONNX form for {t}")


def main():
    with open(sys.argv[1]) as f:
        root = json.load(f)
    g = Graph()
    out = module(g, root, "input")
    graph = helper.make_graph(
        g.nodes, "network",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1] + root["input"])],
        [helper.make_tensor_value_info(out, TensorProto.FLOAT, [1] + root["output"])], g.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)])
    model.ir_version = 6
    onnx.checker.check_model(model)
    onnx.save(model, sys.argv[2])


if __name__ == "__main__":
    main()
