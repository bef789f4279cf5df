#!/usr/bin/python3
"""Writes two tiny ONNX files shaped like the 2022 YuNet face detector, for the face-detector tests.

tiny_yunet.onnx: input "input" [1, 3, 120, 160] (BGR, 0..255), outputs "loc" [1, N, 14], "conf" [1, N, 2]
and "iou" [1, N, 1] with one row per prior box of the four YuNet levels (strides 8, 16, 32, 64 with
3, 2, 2 and 3 anchors), so it runs at any input size like the real network. It "sees" one kind of
face only: a bright square of 24 x 24 pixels on a dark picture, aligned to the 8-pixel grid. The score
of the 24-pixel anchor of a stride-8 cell is (mean brightness of the 3 x 3 cells around it) ** 4, so
the cell at the square's centre scores 1.0 and its neighbours stay below the detector's threshold.
All box offsets are zero: the face found is the prior box itself, 24 x 24 around the cell centre.

tiny_yunet_short.onnx: the same network without the last level, so its outputs hold fewer rows
than the detector reads: a model the loader must refuse.

Run with Debian's python3-onnx:  /usr/bin/python3 make_tiny_yunet.py [output folder]
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

ANCHORS = [3, 2, 2, 3]


def build(levels):
    nodes, inits = [], []

    def const(name, arr):
        inits.append(numpy_helper.from_array(np.asarray(arr, dtype=np.float32), name))
        return name

    def conv(x, out, w, b, stride=1, pads=(0, 0, 0, 0), kernel=1):
        nodes.append(helper.make_node("Conv", [x, const(out + "_w", w), const(out + "_b", b)], [out],
                                      kernel_shape=[kernel, kernel], strides=[stride, stride], pads=list(pads)))
        return out

    # Grey level 0..1 of the picture.
    grey = conv("input", "grey", np.full((1, 3, 1, 1), 1.0 / (3 * 255.0)), [0.0])
    # Halve with ceiling (as the detector sizes its first map), then halve twice more: stride 8.
    half = conv(grey, "half", np.full((1, 1, 2, 2), 0.25), [0.0], stride=2, pads=(0, 0, 1, 1), kernel=2)
    maps = [half]
    for i in range(1, 6):
        maps.append(conv(maps[-1], f"down{i}", np.full((1, 1, 2, 2), 0.25), [0.0], stride=2, kernel=2))
    level_maps = maps[2:6]  # strides 8, 16, 32, 64

    # Score of the stride-8 level: 3 x 3 neighbourhood mean, raised to the fourth power.
    area = conv(level_maps[0], "area", np.full((1, 1, 3, 3), 1.0 / 9.0), [0.0], pads=(1, 1, 1, 1), kernel=3)
    nodes.append(helper.make_node("Mul", [area, area], ["sq"]))
    nodes.append(helper.make_node("Mul", ["sq", "sq"], ["score"]))

    locs, confs, ious = [], [], []
    for lvl in range(levels):
        k = ANCHORS[lvl]
        src = "score" if lvl == 0 else level_maps[lvl]
        loc_w = np.zeros((14 * k, 1, 1, 1))
        conf_w = np.zeros((2 * k, 1, 1, 1))
        conf_b = np.tile([1.0, 0.0], k)
        iou_w = np.zeros((k, 1, 1, 1))
        if lvl == 0:  # only the 24-pixel anchor (the last of this level) carries the score
            conf_w[2 * k - 2, 0, 0, 0] = -1.0
            conf_w[2 * k - 1, 0, 0, 0] = 1.0
            iou_w[k - 1, 0, 0, 0] = 1.0
        for name, w, b, width, out in (("loc", loc_w, np.zeros(14 * k), 14, locs),
                                       ("conf", conf_w, conf_b, 2, confs),
                                       ("iou", iou_w, np.zeros(k), 1, ious)):
            t = conv(src, f"{name}{lvl}", w, b)
            nodes.append(helper.make_node("Transpose", [t], [f"{name}{lvl}_t"], perm=[0, 2, 3, 1]))
            shape = f"{name}{lvl}_shape"
            inits.append(numpy_helper.from_array(np.array([1, -1, width], dtype=np.int64), shape))
            nodes.append(helper.make_node("Reshape", [f"{name}{lvl}_t", shape], [f"{name}{lvl}_r"]))
            out.append(f"{name}{lvl}_r")
    for name, parts in (("loc", locs), ("conf", confs), ("iou", ious)):
        nodes.append(helper.make_node("Concat", parts, [name], axis=1))

    graph = helper.make_graph(
        nodes, "tiny_yunet",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 120, 160])],
        [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, "rows", w]) for n, w in (("loc", 14), ("conf", 2), ("iou", 1))],
        inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 11)], producer_name="somnara-tests")
    model.ir_version = 6
    onnx.checker.check_model(model)
    return model


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    onnx.save(build(4), os.path.join(out_dir, "tiny_yunet.onnx"))
    onnx.save(build(3), os.path.join(out_dir, "tiny_yunet_short.onnx"))


if __name__ == "__main__":
    main()
