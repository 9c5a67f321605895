"""Checks of the blemish network's added input and level (no training):
    /usr/bin/python3 -m unittest discover -s tools/networks -p "test_*.py"
"""
import os
import sys
import tempfile
import unittest

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import modelstream  # noqa: E402
import velk  # noqa: E402


def small_net():
    torch.manual_seed(3)
    net = velk.fresh(4, 8, 8)
    with torch.no_grad():
        for p in net.parameters():
            p.normal_(0, 0.3)
    return net.eval()


class ExtendedNetwork(unittest.TestCase):
    def setUp(self):
        self.image = velk.reference_input(11)
        self.x = torch.from_numpy(self.image).permute(2, 0, 1)[None]

    def test_the_added_input_and_level_start_from_the_same_maps(self):
        net = small_net()
        with torch.no_grad():
            before = net(self.x)
            for ratio, deep in ((True, False), (False, True), (True, True)):
                after = velk.extended(net, ratio, deep).eval()(self.x)
                self.assertLess(float((after - before).abs().max()), 1e-6, (ratio, deep))

    def test_widening_an_extended_network_keeps_its_maps(self):
        net = velk.extended(small_net(), True, True).eval()
        with torch.no_grad():  # the ratio input and the 1/8 level at work
            net.enc1a.weight[:, 6:].normal_(0, 0.5)
            net.dec3.weight.normal_(0, 0.1)
            before = net(self.x)
            wide = velk.widened(net, 6, 12, 16).eval()
            self.assertEqual(wide.widths, (6, 12, 16))
            # the added channels change the order of the sums, not the maps
            self.assertLess(float((wide(self.x) - before).abs().max()), 1e-5)

    def test_export_runs_as_trained_and_loads_back(self):
        net = velk.extended(small_net(), True, True).eval()
        with torch.no_grad():  # the new weights at work, so that the stream must carry them
            net.enc1a.weight[:, 6:].normal_(0, 0.5)
            net.dec3.weight.normal_(0, 0.1)
            expected = net(self.x)[0].permute(1, 2, 0).numpy()
        data = net.export(20261215)
        kinds = [layer["type"] for layer in modelstream.read_stream(data)]
        self.assertIn("subt", kinds)
        self.assertIn("mult", kinds)
        self.assertLess(float(np.abs(modelstream.run_stream(data, self.image) - expected).max()), 1e-5)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "Velk.cnn")
            with open(path, "wb") as f:
                f.write(data)
            back = velk.load(path)
        self.assertTrue(back.ratio and back.deep)
        with torch.no_grad():
            again = back(self.x)[0].permute(1, 2, 0).numpy()
        self.assertLess(float(np.abs(again - expected).max()), 1e-5)

    def test_the_gain_follows_its_curve_between_the_knots(self):
        net = velk.VelkNet(4, 8, 8, norm=False, ratio=True)
        m = torch.tensor([0.0, 0.03, 0.12, 0.5, 0.95, 1.0])
        got = net.gain(m.view(1, 1, -1, 1).repeat(1, 3, 1, 1))[0, :, :, 0]
        exact = velk.RATIO_GAIN / (m + velk.RATIO_FLOOR)
        for c in range(3):
            # the interpolant of a convex curve lies on or above it, within a few per cent
            self.assertTrue(torch.all(got[c] >= exact - 1e-5))
            self.assertTrue(torch.all(got[c] <= exact * 1.06))


if __name__ == "__main__":
    unittest.main()
