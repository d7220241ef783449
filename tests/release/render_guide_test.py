#!/usr/bin/python3
"""The players' guide as the release ships it (tools/render_guide.py on
docs/guide.zh-CN.md): one page with every picture of the guide inlined as
the picture file's exact bytes, and no reference to anything outside the
page, so that it reads the same offline. Guides that would need the network
or other files are refused."""
import base64
import html.parser
import pathlib
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
GUIDE = ROOT / 'docs/guide.zh-CN.md'
RENDER = ROOT / 'tools/render_guide.py'

# Every attribute through which a page can load or lead to something.
REFERENCE_ATTRIBUTES = {'src', 'href', 'srcset', 'action', 'formaction', 'poster', 'data', 'background',
                        'cite', 'longdesc', 'manifest', 'ping', 'xlink:href'}


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.tags, self.images, self.references, self.styles, self.meta = [], [], [], [], []
        self.in_style = False

    def handle_starttag(self, tag, attrs):
        self.tags.append(tag)
        attrs = dict(attrs)
        if tag == 'img':
            self.images.append(attrs.get('src', ''))
        elif tag == 'meta':
            self.meta.append(attrs)
        self.in_style = tag == 'style'
        for name, value in attrs.items():
            if name in REFERENCE_ATTRIBUTES and not (tag == 'img' and name == 'src'):
                self.references.append((tag, name, value))
            if name == 'style':
                self.styles.append(value)

    def handle_data(self, data):
        if self.in_style:
            self.styles.append(data)


def render(guide, folder):
    out = pathlib.Path(folder) / 'guide.html'
    result = subprocess.run([sys.executable, str(RENDER), str(guide), str(out), '--version', '9.8.7+0123456789ab'],
                            capture_output=True, text=True)
    return result, (out.read_text(encoding='utf-8') if result.returncode == 0 else None)


class RenderGuide(unittest.TestCase):
    def rendered(self, guide):
        """The page made from guide, as text and parsed; the rendering must succeed."""
        with tempfile.TemporaryDirectory() as folder:
            result, text = render(guide, folder)
        self.assertEqual(result.returncode, 0, result.stderr)
        page = Page()
        page.feed(text)
        return text, page

    def test_every_picture_is_inlined(self):
        _, page = self.rendered(GUIDE)
        pictures = re.findall(r'!\[[^\]]*\]\(([^)\s]+)\)', GUIDE.read_text(encoding='utf-8'))
        self.assertGreaterEqual(len(pictures), 4)
        self.assertEqual(len(page.images), len(pictures))
        for name, src in zip(pictures, page.images):
            prefix = 'data:image/png;base64,'
            self.assertTrue(src.startswith(prefix), f'{name}: {src[:40]}')
            self.assertEqual(base64.b64decode(src[len(prefix):], validate=True), (GUIDE.parent / name).read_bytes(),
                             name)

    def test_nothing_outside_the_page(self):
        text, page = self.rendered(GUIDE)
        self.assertEqual([r for r in page.references if not r[2].startswith('#')], [])
        for tag in ('script', 'link', 'iframe', 'object', 'embed', 'base', 'form', 'video', 'audio', 'source'):
            self.assertNotIn(tag, page.tags)
        for style in page.styles:
            self.assertNotRegex(style, r'url\(|@import')
        self.assertIn({'charset': 'utf-8'}, page.meta)
        policy = [m['content'] for m in page.meta if m.get('http-equiv') == 'Content-Security-Policy']
        self.assertEqual(policy, ["default-src 'none'; img-src data:; style-src 'unsafe-inline'"])
        self.assertTrue('本说明随 kestrune-host 9.8.7+0123456789ab 发布。' in text, 'no version at the foot')
        self.assertTrue('certutil -hashfile kestrune-host.exe SHA256' in text, 'no section on checking the SHA-256')

    def test_refuses_what_would_break_offline(self):
        cases = {
            'a picture on the web': '![x](https://example.net/x.png)',
            'a missing picture': '![x](missing.png)',
            'a picture that is no image': '![x](guide.md)',
            'a link to a page': '[x](https://example.net/)',
            'a link to a file': '[x](other.md)',
            'an automatic link': '<https://example.net/>',
        }
        for what, line in cases.items():
            with self.subTest(what), tempfile.TemporaryDirectory() as folder:
                guide = pathlib.Path(folder) / 'guide.md'
                guide.write_text(f'# Guide\n\n{line}\n', encoding='utf-8')
                result, _ = render(guide, folder)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn('render_guide:', result.stderr)

    def test_raw_html_is_shown_as_text(self):
        with tempfile.TemporaryDirectory() as folder:
            guide = pathlib.Path(folder) / 'guide.md'
            guide.write_text('# Guide\n\n<img src="https://example.net/x.png">\n', encoding='utf-8')
            _, page = self.rendered(guide)
        self.assertEqual(page.images, [])


if __name__ == '__main__':
    unittest.main()
