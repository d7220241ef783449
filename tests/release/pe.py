"""A small reader of what the release tests check in a Windows exe (PE32+):
the header's time stamp, the resources, and the version resource's fields.
Only the standard library."""
import struct

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24


class Exe:
    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise ValueError('not an MZ file')
        pe = struct.unpack_from('<I', data, 0x3c)[0]
        if data[pe:pe + 4] != b'PE\0\0':
            raise ValueError('no PE signature')
        (self.machine, sections, self.time_stamp, _, _, optional_size,
         _) = struct.unpack_from('<HHIIIHH', data, pe + 4)
        optional = pe + 24
        if struct.unpack_from('<H', data, optional)[0] != 0x20b:
            raise ValueError('not PE32+')
        count = struct.unpack_from('<I', data, optional + 108)[0]
        self.directories = [struct.unpack_from('<II', data, optional + 112 + 8 * i) for i in range(count)]
        self.sections = []
        for i in range(sections):
            name, vsize, rva, raw_size, raw = struct.unpack_from('<8sIIII', data, optional + optional_size + 40 * i)
            self.sections.append((name.rstrip(b'\0').decode('ascii', 'replace'), rva, max(vsize, raw_size), raw))

    def offset(self, rva):
        for _, start, size, raw in self.sections:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError(f'RVA {rva:#x} is in no section')

    def debug_time_stamps(self):
        """The time stamps of the debug directory's entries (none without one)."""
        rva, size = self.directories[6] if len(self.directories) > 6 else (0, 0)
        if not rva:
            return []
        base = self.offset(rva)
        return [struct.unpack_from('<I', self.data, base + 28 * i + 4)[0] for i in range(size // 28)]

    def resources(self):
        """{(type, name, language): bytes} and the directories' time stamps;
        types and names are numbers, or strings for named entries."""
        rva, _ = self.directories[2]
        if not rva:
            return {}, []
        base = self.offset(rva)
        found, stamps = {}, []

        def name_of(field):
            if not field & 0x80000000:
                return field
            at = base + (field & 0x7fffffff)
            length = struct.unpack_from('<H', self.data, at)[0]
            return self.data[at + 2:at + 2 + 2 * length].decode('utf-16-le')

        def walk(at, path):
            _, stamp, _, _, named, ids = struct.unpack_from('<IIHHHH', self.data, at)
            stamps.append(stamp)
            for i in range(named + ids):
                field, target = struct.unpack_from('<II', self.data, at + 16 + 8 * i)
                key = path + (name_of(field),)
                if target & 0x80000000:
                    walk(base + (target & 0x7fffffff), key)
                else:
                    data_rva, size = struct.unpack_from('<II', self.data, base + target)
                    start = self.offset(data_rva)
                    found[key] = self.data[start:start + size]

        walk(base, ())
        return found, stamps


def version_info(block):
    """Reads a VS_VERSIONINFO resource: (the VS_FIXEDFILEINFO as a tuple of
    13 numbers, {string table key: {name: value}}, the Translation words)."""

    def node(at):
        length, value_length, kind = struct.unpack_from('<HHH', block, at)
        end = at + length
        key_end = at + 6
        while block[key_end:key_end + 2] != b'\0\0':
            key_end += 2
        key = block[at + 6:key_end].decode('utf-16-le')
        value_at = (key_end + 2 + 3) & ~3
        value_size = value_length * 2 if kind == 1 else value_length
        value = block[value_at:value_at + value_size]
        children, child = [], (value_at + value_size + 3) & ~3
        while child < end:
            children.append(node(child))
            child = (child + children[-1][3] + 3) & ~3
        return key, value, children, length

    key, fixed, children, _ = node(0)
    if key != 'VS_VERSION_INFO':
        raise ValueError(f'version resource key is {key!r}')
    fixed_info = struct.unpack('<13I', fixed)
    if fixed_info[0] != 0xFEEF04BD:
        raise ValueError('no VS_FIXEDFILEINFO signature')
    tables, translation = {}, []
    for name, _, items, _ in children:
        if name == 'StringFileInfo':
            for table, _, strings, _ in items:
                tables[table] = {s: v.decode('utf-16-le').rstrip('\0') for s, v, _, _ in strings}
        elif name == 'VarFileInfo':
            for var, value, _, _ in items:
                if var == 'Translation':
                    translation = list(struct.unpack(f'<{len(value) // 2}H', value))
    return fixed_info, tables, translation


def ico_images(data):
    """The images of an .ico file, in its order: [(width, height, bytes)]."""
    reserved, kind, count = struct.unpack_from('<HHH', data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError('not an icon file')
    images = []
    for i in range(count):
        w, h, _, _, _, _, size, at = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
        images.append((w or 256, h or 256, data[at:at + size]))
    return images


def group_icon(group, icons):
    """The images an RT_GROUP_ICON names, in its order: [(width, height, bytes)],
    icons being {id: bytes} of the RT_ICON resources."""
    reserved, kind, count = struct.unpack_from('<HHH', group, 0)
    if reserved != 0 or kind != 1:
        raise ValueError('not an icon group')
    images = []
    for i in range(count):
        w, h, _, _, _, _, size, icon_id = struct.unpack_from('<BBBBHHIH', group, 6 + 14 * i)
        if len(icons[icon_id]) != size:
            raise ValueError(f'icon {icon_id} has {len(icons[icon_id])} bytes, its group says {size}')
        images.append((w or 256, h or 256, icons[icon_id]))
    return images
