#!/usr/bin/python3
"""Packs a release zip: the given files, in the given order, then SHA256SUMS
(their SHA-256 in the format `sha256sum -c` reads). The zip is the same bytes
whenever the same files are packed: every entry has the time SOURCE_DATE_EPOCH
(the commit's time, which tools/release.sh gives), the same attributes, and no
extra fields.

    /usr/bin/python3 tools/pack_release.py OUT.zip FILE... (SOURCE_DATE_EPOCH in the environment)
"""
import argparse
import hashlib
import os
import pathlib
import sys
import time
import zipfile

SUMS = 'SHA256SUMS'


def sums(files):
    """The text of SHA256SUMS for files (pathlib.Paths), by their names."""
    return ''.join(f'{hashlib.sha256(f.read_bytes()).hexdigest()}  {f.name}\n' for f in files)


def entry(name, epoch):
    # DOS times run from 1980 and have two-second steps; the zip keeps no zone.
    stamp = time.gmtime(max(epoch, 315532800))
    info = zipfile.ZipInfo(name, date_time=stamp[:6])
    info.create_system = 3  # Unix, so that the attributes below are read as such
    info.external_attr = 0o100644 << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def pack(out, files, epoch):
    names = [f.name for f in files]
    if len(set(names)) != len(names) or SUMS in names:
        raise ValueError(f'file names must differ from each other and from {SUMS}: {names}')
    with zipfile.ZipFile(out, 'w') as z:
        for f in files:
            z.writestr(entry(f.name, epoch), f.read_bytes(), compresslevel=9)
        # File names are UTF-8 here as in the zip's entries (which Python
        # marks as UTF-8 when a name is not ASCII).
        z.writestr(entry(SUMS, epoch), sums(files).encode('utf-8'), compresslevel=9)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('out', type=pathlib.Path)
    parser.add_argument('files', type=pathlib.Path, nargs='+')
    args = parser.parse_args()
    epoch = os.environ.get('SOURCE_DATE_EPOCH')
    if not epoch or not epoch.isdigit():
        sys.exit('pack_release: set SOURCE_DATE_EPOCH to the commit time (git log -1 --format=%ct)')
    pack(args.out, args.files, int(epoch))


if __name__ == '__main__':
    main()
