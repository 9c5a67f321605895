"""Checks of the model tool's exports (no training):
    /usr/bin/python3 -m unittest discover -s tools/networks -p "test_*.py"
"""
import os
import sys
import tempfile
import unittest
from unittest import mock

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import build_models  # noqa: E402
import facesize  # noqa: E402


class FaceSizeRunExports(unittest.TestCase):
    def test_checkpoints_stay_in_the_work_folder_until_the_calibrated_export(self):
        seen_during_training = []

        def short_training(steps, seed, log, checkpoint=None, **options):
            net = facesize.FaceSizeNet().eval()
            checkpoint(net, 250, (0.9, 0.0, None), {"net": net.state_dict()})
            seen_during_training.extend(os.listdir(resources))

        with tempfile.TemporaryDirectory() as resources, tempfile.TemporaryDirectory() as work, \
                mock.patch.object(build_models, "RESOURCES", resources), \
                mock.patch.object(facesize, "train", short_training), \
                mock.patch.object(facesize, "calibrate", lambda net, seed, log, **options: None), \
                mock.patch.object(sys, "argv", ["build_models.py", "--only", "facesize", "--work", work]):
            torch.manual_seed(0)
            build_models.main()
            self.assertEqual(seen_during_training, [], "a checkpoint reached the bundle's resources mid-run")
            self.assertIn("regression_facesize.cnn", os.listdir(work))
            self.assertEqual(sorted(os.listdir(resources)), ["regression_facesize.cnn", "regression_facesize.ref"])


if __name__ == "__main__":
    unittest.main()
