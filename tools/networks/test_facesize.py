"""Checks of the face-size network's 64 x 64 detector (no training):
    /usr/bin/python3 -m unittest discover -s tools/networks -p "test_*.py"
"""
import os
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import facesize  # noqa: E402
import modelstream  # noqa: E402

COMMITTED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources",
                         "regression_facesize.cnn")


class FineDetector(unittest.TestCase):
    def setUp(self):
        self.image = facesize.reference_input(11)
        self.x = torch.from_numpy(self.image).permute(2, 0, 1)[None]

    def test_an_added_detector_leaves_the_answers_alone(self):
        net = facesize.load(COMMITTED)
        wider = facesize.with_fine_detector(net).eval()
        self.assertTrue(wider.fine)
        with torch.no_grad():
            self.assertAlmostEqual(float(net(self.x)), float(wider(self.x)), delta=1e-6)
            torch.nn.init.normal_(wider.fc1.weight)
            self.assertNotEqual(float(net(self.x)), float(wider(self.x)), "the added summary is not read")

    def test_the_export_reruns_and_loads_back(self):
        torch.manual_seed(3)
        net = facesize.FaceSizeNet(fine=True).eval()
        with torch.no_grad():
            net.fc2.bias.fill_(0.3)  # an answer above 0, so that the comparison means something
            expected = float(net(self.x))
        data = net.export(20261217)
        self.assertGreater(expected, 0)
        self.assertAlmostEqual(float(modelstream.run_stream(data, self.image).ravel()[0]), expected, delta=1e-5)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "fine.cnn")
            with open(path, "wb") as f:
                f.write(data)
            back = facesize.load(path)
        self.assertTrue(back.fine)
        with torch.no_grad():
            self.assertAlmostEqual(float(back(self.x)), expected, delta=1e-5)
        # the state dict brings its own layout
        self.assertTrue(facesize.FaceSizeNet.from_state(net.state_dict()).fine)
        self.assertFalse(facesize.FaceSizeNet.from_state(facesize.FaceSizeNet().state_dict()).fine)


if __name__ == "__main__":
    unittest.main()
