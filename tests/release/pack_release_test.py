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


SELF_CHECK = ROOT / 'src/platform/self-check.cmd'
# The release's files in its order (tools/release.sh): the self-check's
# .cmd goes in under its Chinese name.
NAMES = ['kestrune-host.exe', '自检.cmd', 'guide.zh-CN.html']


def pack(folder, epoch=EPOCH, mtime=None):
    folder = pathlib.Path(folder)
    (folder / 'kestrune-host.exe').write_bytes(b'MZ' + bytes(range(256)) * 64)
    (folder / '自检.cmd').write_bytes(SELF_CHECK.read_bytes())
    (folder / 'guide.zh-CN.html').write_text('<!DOCTYPE html>\n<title>使用说明</title>\n', encoding='utf-8')
    if mtime is not None:
        for f in folder.iterdir():
            os.utime(f, (mtime, mtime))
    out = folder / 'release.zip'
    env = dict(os.environ, SOURCE_DATE_EPOCH=epoch) if epoch else {k: v for k, v in os.environ.items()
                                                                     if k != 'SOURCE_DATE_EPOCH'}
    result = subprocess.run([sys.executable, str(PACK), str(out), *(str(folder / n) for n in NAMES)], env=env,
                            capture_output=True, text=True)
    return result, out


class PackRelease(unittest.TestCase):
    def test_contents_and_sums(self):
        with tempfile.TemporaryDirectory() as folder:
            result, out = pack(folder)
            self.assertEqual(result.returncode, 0, result.stderr)
            with zipfile.ZipFile(out) as z:
                self.assertEqual(z.namelist(), NAMES + ['SHA256SUMS'])
                for info in z.infolist():
                    self.assertEqual(info.date_time, time.gmtime(int(EPOCH))[:6])
                    self.assertEqual(info.extra, b'')
                    # Bit 11: the name is UTF-8, so that an unzipper does not
                    # read 自检.cmd in its own code page.
                    self.assertEqual(bool(info.flag_bits & 0x800), not info.filename.isascii(), info.filename)
                extracted = pathlib.Path(folder) / 'out'
                z.extractall(extracted)
            check = subprocess.run(['sha256sum', '--check', '--strict', 'SHA256SUMS'], cwd=extracted,
                                   capture_output=True, text=True)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
            self.assertEqual(check.stdout, ''.join(f'{n}: OK\n' for n in NAMES))

    def test_self_check_cmd(self):
        # cmd.exe reads a .cmd file in the console's code page: ASCII reads
        # the same in every one. CRLF line ends, as cmd.exe expects.
        text = SELF_CHECK.read_bytes()
        self.assertTrue(text.isascii())
        lines = text.split(b'\r\n')
        self.assertEqual(lines[-1], b'')
        self.assertNotIn(b'\n', b''.join(lines))
        self.assertEqual(lines[0], b'@echo off')
        self.assertIn(b'"%~dp0kestrune-host.exe" --self-check', lines)
        self.assertEqual(lines[-2], b'pause')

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
