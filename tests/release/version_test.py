#!/usr/bin/python3
"""The Linux program carries the version and commit of the build's
kestrune_version.h (the project version in CMakeLists.txt) in its ELF
section .kestrune_version, as src/platform/version_posix.cpp puts them.

    /usr/bin/python3 tests/release/version_test.py PROGRAM VERSION_HEADER
"""
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

args = {}


class Version(unittest.TestCase):
    def test_section_holds_the_version(self):
        header = pathlib.Path(args['header']).read_text()
        full = re.search(r'^#define KESTRUNE_VERSION_FULL "([^"]+)"$', header, re.M).group(1)
        self.assertRegex(full, r'^\d+\.\d+\.\d+\+([0-9a-f]{12,}(\.dirty)?|unknown)$')
        with tempfile.TemporaryDirectory() as folder:
            out = pathlib.Path(folder) / 'section'
            subprocess.run(['objcopy', '--dump-section', f'.kestrune_version={out}', args['program'],
                            str(pathlib.Path(folder) / 'copy')], check=True)
            # AddressSanitizer may pad the section after the string.
            stamp = out.read_bytes().split(b'\0')[0].decode()
        self.assertEqual(stamp, f'kestrune-host {full}')


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    args.update(zip(('program', 'header'), sys.argv[1:]))
    unittest.main(argv=sys.argv[:1])
