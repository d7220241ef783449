#!/usr/bin/python3
"""The committed icon, src/platform/icon.ico, is what tools/make_icon.sh
makes from the drawing src/platform/icon.svg, byte for byte, and holds the
sizes Windows asks for: 16 and 32 pixels (window and taskbar, Explorer's
lists), 24, 48 and 256."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(pathlib.Path(__file__).parent))
import pe  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
ICON = ROOT / 'src/platform/icon.ico'


class Icon(unittest.TestCase):
    def test_made_from_the_drawing(self):
        with tempfile.TemporaryDirectory() as folder:
            made = pathlib.Path(folder) / 'icon.ico'
            subprocess.run([str(ROOT / 'tools/make_icon.sh'), str(made)], check=True)
            self.assertEqual(made.read_bytes(), ICON.read_bytes(),
                             'src/platform/icon.ico is not what tools/make_icon.sh makes from icon.svg: run it')

    def test_sizes(self):
        sizes = [(w, h) for w, h, _ in pe.ico_images(ICON.read_bytes())]
        self.assertEqual(sizes, [(16, 16), (24, 24), (32, 32), (48, 48), (256, 256)])


if __name__ == '__main__':
    unittest.main()
