#!/usr/bin/python3
"""The Windows program carries what src/platform/windows.rc gives it, read
back from the built exe: the version resource (the version and commit of
the build's kestrune_version.h, an empty company), the manifest (asInvoker,
Windows 10 and 11, nothing that changes the code page or the console), the
icon (exactly the images of src/platform/icon.ico); and nothing that makes
two builds of one commit differ: no time stamp, no build or source folder.

    /usr/bin/python3 tests/release/resources_test.py EXE VERSION_HEADER SOURCE_DIR BUILD_DIR
"""
import pathlib
import re
import sys
import unittest
import xml.etree.ElementTree as ET

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, str(pathlib.Path(__file__).parent))
import pe  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]
WINDOWS_10_AND_11 = '{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}'
ASM_V3 = '{urn:schemas-microsoft-com:asm.v3}'
COMPATIBILITY = '{urn:schemas-microsoft-com:compatibility.v1}'
ZH_CN_UNICODE = '080404b0'

args = {}


def header_value(name):
    text = pathlib.Path(args['header']).read_text()
    return re.search(rf'^#define {name} "?([^"\n]*)"?$', text, re.M).group(1)


class Resources(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bytes = pathlib.Path(args['exe']).read_bytes()
        cls.exe = pe.Exe(cls.bytes)
        cls.resources, cls.directory_stamps = cls.exe.resources()

    def one(self, kind):
        found = {key: data for key, data in self.resources.items() if key[0] == kind}
        self.assertEqual(len(found), 1, f'resources of type {kind}: {list(found)}')
        return next(iter(found.items()))

    def test_version_resource(self):
        (_, _, language), block = self.one(pe.RT_VERSION)
        self.assertEqual(language, 0x0804, 'Simplified Chinese')
        fixed, tables, translation = pe.version_info(block)
        major, minor, patch = (int(header_value(f'KESTRUNE_VERSION_{p}')) for p in ('MAJOR', 'MINOR', 'PATCH'))
        number = ((major << 16) | minor, patch << 16)
        self.assertEqual(fixed[2:4], number, 'file version')
        self.assertEqual(fixed[4:6], number, 'product version')
        self.assertEqual(fixed[11:13], (0, 0), 'file date')
        self.assertEqual(translation, [0x0804, 1200])
        strings = tables[ZH_CN_UNICODE]
        full = header_value('KESTRUNE_VERSION_FULL')
        commit = header_value('KESTRUNE_COMMIT')
        self.assertRegex(commit, r'^([0-9a-f]{12,}(\.dirty)?|unknown)$')
        self.assertEqual(full, f'{major}.{minor}.{patch}+{commit}')
        self.assertEqual(strings['FileVersion'], full)
        self.assertEqual(strings['ProductVersion'], full)
        self.assertEqual(strings['CompanyName'], '')
        self.assertEqual(strings['ProductName'], 'Kestrune 联机助手')
        self.assertEqual(strings['FileDescription'], 'Kestrune 联机助手 (Kestrune host assistant)')
        self.assertEqual(strings['OriginalFilename'], 'kestrune-host.exe')

    def test_manifest(self):
        (_, name, _), data = self.one(pe.RT_MANIFEST)
        self.assertEqual(name, 1, 'an exe reads its manifest from resource 1')
        root = ET.fromstring(data)
        levels = [e.get('level') for e in root.iter(f'{ASM_V3}requestedExecutionLevel')]
        self.assertEqual(levels, ['asInvoker'])
        systems = [e.get('Id') for e in root.iter(f'{COMPATIBILITY}supportedOS')]
        self.assertEqual(systems, [WINDOWS_10_AND_11])
        # Settings that would change the code page, paths or drawing the
        # program was tested with.
        tags = {e.tag.split('}')[-1] for e in root.iter()}
        for setting in ('windowsSettings', 'activeCodePage', 'longPathAware', 'dpiAware', 'dpiAwareness',
                        'heapType', 'dependency'):
            self.assertNotIn(setting, tags)

    def test_icon(self):
        groups = sorted((key, data) for key, data in self.resources.items() if key[0] == pe.RT_GROUP_ICON)
        self.assertEqual([key[1] for key, _ in groups], [1], 'one icon group, the first')
        icons = {key[1]: data for key, data in self.resources.items() if key[0] == pe.RT_ICON}
        linked = pe.group_icon(groups[0][1], icons)
        drawn = pe.ico_images((ROOT / 'src/platform/icon.ico').read_bytes())
        self.assertEqual(linked, drawn)
        self.assertTrue({16, 32} <= {w for w, _, _ in linked})

    def test_no_time_stamps(self):
        self.assertEqual(self.exe.time_stamp, 0, 'PE header')
        self.assertEqual(set(self.directory_stamps), {0}, 'resource directories')
        self.assertEqual(set(self.exe.debug_time_stamps()) - {0}, set(), 'debug directory')

    def test_no_build_folders(self):
        for folder in (args['source'], args['build']):
            folder = str(pathlib.Path(folder).resolve())
            for encoding in ('utf-8', 'utf-16-le'):
                self.assertNotIn(folder.encode(encoding), self.bytes, f'{folder} ({encoding})')


if __name__ == '__main__':
    if len(sys.argv) != 5:
        sys.exit(__doc__.strip().splitlines()[-1])
    args.update(zip(('exe', 'header', 'source', 'build'), sys.argv[1:]))
    unittest.main(argv=sys.argv[:1])
