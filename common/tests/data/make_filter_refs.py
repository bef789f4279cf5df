#!/usr/bin/python3
"""Writes filter_refs.json beside this script: order-3 Butterworth band-pass designs and their
zero-phase outputs for the breathing signal's two edge rates (15 and 4 samples a second) and two
lengths (28 and 120 samples), computed once with Debian's python3-scipy
(run it with /usr/bin/python3). The tests read the
committed numbers and never need scipy."""
import json
import math
import os

import numpy as np
from scipy import signal


def cutoffs(fps):
    nyq = 0.5 * fps
    low = max(0.05, min(0.46 / nyq, 0.85))
    high = max(low + 0.08, min(1.42 / nyq, 0.95))
    return low, high


def chest_like(n, fps):
    # A breath-rate sine, a slower drift and a step, so both ends and the pass band matter.
    t = np.arange(n) / fps
    return (0.8 * np.sin(2 * math.pi * 0.6 * t) + 0.3 * np.cos(2 * math.pi * 0.1 * t + 0.4)
            + 0.05 * t + np.where(t > t[n // 2], 0.2, 0.0))


cases = []
for fps in (15.0, 4.0):
    low, high = cutoffs(fps)
    b, a = signal.butter(3, [low, high], btype="band")
    for n in (28, 120):
        x = chest_like(n, fps)
        y = signal.filtfilt(b, a, x)
        cases.append({"fps": fps, "low": low, "high": high, "b": b.tolist(), "a": a.tolist(),
                      "zi": signal.lfilter_zi(b, a).tolist(), "x": x.tolist(), "y": y.tolist()})

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "filter_refs.json")
with open(out, "w") as f:
    json.dump(cases, f, indent=1)
    f.write("\n")
