#!/usr/bin/python3
"""tools/pack_release.py: the zip holds the given files in their order and a
SHA256SUMS that `sha256sum -c` accepts, and packing the same files again,
later and from another folder, gives the same bytes."""
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
PACK = ROOT / 'tools/pack_release.py'
EPOCH = '1797472706'


def pack(folder, epoch=EPOCH, mtime=None):
    folder = pathlib.Path(folder)
    (folder / 'kestrune-host.exe').write_bytes(b'MZ' + bytes(range(256)) * 64)
    (folder / 'guide.zh-CN.html').write_text('<!DOCTYPE html>\n<title>使用说明</title>\n', encoding='utf-8')
    if mtime is not None:
        for f in folder.iterdir():
            os.utime(f, (mtime, mtime))
    out = folder / 'release.zip'
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch) if epoch else {k: v for k, v in os.environ.items()
                                                                     if k != 'SOURCE_DATE_EPOCH'}
    result = subprocess.run([sys.executable, str(PACK), str(out), str(folder / 'kestrune-host.exe'),
                             str(folder / 'guide.zh-CN.html')], env=env, capture_output=True, text=True)
    return result, out


class PackRelease(unittest.TestCase):
    def test_contents_and_sums(self):
        with tempfile.TemporaryDirectory() as folder:
            result, out = pack(folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            with zipfile.ZipFile(out) as z:
                self.assertEqual(z.namelist(), ['kestrune-host.exe', 'guide.zh-CN.html', 'SHA256SUMS'])
                for info in z.infolist():
                    self.assertEqual(info.date_time, time.gmtime(int(EPOCH))[:6])
                    self.assertEqual(info.extra, b'')
                extracted = pathlib.Path(folder) / 'out'
                z.extractall(extracted)
            check = subprocess.run(['sha256sum', '--check', '--strict', 'SHA256SUMS'], cwd=extracted,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout, 'kestrune-host.exe: OK\nguide.zh-CN.html: OK\n')

    def test_same_bytes_again(self):
        with tempfile.TemporaryDirectory() as one, tempfile.TemporaryDirectory() as two:
            first = pack(one, mtime=1_000_000_000)[1].read_bytes()
            second = pack(two, mtime=1_900_000_000)[1].read_bytes()
        self.assertEqual(first, second)

    def test_needs_the_commit_time(self):
        with tempfile.TemporaryDirectory() as folder:
            result, _ = pack(folder, epoch=None)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn('SOURCE_DATE_EPOCH', result.stderr)


if __name__ == '__main__':
    unittest.main()
