"""Checks of the training material (no training):
    /usr/bin/python3 -m unittest discover -s tools/networks -p "test_*.py"
"""
import os
import sys
import unittest

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import synth  # noqa: E402


class FaceSkinMask(unittest.TestCase):
    def test_a_group_photos_face_keeps_its_skin_and_leaves_hair_lips_and_backdrop_out(self):
        # a face of even skin with grain, dark textured hair over the forehead's left,
        # red lips, and a backdrop of the skin's own colour beyond the face's outline
        rng = np.random.default_rng(4)
        skin = np.array([0.85, 0.62, 0.52], np.float32)
        image = np.ones((200, 200, 3), np.float32) * skin
        face = np.zeros((200, 200), np.uint8)
        cv2.ellipse(face, (100, 110), (60, 80), 0, 0, 360, 1, -1)
        outline = cv2.dilate(face, np.ones((9, 9), np.uint8)) - face > 0
        image[outline] = [0.2, 0.15, 0.12]  # the dark edge between face and backdrop
        hair = np.zeros((200, 200), bool)
        hair[30:90, 40:95] = True
        strands = np.broadcast_to(0.1 + 0.1 * (np.sin(np.arange(200) * 1.3)[None, :] > 0), (200, 200))
        image[hair] = np.stack([strands] * 3, -1)[hair] * np.array([1.0, 0.8, 0.6], np.float32)
        lips = np.zeros((200, 200), np.uint8)
        cv2.ellipse(lips, (100, 160), (22, 8), 0, 0, 360, 1, -1)
        image[lips > 0] = [0.75, 0.3, 0.32]
        synth.add_grain(rng, image, 0.006)
        mask = synth.face_skin_mask(image, (100, 110, 72, 90))
        cheeks = np.zeros((200, 200), bool)
        cheeks[100:140, 60:80] = cheeks[100:140, 120:140] = True
        self.assertGreater(mask[cheeks].mean(), 0.95)
        self.assertEqual(int(mask[hair].sum()), 0)
        self.assertEqual(int(mask[lips > 0].sum()), 0)
        self.assertEqual(int(mask[face == 0].sum()), 0)


if __name__ == "__main__":
    unittest.main()
