#pragma once
// TorchScript sources of pose networks with a fixed answer, for tests that run the tracker on a
// real camera (save them with save_torchscript_module as "PoseNet").

namespace somnara::testing {

// One person of baby size in the middle of the 480 x 480 input (1280 x 720 frame: scale 0.375),
// lying face down: shoulders 22.5 input px = 60 frame px apart, shoulders and hips 0.9, nose and
// eyes 0.05.
inline constexpr const char kFaceDownBabyPoseNet[] =
    "def forward(self, x):\n"
    "    out = torch.zeros(1, 56, 1)\n"
    "    out[0, 0:5, 0] = torch.tensor([240.0, 240.0, 60.0, 50.0, 0.9])\n"
    "    pts = [(236.0, 222.0, 0.05), (233.0, 220.0, 0.05), (239.0, 220.0, 0.05),\n"
    "           (230.0, 222.0, 0.0), (242.0, 222.0, 0.0),\n"
    "           (225.0, 230.0, 0.9), (247.5, 230.0, 0.9),\n"
    "           (222.0, 240.0, 0.0), (250.0, 240.0, 0.0), (222.0, 248.0, 0.0), (250.0, 248.0, 0.0),\n"
    "           (228.0, 252.0, 0.9), (244.0, 252.0, 0.9),\n"
    "           (228.0, 258.0, 0.0), (244.0, 258.0, 0.0), (228.0, 263.0, 0.0), (244.0, 263.0, 0.0)]\n"
    "    for k in range(17):\n"
    "        out[0, 5 + 3 * k, 0] = pts[k][0]\n"
    "        out[0, 6 + 3 * k, 0] = pts[k][1]\n"
    "        out[0, 7 + 3 * k, 0] = pts[k][2]\n"
    "    return out\n";

}  // namespace somnara::testing
