#!/usr/bin/python3
"""Writes the project's generated network models (ONNX) into a models folder.

On this machine an "engine file" is an ONNX model that the GPU layer runs with OpenCV's dnn
module (docs/gpu_layer.md). The demo and test models are generated here at build time, with
fixed seeds, so the build is reproducible; real engines replace them in deployment.

Usage: make_models.py OUT_DIR [--stamp FILE]

Each model is a function registered with @model("relative/path"); it returns an
onnx.ModelProto, or bytes for a file that goes with a model (its metadata). A file is rewritten only when its bytes change, so dependants do not rebuild.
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

    def __init__(self, seed, opset=OPSET):
        self.opset = opset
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
        m = helper.make_model(graph, opset_imports=[helper.make_opsetid("", self.opset)],
                              producer_name="payload make_models")
        m.ir_version = 7
        return m


def check(m, path):
    for n in m.graph.node:
        if n.op_type == "Conv" and not any(a.name == "kernel_shape" for a in n.attribute):
            raise ValueError("%s: Conv %s without kernel_shape" % (path, n.name or n.output[0]))
    onnx.checker.check_model(m)


def save(m, out_dir, path):
    if isinstance(m, bytes):  # a data file (model metadata) rather than a model
        data = m
    else:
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


@model("test/gpu_layer/correlation.engine")
def correlation():
    """Convolutions whose weights are inputs (a Siamese tracker's correlation of the search
    features with the template's): a dense one and a dilated depthwise one."""
    g = Graph(18)
    k = g.input("kernel", [2, 3, 5, 5])
    dk = g.input("depthwise_kernel", [3, 1, 3, 3])
    s = g.input("search", [1, 3, 16, 16])
    dense = g.node("Conv", [s, k], kernel_shape=[5, 5], pads=[2, 2, 2, 2])
    depthwise = g.node("Conv", [s, dk], kernel_shape=[3, 3], pads=[2, 2, 2, 2], dilations=[2, 2],
                       group=3)
    g.output(dense, "dense", [1, 2, 16, 16])
    g.output(depthwise, "depthwise", [1, 3, 16, 16])
    return g.build("correlation")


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


# --- Models of the AI vision detector plugin (ia_vision_plugin) ----------------------------
#
# Stand-ins for YOLO-style detection and segmentation engines whose answers tests can predict:
# they find bright (or red) regions. A mask of the region's pixels is cut into blocks whose
# mass and first and second moments come from one strided convolution; a second convolution
# adds the blocks of a window centred on each candidate cell, so a candidate's box is the mean
# and the spread (sqrt(12 var), a uniform region's extent) of the mask in its window: exact to
# a fraction of a pixel, not to a cell, for a region the window holds. The score is the share of
# a larger window's mask that the candidate's window holds, so the candidates that hold a whole
# region score highest and the detector's suppression keeps one of them.

IA_SIDE = 640
LUMA_RGB = (0.299, 0.587, 0.114)
REDNESS_RGB = (1.0, -0.5, -0.5)
BRIGHT = (LUMA_RGB, 0.55)  # channel weights (RGB input) and threshold of a mask
RED = (REDNESS_RGB, 0.45)
MASK_STEEPNESS = 20.0  # the mask rises from 0 at the threshold to 1 at threshold + 1/20
SCORE_EPSILON = 64.0  # mask pixels: a region of a few pixels scores low
IA_OPSET = 10  # graphs holding masks (see ia_masks)


def ia_masks(g, x, specs):
    """[1, len(specs), S, S]: per spec, 0 below its threshold, 1 from threshold + 1/steepness."""
    # One 1x1 convolution to the scaled, shifted weighted sum and a Clip to [0, 1], which
    # OpenCV's dnn fuses into the convolution: a single full-resolution pass with one output
    # plane per mask. The former two ramps per mask (a second plane, a Split and a Sub) gave the
    # same values at about 1.3 times the cost. OpenCV 4.6 reads Clip's bounds only as the
    # attributes of opsets before 11, hence IA_OPSET for every graph that holds a mask.
    assert g.opset <= 10, "Clip with min/max attributes needs opset <= 10"
    n = len(specs)
    w = np.zeros((n, 3, 1, 1), np.float32)
    b = np.zeros(n, np.float32)
    for i, (weights, threshold) in enumerate(specs):
        w[i, :, 0, 0] = np.array(weights) * MASK_STEEPNESS
        b[i] = -MASK_STEEPNESS * threshold
    z = g.node("Conv", [x, g.const(w, "w"), g.const(b, "b")], kernel_shape=[1, 1])
    return g.node("Clip", [z], min=0.0, max=1.0)


def ia_masks_ramps(g, x, specs):
    """The same masks as ia_masks, each as the difference of two clipped ramps (the former
    graph)."""
    n = len(specs)
    w = np.zeros((2 * n, 3, 1, 1), np.float32)
    b = np.zeros(2 * n, np.float32)
    for i, (weights, threshold) in enumerate(specs):
        for k in (0, 1):
            w[2 * i + k, :, 0, 0] = np.array(weights) * MASK_STEEPNESS
            b[2 * i + k] = -MASK_STEEPNESS * threshold - k
    z = g.relu(g.node("Conv", [x, g.const(w, "w"), g.const(b, "b")], kernel_shape=[1, 1]))
    parts = ia_split(g, z, 2 * n)
    masks = [g.node("Sub", [parts[2 * i], parts[2 * i + 1]]) for i in range(n)]
    return masks[0] if n == 1 else g.node("Concat", masks, axis=1)


def ia_block_moments(g, masks, n, block):
    """[1, 5n, S/block, S/block]: per mask, sum, sum dx, sum dy, sum dx^2, sum dy^2 of each
    block, dx and dy measured from the block's centre."""
    d = np.arange(block, dtype=np.float32) - (block - 1) / 2.0
    dx = np.tile(d, (block, 1))
    dy = dx.T
    kernels = np.stack([np.ones_like(dx), dx, dy, dx * dx, dy * dy])
    w = np.tile(kernels[:, None, :, :], (n, 1, 1, 1)).astype(np.float32)
    return g.node("Conv", [masks, g.const(w, "w")], kernel_shape=[block, block],
                  strides=[block, block], group=n)


def ia_window_geometry(block, stride, window):
    k = window // block
    step = stride // block
    pad = k // 2 - stride // (2 * block)
    assert k * block == window and step * block == stride and pad >= 0
    offsets = block * (np.arange(k) - pad) + block / 2.0 - stride / 2.0
    return k, step, pad, offsets.astype(np.float32)


def ia_window_moments(g, blocks, n, block, stride, window):
    """Per mask, the five moments of a window x window area about each candidate cell's centre
    (cells of `stride` pixels), from the block moments."""
    # Every weight of the window is a product of a horizontal and a vertical factor (1, the
    # offset or its square), so the window is a horizontal pass to eight sums per mask (m0, ox m0,
    # ox^2 m0, m1, ox m1, m2, m3, m4) and a vertical pass that combines them: 11 window lengths
    # of work per cell and mask against 25 window areas for the square kernel (0.37 ms against
    # 1.08 ms for the demo, one thread). The sums are taken in another order, so the outputs
    # move by float rounding, which the variance's cancellation amplifies in the widths of
    # candidates whose window holds little of a region (up to about 1e-3 of a pixel there).
    k, step, pad, off = ia_window_geometry(block, stride, window)
    one = np.ones(k, np.float32)
    h = np.zeros((8 * n, 5, 1, k), np.float32)
    v = np.zeros((5 * n, 8, k, 1), np.float32)
    for c in range(n):
        o = 8 * c
        h[o + 0, 0, 0] = one
        h[o + 1, 0, 0] = off
        h[o + 2, 0, 0] = off * off
        h[o + 3, 1, 0] = one
        h[o + 4, 1, 0] = off
        h[o + 5, 2, 0] = one
        h[o + 6, 3, 0] = one
        h[o + 7, 4, 0] = one
        o = 5 * c
        v[o + 0, 0, :, 0] = one
        v[o + 1, 3, :, 0] = one
        v[o + 1, 1, :, 0] = one
        v[o + 2, 5, :, 0] = one
        v[o + 2, 0, :, 0] = off
        v[o + 3, 6, :, 0] = one
        v[o + 3, 4, :, 0] = 2.0
        v[o + 3, 2, :, 0] = one
        v[o + 4, 7, :, 0] = one
        v[o + 4, 5, :, 0] = 2.0 * off
        v[o + 4, 0, :, 0] = off * off
    rows = g.node("Conv", [blocks, g.const(h, "w")], kernel_shape=[1, k], strides=[1, step],
                  pads=[0, pad, 0, pad], group=n)
    return g.node("Conv", [rows, g.const(v, "w")], kernel_shape=[k, 1], strides=[step, 1],
                  pads=[pad, 0, pad, 0], group=n)


def ia_window_moments_square(g, blocks, n, block, stride, window):
    """ia_window_moments with one square kernel (the former graph)."""
    k, step, pad, off = ia_window_geometry(block, stride, window)
    ox = np.tile(off, (k, 1))
    oy = ox.T
    w = np.zeros((5 * n, 5, k, k), np.float32)
    for c in range(n):
        o = 5 * c
        w[o + 0, 0] = 1.0
        w[o + 1, 1] = 1.0
        w[o + 1, 0] = ox
        w[o + 2, 2] = 1.0
        w[o + 2, 0] = oy
        w[o + 3, 3] = 1.0
        w[o + 3, 1] = 2.0 * ox
        w[o + 3, 0] = ox * ox
        w[o + 4, 4] = 1.0
        w[o + 4, 2] = 2.0 * oy
        w[o + 4, 0] = oy * oy
    return g.node("Conv", [blocks, g.const(w, "w")], kernel_shape=[k, k], strides=[step, step],
                  pads=[pad, pad, pad, pad], group=n)


def ia_window_mass(g, blocks, n, block, stride, window, square=False):
    """[1, 1, G, G]: the mask mass of all masks in a window x window area around each cell."""
    k, step, pad, _ = ia_window_geometry(block, stride, window)
    # Only each mask's mass channel counts: the window sums those alone, not four more channels
    # with zero weights; and a sum over a square is a sum of row sums.
    parts = ia_split(g, blocks, 5 * n)
    masses = parts[0] if n == 1 else g.node("Concat", [parts[5 * c] for c in range(n)], axis=1)
    if square:  # the former graph
        w = np.ones((1, n, k, k), np.float32)
        return g.node("Conv", [masses, g.const(w, "w")], kernel_shape=[k, k], strides=[step, step],
                      pads=[pad, pad, pad, pad])
    rows = g.node("Conv", [masses, g.const(np.ones((1, n, 1, k), np.float32), "w")],
                  kernel_shape=[1, k], strides=[1, step], pads=[0, pad, 0, pad])
    return g.node("Conv", [rows, g.const(np.ones((1, 1, k, 1), np.float32), "w")],
                  kernel_shape=[k, 1], strides=[step, 1], pads=[pad, 0, pad, 0])


def ia_scalar(g, op, x, value):
    return g.node(op, [x, g.const(np.array(value, dtype=np.float32))])


def ia_split(g, x, parts):
    outs = [g.name("part") for _ in range(parts)]
    g.nodes.append(helper.make_node("Split", [x], outs, axis=1))
    return outs


def ia_boxes(g, moments, stride, grid):
    """cx, cy, w, h maps ([1, 1, G, G], network pixels) from the five window moments."""
    m0, mx, my, mxx, myy = ia_split(g, moments, 5)
    den = ia_scalar(g, "Add", m0, SCORE_EPSILON * 1e-3)
    centres = (np.arange(grid, dtype=np.float32) * stride + stride / 2.0)
    out = []
    for first, second, axis in ((mx, mxx, 1), (my, myy, 0)):
        mean = g.node("Div", [first, den])
        var = g.node("Sub", [g.node("Div", [second, den]), g.node("Mul", [mean, mean])])
        width = g.node("Sqrt", [ia_scalar(g, "Add", g.relu(ia_scalar(g, "Mul", var, 12.0)), 1.0)])
        grid_map = np.tile(centres, (grid, 1)) if axis == 1 else np.tile(centres[:, None], (1, grid))
        centre = g.node("Add", [mean, g.const(grid_map.reshape(1, 1, grid, grid))])
        out.append((centre, width))
    (cx, w), (cy, h) = out
    return cx, cy, w, h


def ia_score(g, mass, total):
    return g.node("Div", [mass, ia_scalar(g, "Add", total, SCORE_EPSILON)])


def ia_detections(g, x, block=8, stride=16, window=128, big=192, side=IA_SIDE, former=False):
    """Candidate maps of the bright-region detector: cx, cy, w, h and score, [1, 1, G, G].
    `former`: the former graph (two-ramp masks, square windows), the tests' reference."""
    masks = (ia_masks_ramps if former else ia_masks)(g, x, [BRIGHT])
    blocks = ia_block_moments(g, masks, 1, block)
    moments = (ia_window_moments_square if former else ia_window_moments)(g, blocks, 1, block,
                                                                          stride, window)
    total = ia_window_mass(g, blocks, 1, block, stride, big, square=former)
    grid = side // stride
    cx, cy, w, h = ia_boxes(g, moments, stride, grid)
    score = ia_score(g, ia_split(g, moments, 5)[0], total)
    return [cx, cy, w, h], score, grid * grid


def ia_class_channels(g, score, weights, biases):
    """One channel per (weight, bias): weight * score + bias."""
    w = np.array(weights, np.float32).reshape(-1, 1, 1, 1)
    b = np.array(biases, np.float32)
    return g.node("Conv", [score, g.const(w, "w"), g.const(b, "b")], kernel_shape=[1, 1])


def ia_candidates(g, channels, count, batch_dim=1):
    """Concatenated maps as [batch, C, N] (channel-major candidates)."""
    joined = g.node("Concat", channels, axis=1)
    shape = np.array([batch_dim, -1, count], dtype=np.int64)
    return g.node("Reshape", [joined, g.const(shape, "shape")])


def ia_input(g, elem=TensorProto.FLOAT, batch=1, side=IA_SIDE):
    """The network input, as float values in [0, 1]."""
    x = g.input("images", [batch, 3, side, side], elem)
    if elem == TensorProto.INT8:  # the imaging layer writes round(value * 127)
        return g.node("Mul", [g.node("Cast", [x], to=TensorProto.FLOAT),
                              g.const(np.array(1.0 / 127.0, dtype=np.float32))])
    if elem == TensorProto.UINT8:
        return g.node("Mul", [g.node("Cast", [x], to=TensorProto.FLOAT),
                              g.const(np.array(1.0 / 255.0, dtype=np.float32))])
    return x


def ia_yolo80(g, x, logits=False, former=False):
    """[1, 84, N]: four box values, class 0 the region score, classes 1..79 small."""
    box, score, count = ia_detections(g, x, former=former)
    if logits:  # scores as integral logits (read through the logistic function)
        score = ia_scalar(g, "Add", ia_scalar(g, "Mul", score, 12.0), -6.0)
        others = ia_class_channels(g, score, [0.0] * 79, [-6.0] * 79)
    else:
        others = ia_class_channels(g, score, [0.02] * 79, [0.0] * 79)
    return ia_candidates(g, box + [score, others], count), count


def ia_detector_model(name, channel_major=True, elem_in=TensorProto.FLOAT,
                      elem_out=TensorProto.FLOAT, logits=False, dynamic=False, side=IA_SIDE,
                      former=False):
    g = Graph(40, IA_OPSET)
    batch = BATCH if dynamic else 1
    x = ia_input(g, elem_in, batch, side)
    if side == IA_SIDE:
        y, count = ia_yolo80(g, x, logits, former)
    else:
        box, score, count = ia_detections(g, x, side=side, former=former)
        y = ia_candidates(g, box + [score, ia_class_channels(g, score, [0.02] * 79, [0.0] * 79)],
                          count)
    shape = [batch, 84, count]
    if not channel_major:
        y = g.node("Transpose", [y], perm=[0, 2, 1])
        shape = [batch, count, 84]
    if elem_out != TensorProto.FLOAT:
        y = g.node("Cast", [y], to=elem_out)
    g.output(y, "output0", shape, elem_out)
    return g.build(name)


IA_TEST = "test/ia_vision/"


@model(IA_TEST + "bright_c84.engine")
def ia_bright_c84():
    return ia_detector_model("bright_c84")


# bright_c84 as the former graph (two-ramp masks, square windows): the reference a test compares
# the generated detectors' raw outputs with.
@model(IA_TEST + "bright_c84_former.engine")
def ia_bright_c84_former():
    return ia_detector_model("bright_c84_former", former=True)


@model(IA_TEST + "bright_n84_dynamic.engine")
def ia_bright_n84():
    return ia_detector_model("bright_n84_dynamic", channel_major=False, dynamic=True)


@model(IA_TEST + "bright_two_class.engine")
def ia_bright_two_class():
    """[1, 6, N]: class 0 the region score, class 1 0.31 - 0.3 score (fractional, never above
    class 0 where class 0 passes the threshold)."""
    g = Graph(41, IA_OPSET)
    box, score, count = ia_detections(g, ia_input(g))
    other = ia_class_channels(g, score, [-0.3], [0.31])
    g.output(ia_candidates(g, box + [score, other], count), "output0", [1, 6, count])
    return g.build("bright_two_class")


@model(IA_TEST + "bright_int8_input.engine")
def ia_bright_int8_input():
    return ia_detector_model("bright_int8_input", elem_in=TensorProto.INT8)


@model(IA_TEST + "bright_half_output.engine")
def ia_bright_half_output():
    return ia_detector_model("bright_half_output", elem_out=TensorProto.FLOAT16)


@model(IA_TEST + "bright_int64_output.engine")
def ia_bright_int64_output():
    return ia_detector_model("bright_int64_output", elem_out=TensorProto.INT64, logits=True)


@model(IA_TEST + "bright_side320.engine")
def ia_bright_side320():
    return ia_detector_model("bright_side320", side=320)


@model(IA_TEST + "uint8_input.engine")
def ia_uint8_input():
    return ia_detector_model("uint8_input", elem_in=TensorProto.UINT8)


def ia_constant_model(name, values, shape):
    """An output that does not depend on the picture: `values` reshaped to `shape`."""
    g = Graph(42)
    pooled = g.node("GlobalAveragePool", [ia_input(g)])
    flat = np.asarray(values, np.float32).reshape(-1)
    w = np.zeros((flat.size, 3, 1, 1), np.float32)
    y = g.node("Conv", [pooled, g.const(w, "w"), g.const(flat, "b")], kernel_shape=[1, 1])
    y = g.node("Reshape", [y, g.const(np.array(shape, dtype=np.int64), "shape")])
    g.output(y, "output0", list(shape))
    return g.build(name)


# End-to-end rows (x1, y1, x2, y2, score, class) in network pixels; rows past the boxes are empty.
IA_E2E_CORNERS = [
    [64.0, 64.0, 192.0, 160.0, 0.9, 0.0],
    [320.0, 320.0, 400.0, 480.0, 0.8, 2.0],
    [500.0, 100.0, 600.0, 200.0, 0.3, 1.0],  # below the default threshold
] + [[0.0, 0.0, 0.0, 0.0, 0.0, 0.0]] * 7


@model(IA_TEST + "e2e_corners.engine")
def ia_e2e_corners():
    return ia_constant_model("e2e_corners", IA_E2E_CORNERS, [1, 10, 6])


# The same two boxes as centre and size in normalised coordinates, scores as logits.
IA_E2E_CENTRES = [
    [0.2, 0.175, 0.2, 0.15, 2.2, 0.0],
    [0.5625, 0.625, 0.125, 0.25, 1.4, 2.0],
    [0.859375, 0.234375, 0.15625, 0.15625, -0.85, 1.0],
] + [[0.0, 0.0, 0.0, 0.0, -9.0, 0.0]] * 7


@model(IA_TEST + "e2e_centres.engine")
def ia_e2e_centres():
    return ia_constant_model("e2e_centres", IA_E2E_CENTRES, [1, 10, 6])


@model(IA_TEST + "rank2_output.engine")
def ia_rank2_output():
    return ia_constant_model("rank2_output", [0.5] * 6, [1, 6])


@model(IA_TEST + "seg_bright_red.engine")
def ia_seg_bright_red():
    """Segmentation: predictions [1, 8, N] (box, a bright and a red score, the two scores again
    as mask coefficients) and prototypes [1, 2, S/4, S/4]: the mask logits of brightness and
    redness averaged over 4 x 4 cells."""
    g = Graph(43, IA_OPSET)
    x = ia_input(g)
    masks = ia_masks(g, x, [BRIGHT, RED])
    block, stride, window, big = 8, 16, 192, 256
    blocks = ia_block_moments(g, masks, 2, block)
    moments = ia_window_moments(g, blocks, 2, block, stride, window)
    total = ia_window_mass(g, blocks, 2, block, stride, big)
    both = np.zeros((5, 10, 1, 1), np.float32)
    for i in range(5):
        both[i, i] = both[i, 5 + i] = 1.0
    joined = g.node("Conv", [moments, g.const(both, "w")], kernel_shape=[1, 1])
    grid = IA_SIDE // stride
    cx, cy, w, h = ia_boxes(g, joined, stride, grid)
    parts = ia_split(g, moments, 10)
    bright = ia_score(g, parts[0], total)
    red = ia_score(g, parts[5], total)
    pred = ia_candidates(g, [cx, cy, w, h, bright, red, bright, red], grid * grid)
    g.output(pred, "output0", [1, 8, grid * grid])
    cell = 4
    pw = np.zeros((2, 3, cell, cell), np.float32)
    pb = np.zeros(2, np.float32)
    for i, (weights, threshold) in enumerate([BRIGHT, RED]):
        # the logit crosses 0 halfway up the mask's ramp
        pw[i] = (np.array(weights, np.float32) * MASK_STEEPNESS / (cell * cell))[:, None, None]
        pb[i] = -MASK_STEEPNESS * threshold - 0.5
    protos = g.node("Conv", [x, g.const(pw, "w"), g.const(pb, "b")], kernel_shape=[cell, cell],
                    strides=[cell, cell])
    g.output(protos, "output1", [1, 2, IA_SIDE // cell, IA_SIDE // cell])
    return g.build("seg_bright_red")


def ia_metadata(names):
    text = "{\n  \"task\": \"detect\",\n  \"imgsz\": [640, 640]"
    if names is not None:
        entries = ",\n".join('    "%d": "%s"' % (k, v) for k, v in sorted(names.items()))
        text += ",\n  \"class_names\": {\n%s\n  }" % entries
    return (text + "\n}\n").encode()


@model(IA_TEST + "with_names.metadata.json")
def ia_metadata_with_names():
    return ia_metadata({0: "blob", 7: "lorry"})


@model(IA_TEST + "without_names.metadata.json")
def ia_metadata_without_names():
    return ia_metadata(None)


# The demo engine the deployment opens with the default configuration (detection of bright
# regions on the capture's test card), and its metadata naming class 0.
@model("IA_engine/detect/yolom.b1_640.int8.engine")
def ia_demo_engine():
    return ia_detector_model("demo_bright_regions")


@model("IA_engine/detect/yolomb1_640int8.metadata.json")
def ia_demo_metadata():
    return ia_metadata({0: "blob"})


def ia_resnet18_trunk(g, x):
    """ResNet-18's convolutions (random weights, no normalisation): features of strides 8, 16
    and 32 (128, 256 and 512 channels)."""
    y = g.relu(g.conv(x, 3, 64, k=7, stride=2))
    y = g.node("MaxPool", [y], kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1])
    channels = 64
    features = []
    for stage, out in enumerate((64, 128, 256, 512)):
        for blk in range(2):
            stride = 2 if stage > 0 and blk == 0 else 1
            shortcut = y
            if stride != 1 or channels != out:
                shortcut = g.conv(y, channels, out, k=1, stride=stride)
            z = g.relu(g.conv(y, channels, out, stride=stride))
            z = g.conv(z, out, out)
            y = g.relu(g.node("Add", [z, shortcut]))
            channels = out
        if stage > 0:
            features.append((y, out))
    return features


def ia_bench_detector(name, trunk):
    """[1, 84, 8400]: the bright-region candidates at strides 8, 16 and 32, plus (with `trunk`)
    a ResNet-18 trunk's random 84-channel heads added at 1e-4 scale, so the scene yields real
    tracks whatever the weights."""
    g = Graph(44, IA_OPSET)
    x = ia_input(g)
    masks = ia_masks(g, x, [BRIGHT])
    candidates = []
    for block, stride, window, big in ((4, 8, 64, 96), (8, 16, 128, 192), (8, 32, 256, 384)):
        blocks = ia_block_moments(g, masks, 1, block)
        moments = ia_window_moments(g, blocks, 1, block, stride, window)
        total = ia_window_mass(g, blocks, 1, block, stride, big)
        grid = IA_SIDE // stride
        box = list(ia_boxes(g, moments, stride, grid))
        score = ia_score(g, ia_split(g, moments, 5)[0], total)
        others = ia_class_channels(g, score, [0.02] * 79, [0.0] * 79)
        candidates.append(ia_candidates(g, box + [score, others], grid * grid))
    y = g.node("Concat", candidates, axis=2)
    if trunk:
        heads = []
        for (feature, channels), stride in zip(ia_resnet18_trunk(g, x), (8, 16, 32)):
            head = g.node("Sigmoid", [g.conv(feature, channels, 84, k=1)])
            count = (IA_SIDE // stride) ** 2
            heads.append(g.node("Reshape", [head, g.const(np.array([1, 84, count], np.int64), "shape")]))
        y = g.node("Add", [y, ia_scalar(g, "Mul", g.node("Concat", heads, axis=2), 1e-4)])
    g.output(y, "output0", [1, 84, 8400])
    return g.build(name)


@model("bench/ia_vision/resnet18_heads_640.engine")
def ia_bench_resnet18():
    """About 15 GMAC: a ResNet-18 trunk at 640 with 84-channel heads at strides 8, 16 and 32."""
    return ia_bench_detector("resnet18_heads_640", True)


@model("bench/ia_vision/heads_only_640.engine")
def ia_bench_heads_only():
    """The same outputs without the trunk: a network of a few milliseconds, so the plugin's own
    work around it can be measured on a loaded machine."""
    return ia_bench_detector("heads_only_640", False)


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


# The correlation network (the deployed demonstration engine) is a Siamese tracker without
# learnt weights: one fixed feature extractor on both inputs, a normalised cross-correlation of
# the template's target with the search features at three template scales, and a box regression
# read off that correlation (docs/siamese.md).
#
# - Features (7 channels, stride 4): luma, two colour-opponent planes and the gradient
#   magnitude of the luma in four orientations (on the half-resolution picture), averaged over
#   8 x 8 pixels (a tent) around points 4 pixels apart. Point i of the search features sits at
#   search pixel 4 i, so point 4 j is the decode's point of score cell j (16 j).
# - Target box in the template: the template is the context square of the designated box
#   (side sqrt((w + p)(h + p)), p = (w + h) / 2), so the target's size there follows from its
#   aspect ratio, which is estimated by how well boxes of several ratios separate the template's
#   features inside from those around (ksiam_aspect_weights).
# - Kernel: the template features resampled around the template's centre (63.5) every 8 pixels
#   (13 x 13 points, +-48 pixels), once per scale s (sampled at offsets / s: a target s times
#   larger in the search matches the template sampled 1 / s as densely), weighted by the target
#   box shrunk to 80 %: the target's border and the ground around it change as it moves.
# - Correlation: zero-mean normalised cross-correlation of each kernel with the search features
#   around every point (dilated by 2, so the kernel's 8-pixel spacing), in [-1, 1]: near 1 where
#   the search holds the template's target, near 0 on unrelated clutter, whatever the brightness
#   and contrast. The kernels are the correlation's weights, taken from the template input.
# - cls: a logistic calibration of the best correlation (over the scales and the points within
#   8 pixels of the cell's point).
# - reg: the box centre is the correlation's centroid (sharpened by an exponential) within 16
#   pixels of the cell's point, so it is exact to a fraction of a cell; the size is the template
#   target's size times the scale where the correlation peaks (a parabola through the three).
#
# OpenCV 4.6 imports a Min or Clip with a constant operand wrongly and multiplies by a constant
# tensor only along a batch of one: the graph avoids both.

KSIAM_STRIDE = 4  # feature stride, search pixels
KSIAM_DILATION = 2  # kernel points are every second feature point (8 pixels)
KSIAM_RADIUS = 6  # kernel points each side of the centre (+-48 pixels)
KSIAM_CHANNELS = 7
KSIAM_SCALE_STEP = 1.06
KSIAM_SCALES = (1.0 / KSIAM_SCALE_STEP, 1.0, KSIAM_SCALE_STEP)
KSIAM_SCORE_REACH = 2  # feature points each side searched for a cell's score (8 px)
KSIAM_BOX_REACH = 4  # feature points each side of a cell's centroid (16 px)
KSIAM_SHARPNESS = 16.0  # exponential weight of the centroid
KSIAM_LOGIT_SLOPE = 20.0  # cls = slope * (correlation - midpoint)
KSIAM_LOGIT_MIDPOINT = 0.55
# Aspect ratios (width / height) the template's target is judged against, and the power that
# sharpens their separation scores into weights.
KSIAM_ASPECTS = tuple(2.0 ** (i / 3.0 - 1.0) for i in range(7))
KSIAM_ASPECT_POWER = 6.0
# Variance added to each channel's spread in the separation: a channel flat over the template
# (a colour plane of a grey picture) separates nothing, however small its mean difference.
KSIAM_FLAT_VARIANCE = 1e-4
KSIAM_WINDOW_FILL = 0.8  # share of the target box the kernel window covers
IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)
# Weights of the feature groups (luma, colour, gradients), set by hand so that none of them
# drowns the others in the correlation.
KSIAM_GROUP_WEIGHTS = (1.0, 1.5, 4.0)


def ksiam_features(g, x, side):
    """[1, 7, n, n] features at stride 4 of an ImageNet-normalised RGB input [1, 3, side, side]."""
    wl, wc, wg = KSIAM_GROUP_WEIGHTS
    # Back to 0..1 RGB, then luma and the opponent planes R - G and (R + G) / 2 - B.
    rows = np.array([[0.299, 0.587, 0.114], [1.0, -1.0, 0.0], [0.5, 0.5, -1.0]], np.float32)
    rows = rows * np.array([wl, wc, wc], np.float32)[:, None]
    std = np.array(IMAGENET_STD, np.float32)
    mean = np.array(IMAGENET_MEAN, np.float32)
    w = (rows * std[None, :]).reshape(3, 3, 1, 1)
    b = rows @ mean
    base = g.node("Conv", [x, g.const(w, "w"), g.const(b.astype(np.float32), "b")],
                  kernel_shape=[1, 1])
    # Half resolution (pixel i at picture pixels 2 i and 2 i + 1).
    half = g.node("AveragePool", [base], kernel_shape=[2, 2], strides=[2, 2])
    sobel_x = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], np.float32) / 8.0
    sobel_d = np.array([[-2, -1, 0], [-1, 0, 1], [0, 1, 2]], np.float32) / 8.0
    grad_w = np.zeros((4, 3, 3, 3), np.float32)
    grad_w[:, 0] = np.stack([sobel_x, sobel_x.T, sobel_d, sobel_d[:, ::-1]]) * (wg / wl)
    grad = g.node("Conv", [half, g.const(grad_w, "grad")], kernel_shape=[3, 3], pads=[1] * 4)
    magnitude = g.node("Add", [g.relu(grad), g.relu(ia_scalar(g, "Mul", grad, -1.0))])
    f = g.node("Concat", [half, magnitude], axis=1)
    # A tent over 8 picture pixels around points 4 pixels apart: half-resolution pixels
    # 2 i - 2 .. 2 i + 1 weighted 1, 3, 3, 1.
    tent = np.array([1.0, 3.0, 3.0, 1.0], np.float32)
    tent2 = np.outer(tent, tent)
    tent2 /= tent2.sum()
    c = KSIAM_CHANNELS
    pool = np.tile(tent2[None, None], (c, 1, 1, 1)).astype(np.float32)
    return g.node("Conv", [f, g.const(pool, "pool")], kernel_shape=[4, 4], strides=[2, 2],
                  pads=[2, 2, 2, 2], group=c)


def ksiam_points(side):
    """Feature points of an input side (point i at pixel 4 i)."""
    half = side // 2
    return (half + 4 - 4) // 2 + 1


def ksiam_target_size(aspect):
    """Width and height, template pixels, of a target of that aspect ratio: the template is its
    context square, of side sqrt((w + p)(h + p)) with p = (w + h) / 2."""
    h = 2.0 * KETRO_TEMPLATE / np.sqrt((3.0 * aspect + 1.0) * (aspect + 3.0))
    return aspect * h, h


def ksiam_box_window(width, height, radius):
    """Kernel weights of a box of that size: 1 well inside, 0 outside, a ramp over the 8 pixels
    around the edges of the box shrunk to KSIAM_WINDOW_FILL. The target's own border stays out:
    its contrast depends on the ground it crosses."""
    u = np.arange(-radius, radius + 1, dtype=np.float32) * KSIAM_STRIDE * KSIAM_DILATION
    f = KSIAM_WINDOW_FILL
    wx = np.clip((f * width / 2.0 - np.abs(u)) / 8.0 + 0.5, 0.0, 1.0)
    wy = np.clip((f * height / 2.0 - np.abs(u)) / 8.0 + 0.5, 0.0, 1.0)
    return np.outer(wy, wx).astype(np.float32)


def ksiam_aspect_weights(g, tf, channels):
    """[1, K, 1, 1]: how well each aspect ratio's box separates the template's target from its
    surroundings, as weights that sum to 1. The separation of a box is the Fisher ratio of the
    features inside it and in the ring around it (per channel the squared difference of the
    means over the variances within the two, summed over the channels), which is largest for the
    box that holds the target and nothing else."""
    k = len(KSIAM_ASPECTS)
    p = ksiam_points(KETRO_TEMPLATE)
    centre = KETRO_TEMPLATE / 2.0
    coords = np.arange(p, dtype=np.float32) * KSIAM_STRIDE - centre
    ax = np.abs(coords)[None, :]
    ay = np.abs(coords)[:, None]
    safe = (ax <= centre - 10.0) & (ay <= centre - 10.0)  # clear of the template's border
    masks = np.zeros((2 * k, p, p), np.float32)
    for i, a in enumerate(KSIAM_ASPECTS):
        w, h = ksiam_target_size(a)
        inside = (ax <= 0.45 * w) & (ay <= 0.45 * h)
        ring = safe & ((ax >= 0.55 * w) | (ay >= 0.55 * h))
        masks[i] = inside / inside.sum()
        masks[k + i] = ring / ring.sum()
    c2 = 2 * channels
    both = g.node("Concat", [tf, g.node("Mul", [tf, tf])], axis=1)
    means = g.node("Conv", [both, g.const(np.tile(masks[None], (c2, 1, 1, 1)).reshape(c2 * 2 * k, 1, p, p), "w")],
                   kernel_shape=[p, p], group=c2)
    # means[(c * 2 + r) * k + i]: channel c (features, then squares), region r (inside, ring),
    # aspect i.
    diff = np.zeros((channels * k, c2 * 2 * k, 1, 1), np.float32)
    first = np.zeros((channels * 2 * k, c2 * 2 * k, 1, 1), np.float32)
    second = np.zeros((channels * 2 * k, c2 * 2 * k, 1, 1), np.float32)
    for c in range(channels):
        for i in range(k):
            diff[c * k + i, (c * 2 + 0) * k + i] = 1.0
            diff[c * k + i, (c * 2 + 1) * k + i] = -1.0
            for r in range(2):
                first[(c * 2 + r) * k + i, (c * 2 + r) * k + i] = 1.0
                second[(c * 2 + r) * k + i, ((channels + c) * 2 + r) * k + i] = 1.0
    d = g.node("Conv", [means, g.const(diff, "w")], kernel_shape=[1, 1])
    m = g.node("Conv", [means, g.const(first, "w")], kernel_shape=[1, 1])
    e2 = g.node("Conv", [means, g.const(second, "w")], kernel_shape=[1, 1])
    per_aspect = np.zeros((k, channels * k, 1, 1), np.float32)
    per_channel_2 = np.zeros((channels * k, channels * 2 * k, 1, 1), np.float32)
    for c in range(channels):
        for i in range(k):
            per_aspect[i, c * k + i] = 1.0
            for r in range(2):
                per_channel_2[c * k + i, (c * 2 + r) * k + i] = 1.0
    # Each channel's own Fisher ratio, summed. Pooled over the channels, the most varying group
    # (the gradients of the clutter's texture) set the scale and the planes that tell a faded grey
    # target from its ground counted for little: its box took an aspect of the clutter's.
    within = g.node("Conv", [g.relu(g.node("Sub", [e2, g.node("Mul", [m, m])])),
                             g.const(per_channel_2, "w")], kernel_shape=[1, 1])
    per_channel_ratio = g.node("Div", [g.node("Mul", [d, d]),
                                       ia_scalar(g, "Add", within, KSIAM_FLAT_VARIANCE)])
    ratio = g.node("Conv", [per_channel_ratio, g.const(per_aspect, "w")], kernel_shape=[1, 1])
    sharp = g.node("Pow", [ia_scalar(g, "Add", ratio, 1e-6), g.const(np.float32(KSIAM_ASPECT_POWER), "exp")])
    total = g.node("Conv", [sharp, g.const(np.ones((k, k, 1, 1), np.float32), "w")], kernel_shape=[1, 1])
    return g.node("Div", [sharp, total])


def ksiam_resampling(template_points, radius, scales):
    """[P * P, len(scales) * K * K]: bilinear weights that sample the template features (P x P
    points, point i at pixel 4 i) at the template's centre (63.5) + 8 u / s."""
    k = 2 * radius + 1
    p = template_points
    m = np.zeros((p * p, len(scales) * k * k), np.float32)
    centre = (KETRO_TEMPLATE / 2.0) / KSIAM_STRIDE
    for si, s in enumerate(scales):
        for ky in range(k):
            qy = centre + KSIAM_DILATION * (ky - radius) / s
            y0 = int(np.floor(qy))
            fy = qy - y0
            for kx in range(k):
                qx = centre + KSIAM_DILATION * (kx - radius) / s
                x0 = int(np.floor(qx))
                fx = qx - x0
                col = si * k * k + ky * k + kx
                for yy, wy in ((y0, 1.0 - fy), (y0 + 1, fy)):
                    for xx, wx in ((x0, 1.0 - fx), (x0 + 1, fx)):
                        assert 0 <= yy < p and 0 <= xx < p
                        m[yy * p + xx, col] += wy * wx
    return m


def ksiam_spread(g, x, side):
    """[1, C, 1, 1] -> [1, C, side, side], every value repeated."""
    return g.node("Resize", [x, "", g.const(np.array([1, 1, side, side], np.float32), "scales")],
                  mode="nearest")


def ksiam_kernels(g, tf, window, channels, radius, scales):
    """Zero-mean, unit-norm kernels [len(scales), C, K, K] from the template features
    [1, C, P, P], weighted by the window [1, 1, K, K]. The element-wise steps work on
    [1, len(scales) * C, K, K]: OpenCV multiplies by a constant only along a batch of one."""
    k = 2 * radius + 1
    n = len(scales)
    nc = n * channels
    points = ksiam_points(KETRO_TEMPLATE)
    flat = g.node("Reshape", [tf, g.const(np.array([channels, points * points], np.int64), "shape")])
    sampled = g.node("MatMul", [flat, g.const(ksiam_resampling(points, radius, scales), "resample")])
    sampled = g.node("Reshape", [sampled, g.const(np.array([channels, n, k, k], np.int64), "shape")])
    kern = g.node("Transpose", [sampled], perm=[1, 0, 2, 3])
    kern = g.node("Reshape", [kern, g.const(np.array([1, nc, k, k], np.int64), "shape")])
    weights = g.node("Conv", [window, g.const(np.ones((nc, 1, 1, 1), np.float32), "w")],
                     kernel_shape=[1, 1])
    ones = g.const(np.ones((nc, 1, k, k), np.float32), "w")
    # Window-weighted mean of each channel, spread back over the kernel and taken away.
    wsum = g.node("Conv", [weights, ones], kernel_shape=[k, k], group=nc)
    means = g.node("Div", [g.node("Conv", [g.node("Mul", [weights, kern]), ones],
                                  kernel_shape=[k, k], group=nc), wsum])
    centred = g.node("Sub", [kern, ksiam_spread(g, means, k)])
    weighted = g.node("Mul", [centred, weights])
    # Energy of each scale's kernel (its channels summed), spread back as its inverse root.
    energy = g.node("Conv", [g.node("Mul", [weighted, centred]),
                             g.const(np.ones((n, channels, k, k), np.float32), "w")],
                    kernel_shape=[k, k], group=n)
    inv = g.node("Pow", [ia_scalar(g, "Add", energy, 1e-8), g.const(np.float32(-0.5), "exp")])
    inv = g.node("Conv", [inv, g.const(np.ones((nc, 1, 1, 1), np.float32), "w")],
                 kernel_shape=[1, 1], group=n)
    unit = g.node("Mul", [weighted, ksiam_spread(g, inv, k)])
    return g.node("Reshape", [unit, g.const(np.array([n, channels, k, k], np.int64), "shape")])


def ksiam_correlation(g, sf, kernels, window, channels, radius, scales):
    """[1, len(scales), n, n]: the normalised cross-correlation of each kernel around each search
    point (search features [1, C, n, n], window [1, 1, K, K])."""
    k = 2 * radius + 1
    n = len(scales)
    d = KSIAM_DILATION
    pads = [radius * d] * 4
    dil = [d, d]
    points = ksiam_points(KETRO_SEARCH)
    num = g.node("Conv", [sf, kernels], kernel_shape=[k, k], pads=pads, dilations=dil)
    # Window-weighted variance of the search features around each point, channels summed.
    per_channel = g.node("Conv", [window, g.const(np.ones((channels, 1, 1, 1), np.float32), "w")],
                         kernel_shape=[1, 1])
    per_channel = g.node("Reshape", [per_channel, g.const(np.array([channels, 1, k, k], np.int64), "shape")])
    local = g.node("Conv", [sf, per_channel], kernel_shape=[k, k], pads=pads, dilations=dil,
                   group=channels)
    sq = g.node("Conv", [g.node("Mul", [sf, sf]),
                         g.const(np.ones((1, channels, 1, 1), np.float32), "w")],
                kernel_shape=[1, 1])
    second = g.node("Conv", [sq, window], kernel_shape=[k, k], pads=pads, dilations=dil)
    wsum = g.node("Conv", [window, g.const(np.ones((1, 1, k, k), np.float32), "w")],
                  kernel_shape=[k, k])
    first = g.node("Conv", [g.node("Mul", [local, local]),
                            g.const(np.ones((1, channels, 1, 1), np.float32), "w")],
                   kernel_shape=[1, 1])
    first = g.node("Div", [first, ksiam_spread(g, wsum, points)])
    var = g.relu(g.node("Sub", [second, first]))
    inv = g.node("Pow", [ia_scalar(g, "Add", var, 1e-8), g.const(np.float32(-0.5), "exp")])
    inv = g.node("Conv", [inv, g.const(np.ones((n, 1, 1, 1), np.float32), "w")],
                 kernel_shape=[1, 1])
    return g.node("Mul", [num, inv])


def ksiam_at_most(g, x, k):
    """min(x, k) as k - relu(k - x) (OpenCV's Min and Clip want no constant operand)."""
    return ia_scalar(g, "Add", ia_scalar(g, "Mul", g.relu(ia_scalar(g, "Add", ia_scalar(g, "Mul", x, -1.0), k)), -1.0), k)


def ksiam_at_least(g, x, k):
    """max(x, k) as relu(x - k) + k."""
    return ia_scalar(g, "Add", g.relu(ia_scalar(g, "Add", x, -k)), k)


def ksiam_cells(g, x, cells):
    """The first `cells` x `cells` outputs of a pooling centred on every fourth feature point."""
    return g.node("Slice", [x, g.const(np.array([0, 0], np.int64)),
                            g.const(np.array([cells, cells], np.int64)),
                            g.const(np.array([2, 3], np.int64))])


def ksiam_heads(g, template, search):
    c = KSIAM_CHANNELS
    radius = KSIAM_RADIUS
    k = 2 * radius + 1
    scales = KSIAM_SCALES
    cells = KETRO_CELLS
    tf = ksiam_features(g, template, KETRO_TEMPLATE)

    # The template target's aspect ratio: a box per candidate ratio, weighted by how well it
    # separates the target; the kernel window is the weighted mix of their boxes.
    aspects = ksiam_aspect_weights(g, tf, c)
    na = len(KSIAM_ASPECTS)
    boxes = np.stack([ksiam_box_window(*ksiam_target_size(a), radius).reshape(-1)
                      for a in KSIAM_ASPECTS])
    flat = g.node("Reshape", [aspects, g.const(np.array([1, na], np.int64), "shape")])
    window = g.node("MatMul", [flat, g.const(boxes, "boxes")])
    window = g.node("Reshape", [window, g.const(np.array([1, 1, k, k], np.int64), "shape")])
    log_aspect = g.node("Conv", [aspects, g.const(np.log(np.array(KSIAM_ASPECTS, np.float32)).reshape(1, na, 1, 1), "w")],
                        kernel_shape=[1, 1])
    aspect = g.node("Exp", [log_aspect])
    # Height 2 * 127 / sqrt((3 a + 1)(a + 3)), width a times that.
    quad = g.node("Mul", [ia_scalar(g, "Add", ia_scalar(g, "Mul", aspect, 3.0), 1.0),
                          ia_scalar(g, "Add", aspect, 3.0)])
    height = ia_scalar(g, "Mul", g.node("Pow", [quad, g.const(np.float32(-0.5), "exp")]),
                       2.0 * KETRO_TEMPLATE)
    width = g.node("Mul", [height, aspect])

    kernels = ksiam_kernels(g, tf, window, c, radius, scales)
    corr = ksiam_correlation(g, ksiam_features(g, search, KETRO_SEARCH), kernels, window, c,
                             radius, scales)
    step = KETRO_STRIDE // KSIAM_STRIDE
    r = KSIAM_SCORE_REACH
    per_scale = g.node("MaxPool", [corr], kernel_shape=[2 * r + 1, 2 * r + 1],
                       strides=[step, step], pads=[r] * 4)
    per_scale = ksiam_cells(g, per_scale, cells)
    lo, mid, hi = ia_split(g, per_scale, 3)
    best = g.node("Max", [lo, mid, hi])
    cls = ia_scalar(g, "Mul", ia_scalar(g, "Add", best, -KSIAM_LOGIT_MIDPOINT), KSIAM_LOGIT_SLOPE)

    # Box centre: the centroid of exp(sharpness * (correlation - 1)) within the box reach.
    c_lo, c_mid, c_hi = ia_split(g, corr, 3)
    peak = g.node("Max", [c_lo, c_mid, c_hi])
    weight = g.node("Exp", [ia_scalar(g, "Mul", ia_scalar(g, "Add", peak, -1.0), KSIAM_SHARPNESS)])
    rb = KSIAM_BOX_REACH
    d = (np.arange(-rb, rb + 1, dtype=np.float32) * KSIAM_STRIDE)
    ones = np.ones((2 * rb + 1, 2 * rb + 1), np.float32)
    moments = np.stack([ones, np.tile(d, (2 * rb + 1, 1)), np.tile(d[:, None], (1, 2 * rb + 1))])
    m = g.node("Conv", [weight, g.const(moments[:, None].astype(np.float32), "w")],
               kernel_shape=[2 * rb + 1, 2 * rb + 1], strides=[step, step], pads=[rb] * 4)
    m = ksiam_cells(g, m, cells)
    m0, mx, my = ia_split(g, m, 3)
    m0 = ia_scalar(g, "Add", m0, 1e-12)
    off_x = g.node("Div", [mx, m0])
    off_y = g.node("Div", [my, m0])

    # Scale: the vertex of the parabola through the three scales' correlations, in steps.
    curvature = g.node("Sub", [g.node("Add", [lo, hi]), ia_scalar(g, "Mul", mid, 2.0)])
    curvature = ksiam_at_most(g, curvature, -1e-3)
    vertex = g.node("Div", [g.node("Sub", [lo, hi]), ia_scalar(g, "Mul", curvature, 2.0)])
    vertex = ksiam_at_most(g, ksiam_at_least(g, vertex, -1.0), 1.0)
    scale = g.node("Exp", [ia_scalar(g, "Mul", vertex, float(np.log(KSIAM_SCALE_STEP)))])

    # Size: the template target's times the scale.
    half_w = g.node("Mul", [scale, ksiam_spread(g, ia_scalar(g, "Mul", width, 0.5), cells)])
    half_h = g.node("Mul", [scale, ksiam_spread(g, ia_scalar(g, "Mul", height, 0.5), cells)])
    left = g.node("Sub", [half_w, off_x])
    right = g.node("Add", [half_w, off_x])
    top = g.node("Sub", [half_h, off_y])
    bottom = g.node("Add", [half_h, off_y])
    reg = g.node("Concat", [left, top, right, bottom], axis=1)
    return cls, reg


def ketro_correlation(name):
    g = Graph(45)
    t = g.input("template", [1, 3, KETRO_TEMPLATE, KETRO_TEMPLATE])
    s = g.input("search", [1, 3, KETRO_SEARCH, KETRO_SEARCH])
    cls, reg = ksiam_heads(g, t, s)
    g.output(cls, "cls", [1, 1, KETRO_CELLS, KETRO_CELLS])
    g.output(reg, "reg", [1, 4, KETRO_CELLS, KETRO_CELLS])
    return g.build(name)


@model("IA_engine/tracker/ketro_search288_fp16/ketro_search288_fp16.engine")
def ketro_demo():
    """The deployed demonstration engine: the correlation network (float I/O despite the
    folder's name)."""
    return ketro_correlation("ketro_correlation")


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


def resnet18_trunk(g, x, stages=None):
    """ResNet-18 conv1 to layer3 (stride 16), random weights, batch norm folded away; each
    stage's output is appended to `stages` when given."""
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
        if stages is not None:
            stages.append(y)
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


# --- ATOM tracker (tarvelin_plugin) ----------------------------------------------------------
# Backbones take R, G, B planes of 0..255 floats, [batch, 3, 192, 192] (the plugin's search
# size). The test backbone's features are the picture itself: colour planes and rectified
# luminance gradients at two scales (the deployed one also colour-difference edges), averaged
# over overlapping windows to stride 8 (the preferred, second output "out1") and stride 16 (the
# first output "out0"). A correlation filter
# on them finds a textured target again, so initialisation, localisation and learning run on
# real features; the ResNet-18 trunk (random weights) is for timing only.

ATOM_SIDE = 192


def atom_image_features(g, x, colour_edges):
    """19 channels at full resolution: colour planes (3), rectified luminance gradients at a fine
    and a coarse scale, and with `colour_edges` the colour-difference edges. Without them: R, G, B
    planes, four orientations at both scales (8 + 8). With them: luminance and two colour
    differences as the colour planes, horizontal and vertical fine gradients (4), four
    orientations coarse (8), and the strength of the horizontal and vertical coarse gradients of
    both colour differences (4).

    Colour edges are what keeps a camouflaged target apart: faded towards the clutter it covers,
    its luminance texture drowns in the clutter's, but natural clutter varies little in hue, so
    even a faint hue step around the target stands out."""
    unit = g.node("Sub", [ia_scalar(g, "Mul", x, 1.0 / 255.0), g.const(np.float32(0.5), "half")])
    luma = np.array([0.299, 0.587, 0.114], np.float32)
    red_diff = np.array([1.0, 0.0, 0.0], np.float32) - luma
    blue_diff = np.array([0.0, 0.0, 1.0], np.float32) - luma
    grey = g.node("Conv", [unit, g.const(luma.reshape(1, 3, 1, 1), "grey")], kernel_shape=[1, 1])
    sobel_x = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], np.float32) / 4.0
    sobel_d = np.array([[-2, -1, 0], [-1, 0, 1], [0, 1, 2]], np.float32) / 4.0
    fine = np.stack([sobel_x, sobel_x.T, sobel_d, sobel_d[:, ::-1]])[:, None] * 32.0
    yy, xx = np.mgrid[-3:4, -3:4].astype(np.float32)
    gauss = np.exp(-(xx * xx + yy * yy) / (2 * 2.0 ** 2))
    gauss /= gauss.sum()
    dx = -xx * gauss * 32.0
    dd = -(xx + yy) * gauss / (4.0 * np.sqrt(2.0)) * 128.0
    coarse = np.stack([dx, dx.T, dd, dd[:, ::-1]])[:, None]

    def gradient(src, kernels, group=1):
        k = kernels.shape[-1]
        groups = {"group": group} if group > 1 else {}
        return g.node("Conv", [src, g.const(kernels.astype(np.float32), "grad")],
                      kernel_shape=[k, k], pads=[k // 2] * 4, **groups)

    if colour_edges:
        colour_w = np.stack([luma, red_diff, blue_diff]).reshape(3, 3, 1, 1) * 4.0
        planes = [g.node("Conv", [unit, g.const(colour_w, "colour")], kernel_shape=[1, 1])]
        fine = fine[:2]
    else:
        planes = [ia_scalar(g, "Mul", unit, 4.0)]
    for kernels in (fine, coarse):
        grad = gradient(grey, kernels)
        planes.append(g.relu(grad))
        planes.append(g.relu(ia_scalar(g, "Mul", grad, -1.0)))
    if colour_edges:
        diffs = g.node("Conv", [unit, g.const(np.stack([red_diff, blue_diff]).reshape(2, 3, 1, 1),
                                              "diffs")], kernel_shape=[1, 1])
        edges = gradient(diffs, np.stack([dx, dx.T, dx, dx.T])[:, None], group=2)
        planes.append(g.node("Abs", [edges]))
    return g.node("Concat", planes, axis=1)


def atom_pool(g, f, stride, channels=19):
    """Average over overlapping windows, less the local mean, then each cell divided by the root mean square of all
    channels over its 9 x 9-cell neighbourhood (block normalisation), so that a zoomed view does
    not answer more strongly than the view the filter was learnt on."""
    k = stride + stride // 2
    y = g.node("AveragePool", [f], kernel_shape=[k, k], strides=[stride, stride],
               pads=[stride // 4] * 4)
    # Band-pass: the mean of the 5 x 5 cells around each cell taken away.
    y = g.node("Sub", [y, g.node("AveragePool", [y], kernel_shape=[5, 5], strides=[1, 1],
                                 pads=[2] * 4)])
    mean = np.full((channels, channels, 1, 1), 1.0 / channels, np.float32)
    power = g.node("Conv", [g.node("Mul", [y, y]), g.const(mean, "mean")], kernel_shape=[1, 1])
    power = g.node("AveragePool", [power], kernel_shape=[9, 9], strides=[1, 1], pads=[4] * 4)
    scale = g.node("Pow", [ia_scalar(g, "Add", power, 1e-4), g.const(np.float32(-0.5), "exp")])
    return g.node("Mul", [y, scale])


def atom_features_model(name, batch=BATCH, outputs=2, input_rank=4, colour_edges=False):
    g = Graph(56)
    if input_rank == 4:
        x = g.input("image", [batch, 3, ATOM_SIDE, ATOM_SIDE])
    else:
        x = g.input("image", [3, ATOM_SIDE, ATOM_SIDE])
        x = g.node("Unsqueeze", [x, g.const(np.array([0], dtype=np.int64))])
        batch = 1
    f = atom_image_features(g, x, colour_edges)
    s8 = atom_pool(g, f, 8)
    s16 = atom_pool(g, f, 16)
    c = 19
    if outputs == 1:
        g.output(s8, "out0", [batch, c, ATOM_SIDE // 8, ATOM_SIDE // 8])
    else:
        g.output(s16, "out0", [batch, c, ATOM_SIDE // 16, ATOM_SIDE // 16])
        g.output(s8, "out1", [batch, c, ATOM_SIDE // 8, ATOM_SIDE // 8])
        if outputs == 3:
            g.output(atom_pool(g, f, 32), "out2", [batch, c, ATOM_SIDE // 32, ATOM_SIDE // 32])
    return g.build(name)


ATOM_TEST = "test/tarvelin_plugin/"


@model(ATOM_TEST + "image_features_dynamic.engine")
def atom_features_dynamic():
    return atom_features_model("atom_image_features_dynamic")


@model("IA_engine/tracker/resnet18_192_opt5.engine")
def atom_deployed_tracker():
    """The tracker plugin's default engine path: the hand-made picture-feature backbone, so a
    deployment without trained weights can list and start the tracker. It takes the colour edges,
    which camouflaged targets need; the runtime's tests keep the luminance-only features their
    seeded noise scenes were measured on (colour noise as strong as the luminance's there, unlike
    natural clutter)."""
    return atom_features_model("atom_deployed_tracker", colour_edges=True)


@model(ATOM_TEST + "image_features_static1.engine")
def atom_features_static1():
    return atom_features_model("atom_image_features_static1", batch=1)


@model(ATOM_TEST + "image_features_one_output.engine")
def atom_features_one_output():
    return atom_features_model("atom_image_features_one_output", outputs=1)


@model(ATOM_TEST + "image_features_three_outputs.engine")
def atom_features_three_outputs():
    return atom_features_model("atom_image_features_three_outputs", outputs=3)


@model(ATOM_TEST + "image_features_rank3.engine")
def atom_features_rank3():
    return atom_features_model("atom_image_features_rank3", input_rank=3)


@model(ATOM_TEST + "random_backbone.engine")
def atom_random_backbone():
    """A backbone of another shape than the deployed one, random weights: 16 channels at stride
    4 as "out0" and 40 channels at stride 12 as the preferred "out1", cheap enough for scene
    tests. The plugin must adapt to its shapes and, learning nothing useful, never report a box
    off its target as sound."""
    g = Graph(58)
    x = g.input("image", [BATCH, 3, ATOM_SIDE, ATOM_SIDE])
    unit = g.node("Sub", [ia_scalar(g, "Mul", x, 1.0 / 255.0), g.const(np.float32(0.5), "half")])
    y = g.relu(g.conv(unit, 3, 12, stride=2))
    s4 = g.relu(g.conv(y, 12, 16, stride=2))
    s12 = g.relu(g.conv(s4, 16, 40, stride=3))
    g.output(s4, "out0", [BATCH, 16, ATOM_SIDE // 4, ATOM_SIDE // 4])
    g.output(s12, "out1", [BATCH, 40, ATOM_SIDE // 12, ATOM_SIDE // 12])
    return g.build("atom_random_backbone")


@model("bench/tarvelin_plugin/resnet18_192.engine")
def atom_resnet18_192():
    """Timing only: ResNet-18 conv1 to layer3 (random weights), layer2 (128 channels, stride 8)
    as "out0" and layer3 (256 channels, stride 16) as the preferred "out1"."""
    g = Graph(57)
    x = g.input("image", [BATCH, 3, ATOM_SIDE, ATOM_SIDE])
    taps = []
    resnet18_trunk(g, x, taps)
    g.output(taps[1], "out0", [BATCH, 128, ATOM_SIDE // 8, ATOM_SIDE // 8])
    g.output(taps[2], "out1", [BATCH, 256, ATOM_SIDE // 16, ATOM_SIDE // 16])
    return g.build("atom_resnet18_192")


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
