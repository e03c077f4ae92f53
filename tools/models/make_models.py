#!/usr/bin/python3
"""Writes the project's generated network models (ONNX) into a models folder.

On this machine an "engine file" is an ONNX model that the GPU layer runs with OpenCV's dnn
module (docs/gpu_layer.md). The demo and test models are generated here at build time, with
fixed seeds, so the build is reproducible; real engines replace them in deployment.

Usage: make_models.py OUT_DIR [--stamp FILE]

Each model is a function registered with @model("relative/path"); it returns an
onnx.ModelProto. A file is rewritten only when its bytes change, so dependants do not rebuild.
Every Conv node must carry kernel_shape (OpenCV 4.6 cannot infer it): save() refuses a model
without it.
"""

import argparse
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
MODELS = {}


def model(path):
    def register(fn):
        if path in MODELS:
            raise ValueError("model registered twice: " + path)
        MODELS[path] = fn
        return fn
    return register


class Graph:
    """A small builder: named values, initialisers and nodes in order."""

    def __init__(self, seed):
        self.rng = np.random.default_rng(seed)
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []
        self.count = 0

    def name(self, prefix):
        self.count += 1
        return "%s_%d" % (prefix, self.count)

    def input(self, name, shape, elem=TensorProto.FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def output(self, value, name, shape, elem=TensorProto.FLOAT):
        if value != name:
            self.nodes.append(helper.make_node("Identity", [value], [name]))
        self.outputs.append(helper.make_tensor_value_info(name, elem, shape))
        return name

    def const(self, array, prefix="c"):
        name = self.name(prefix)
        self.initializers.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def node(self, op, inputs, **attrs):
        out = self.name(op.lower())
        self.nodes.append(helper.make_node(op, inputs, [out], **attrs))
        return out

    def conv(self, x, cin, cout, k=3, stride=1, weights=None, bias=True):
        """Conv with explicit kernel_shape and same padding for odd kernels."""
        if weights is None:
            scale = np.sqrt(2.0 / (cin * k * k))
            weights = (self.rng.standard_normal((cout, cin, k, k)) * scale).astype(np.float32)
        inputs = [x, self.const(weights.astype(np.float32), "w")]
        if bias:
            inputs.append(self.const((self.rng.standard_normal(cout) * 0.05).astype(np.float32), "b"))
        pad = k // 2
        return self.node("Conv", inputs, kernel_shape=[k, k], pads=[pad, pad, pad, pad],
                         strides=[stride, stride])

    def relu(self, x):
        return self.node("Relu", [x])

    def build(self, name):
        graph = helper.make_graph(self.nodes, name, self.inputs, self.outputs, self.initializers)
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="payload make_models")
        m.ir_version = 7
        return m


def check(m, path):
    for n in m.graph.node:
        if n.op_type == "Conv" and not any(a.name == "kernel_shape" for a in n.attribute):
            raise ValueError("%s: Conv %s without kernel_shape" % (path, n.name or n.output[0]))
    onnx.checker.check_model(m)


def save(m, out_dir, path):
    check(m, path)
    data = m.SerializeToString()
    target = os.path.join(out_dir, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.exists(target):
        with open(target, "rb") as f:
            if f.read() == data:
                return False
    tmp = target + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, target)
    return True


# --- Models of the GPU layer's own tests and benchmark -------------------------------------

BATCH = "batch"  # the dynamic batch dimension; outputs that follow it use the same symbol


@model("test/gpu_layer/conv_dynamic_batch.engine")
def conv_dynamic_batch():
    g = Graph(11)
    x = g.input("input", [BATCH, 3, 24, 32])
    y = g.relu(g.conv(x, 3, 8))
    g.output(y, "features", [BATCH, 8, 24, 32])
    return g.build("conv_dynamic_batch")


@model("test/gpu_layer/conv_static_batch.engine")
def conv_static_batch():
    g = Graph(12)
    x = g.input("input", [2, 3, 24, 32])
    y = g.relu(g.conv(x, 3, 8))
    g.output(y, "features", [2, 8, 24, 32])
    return g.build("conv_static_batch")


@model("test/gpu_layer/three_outputs.engine")
def three_outputs():
    g = Graph(13)
    x = g.input("image", [1, 3, 16, 16])
    a = g.conv(x, 3, 4)
    b = g.relu(g.conv(a, 4, 6, stride=2))
    c = g.node("GlobalAveragePool", [b])
    g.output(a, "stem", [1, 4, 16, 16])
    g.output(b, "stride2", [1, 6, 8, 8])
    g.output(c, "pooled", [1, 6, 1, 1])
    return g.build("three_outputs")


@model("test/gpu_layer/half_and_int64_outputs.engine")
def half_and_int64_outputs():
    g = Graph(14)
    x = g.input("input", [1, 3, 8, 8])
    y = g.conv(x, 3, 2)
    scaled = g.node("Mul", [y, g.const(np.array(40.0, dtype=np.float32))])
    half = g.node("Cast", [y], to=TensorProto.FLOAT16)
    wide = g.node("Cast", [scaled], to=TensorProto.INT64)
    g.output(half, "half_out", [1, 2, 8, 8], TensorProto.FLOAT16)
    g.output(wide, "int64_out", [1, 2, 8, 8], TensorProto.INT64)
    return g.build("half_and_int64_outputs")


@model("test/gpu_layer/int8_input.engine")
def int8_input():
    g = Graph(15)
    q = g.input("quantized", [1, 3, 16, 16], TensorProto.INT8)
    x = g.node("Cast", [q], to=TensorProto.FLOAT)
    x = g.node("Mul", [x, g.const(np.array(1.0 / 127.0, dtype=np.float32))])
    y = g.relu(g.conv(x, 3, 4))
    g.output(y, "features", [1, 4, 16, 16])
    return g.build("int8_input")


@model("test/gpu_layer/two_inputs.engine")
def two_inputs():
    g = Graph(16)
    t = g.input("template", [1, 3, 8, 8])
    s = g.input("search", [1, 3, 16, 16])
    g.output(g.relu(g.conv(t, 3, 4)), "template_features", [1, 4, 8, 8])
    g.output(g.relu(g.conv(s, 3, 4)), "search_features", [1, 4, 16, 16])
    return g.build("two_inputs")


@model("bench/gpu_layer/convnet_320.engine")
def bench_convnet():
    """A small backbone for timing the inference path (about 1 GMAC)."""
    g = Graph(17)
    x = g.input("input", [BATCH, 3, 320, 320])
    y = g.relu(g.conv(x, 3, 32, stride=2))
    channels = 32
    for out in (64, 128, 256):
        y = g.relu(g.conv(y, channels, out, stride=2))
        y = g.relu(g.conv(y, out, out))
        channels = out
    g.output(y, "features", [BATCH, 256, 20, 20])
    return g.build("bench_convnet")


# --- Siamese tracker (ketro_plugin) ----------------------------------------------------------
# The tracker's decode (docs/siamese.md): cls is a logit per 16-pixel cell of the 288-pixel
# search input; reg holds the left, top, right and bottom distances (search-input pixels) from
# each cell's point (16 * column, 16 * row) to the box edges.
#
# The colour network scores each cell by how much of it has the template's centre colour, and
# places each cell's box on the similarity centroid of an 11 x 11-cell window around it, sized
# from the second moments (a uniform rectangle of side w has variance w^2 / 12). It tracks
# uniformly coloured targets with sub-cell accuracy, so that decode, gate and states run on real
# scores; it is no visual tracker.

KETRO_TEMPLATE = 127
KETRO_SEARCH = 288
KETRO_STRIDE = 16
KETRO_CELLS = KETRO_SEARCH // KETRO_STRIDE


def ketro_colour_heads(g, template, search, cls_channels=1, reg_channels=4):
    centre = g.node("Slice", [template,
                              g.const(np.array([56, 56], dtype=np.int64)),
                              g.const(np.array([71, 71], dtype=np.int64)),
                              g.const(np.array([2, 3], dtype=np.int64))])
    colour = g.node("GlobalAveragePool", [centre])
    colour = g.node("Resize", [colour, "",
                               g.const(np.array([1, 1, KETRO_SEARCH, KETRO_SEARCH],
                                                dtype=np.float32))], mode="nearest")
    diff = g.node("Sub", [search, colour])
    sq = g.node("Mul", [diff, diff])
    dist = g.conv(sq, 3, 1, k=1, weights=np.ones((1, 3, 1, 1), np.float32), bias=False)
    sim = g.node("Exp", [g.node("Mul", [dist, g.const(np.array(-4.0, dtype=np.float32))])])
    centres = np.arange(KETRO_SEARCH, dtype=np.float32) + 0.5
    ramp_x = np.tile(centres, (KETRO_SEARCH, 1)).reshape(1, 1, KETRO_SEARCH, KETRO_SEARCH)
    ramp_y = ramp_x.transpose(0, 1, 3, 2).copy()
    sx = g.node("Mul", [sim, g.const(ramp_x)])
    sy = g.node("Mul", [sim, g.const(ramp_y)])
    sxx = g.node("Mul", [sx, g.const(ramp_x)])
    syy = g.node("Mul", [sy, g.const(ramp_y)])
    stack = g.node("Concat", [sim, sx, sy, sxx, syy], axis=1)
    cells = g.node("AveragePool", [stack], kernel_shape=[KETRO_STRIDE, KETRO_STRIDE],
                   strides=[KETRO_STRIDE, KETRO_STRIDE])
    window = g.node("AveragePool", [cells], kernel_shape=[11, 11], strides=[1, 1],
                    pads=[5, 5, 5, 5])

    def channel(x, c):
        return g.node("Slice", [x, g.const(np.array([c], dtype=np.int64)),
                                g.const(np.array([c + 1], dtype=np.int64)),
                                g.const(np.array([1], dtype=np.int64))])

    # cls: 12 x (similar fraction of the cell) - 3.
    fraction = channel(cells, 0)
    cls = g.node("Add", [g.node("Mul", [fraction, g.const(np.array(12.0, dtype=np.float32))]),
                         g.const(np.array(-3.0, dtype=np.float32))])
    # Moments with a weak prior (a 64-pixel box on the cell's point) where nothing is similar.
    eps = 1e-3
    points = (np.arange(KETRO_CELLS, dtype=np.float32) * KETRO_STRIDE)
    gx = np.tile(points, (KETRO_CELLS, 1)).reshape(1, 1, KETRO_CELLS, KETRO_CELLS)
    gy = gx.transpose(0, 1, 3, 2).copy()
    prior_var = np.float32(64.0 * 64.0 / 12.0)
    m0 = g.node("Add", [channel(window, 0), g.const(np.array(eps, dtype=np.float32))])

    def mean(c, prior):
        return g.node("Div", [g.node("Add", [channel(window, c), g.const(prior * eps)]), m0])

    cx = mean(1, gx)
    cy = mean(2, gy)
    ex2 = mean(3, gx * gx + prior_var)
    ey2 = mean(4, gy * gy + prior_var)

    def side(e2, c):
        var = g.node("Relu", [g.node("Sub", [e2, g.node("Mul", [c, c])])])
        full = g.node("Sqrt", [g.node("Add", [g.node("Mul", [var, g.const(np.array(12.0, dtype=np.float32))]),
                                               g.const(np.array(1.0, dtype=np.float32))])])
        return g.node("Mul", [full, g.const(np.array(0.5, dtype=np.float32))])

    half_w = side(ex2, cx)
    half_h = side(ey2, cy)
    off_x = g.node("Sub", [cx, g.const(gx)])
    off_y = g.node("Sub", [cy, g.const(gy)])
    left = g.node("Sub", [half_w, off_x])
    right = g.node("Add", [half_w, off_x])
    top = g.node("Sub", [half_h, off_y])
    bottom = g.node("Add", [half_h, off_y])
    reg = g.node("Concat", [left, top, right, bottom][:reg_channels], axis=1)
    if cls_channels != 1:
        cls = g.node("Concat", [cls] * cls_channels, axis=1)
    return cls, reg


def ketro_colour(seed, name, template_rank=4, cls_channels=1, reg_channels=4, half=False):
    g = Graph(seed)
    elem = TensorProto.FLOAT16 if half else TensorProto.FLOAT
    t_shape = [1, 3, KETRO_TEMPLATE, KETRO_TEMPLATE][4 - template_rank:]
    t = g.input("template", t_shape, elem)
    s = g.input("search", [1, 3, KETRO_SEARCH, KETRO_SEARCH], elem)
    if half:
        t = g.node("Cast", [t], to=TensorProto.FLOAT)
        s = g.node("Cast", [s], to=TensorProto.FLOAT)
    if template_rank == 3:
        t = g.node("Unsqueeze", [t, g.const(np.array([0], dtype=np.int64))])
    cls, reg = ketro_colour_heads(g, t, s, cls_channels, reg_channels)
    if half:
        cls = g.node("Cast", [cls], to=TensorProto.FLOAT16)
        reg = g.node("Cast", [reg], to=TensorProto.FLOAT16)
    g.output(cls, "cls", [1, cls_channels, KETRO_CELLS, KETRO_CELLS], elem)
    g.output(reg, "reg", [1, reg_channels, KETRO_CELLS, KETRO_CELLS], elem)
    return g.build(name)


@model("IA_engine/tracker/ketro_search288_fp16/ketro_search288_fp16.engine")
def ketro_demo():
    """The deployed demo engine: the colour network (float I/O despite the folder's name)."""
    return ketro_colour(40, "ketro_colour")


@model("test/ketro_plugin/colour_fp32/ketro_colour_fp32.engine")
def ketro_test_colour():
    return ketro_colour(40, "ketro_colour")


@model("test/ketro_plugin/faulty/cls_two_channels.engine")
def ketro_cls_two_channels():
    return ketro_colour(41, "ketro_cls_two_channels", cls_channels=2)


@model("test/ketro_plugin/faulty/rank3_template.engine")
def ketro_rank3_template():
    return ketro_colour(42, "ketro_rank3_template", template_rank=3, reg_channels=3)


@model("test/ketro_plugin/faulty/half_io.engine")
def ketro_half_io():
    return ketro_colour(43, "ketro_half_io", half=True)


def resnet18_trunk(g, x):
    """ResNet-18 conv1 to layer3 (stride 16), random weights, batch norm folded away."""
    y = g.relu(g.conv(x, 3, 64, k=7, stride=2))
    y = g.node("MaxPool", [y], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    channels = 64
    for out, stride in ((64, 1), (128, 2), (256, 2)):
        for block in range(2):
            s = stride if block == 0 else 1
            z = g.relu(g.conv(y, channels, out, stride=s))
            z = g.conv(z, out, out)
            shortcut = y if (s == 1 and channels == out) else g.conv(y, channels, out, k=1, stride=s)
            y = g.relu(g.node("Add", [z, shortcut]))
            channels = out
    return y


@model("bench/ketro_plugin/resnet18_search288/ketro_resnet18_search288.engine")
def ketro_resnet18():
    """Benchmark network: a ResNet-18 trunk on both inputs, the template's pooled features
    modulating the search features, and 3 x 3 cls and reg heads."""
    g = Graph(44)
    t = g.input("template", [1, 3, KETRO_TEMPLATE, KETRO_TEMPLATE])
    s = g.input("search", [1, 3, KETRO_SEARCH, KETRO_SEARCH])
    tf = g.node("GlobalAveragePool", [resnet18_trunk(g, t)])
    tf = g.node("Resize", [tf, "", g.const(np.array([1, 1, KETRO_CELLS, KETRO_CELLS],
                                                     dtype=np.float32))], mode="nearest")
    sf = resnet18_trunk(g, s)
    joint = g.node("Mul", [sf, tf])
    head = g.relu(g.conv(joint, 256, 256))
    g.output(g.conv(head, 256, 1), "cls", [1, 1, KETRO_CELLS, KETRO_CELLS])
    g.output(g.conv(head, 256, 4), "reg", [1, 4, KETRO_CELLS, KETRO_CELLS])
    return g.build("ketro_resnet18")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--stamp")
    args = parser.parse_args(argv)
    written = 0
    for path, build in sorted(MODELS.items()):
        written += save(build(), args.out_dir, path)
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("%d models\n" % len(MODELS))
    print("make_models: %d models in %s (%d rewritten)" % (len(MODELS), args.out_dir, written))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
