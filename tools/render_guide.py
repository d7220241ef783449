#!/usr/bin/python3
"""Renders the players' guide, docs/guide.zh-CN.md, as one self-contained
HTML page that any browser shows offline with a double click: CommonMark
(what the repository's web view shows) with tables, by Debian's
python3-markdown-it (markdown-it-py), raw HTML in the text shown as text,
every picture inlined as a data: URI, the style in the page, and a
Content-Security-Policy that lets the page load nothing from anywhere. A
picture that is not a local PNG or JPEG file, or a link that leaves the
page, is refused rather than left to break offline.

    /usr/bin/python3 tools/render_guide.py docs/guide.zh-CN.md OUT.html [--version V]
"""
import argparse
import base64
import html
import pathlib
import sys
import urllib.parse

from markdown_it import MarkdownIt

MEDIA_TYPES = {'.png': 'image/png', '.jpg': 'image/jpeg', '.jpeg': 'image/jpeg'}

# Nothing outside the page: pictures only from data: URIs, style only inline.
POLICY = "default-src 'none'; img-src data:; style-src 'unsafe-inline'"

STYLE = """
body { margin: 0; background: #f6f4f1; color: #222; line-height: 1.7; font-size: 16px;
       font-family: "Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", "WenQuanYi Micro Hei", sans-serif; }
main { max-width: 52em; margin: 0 auto; padding: 1.5em 1.25em 3em; background: #fff; }
h1 { font-size: 1.6em; margin-top: 0.2em; }
h2 { font-size: 1.25em; margin-top: 2em; padding-bottom: 0.2em; border-bottom: 2px solid #b8521f; }
code { font-family: Consolas, "Courier New", monospace; background: #f1ede8; padding: 0.1em 0.3em; border-radius: 3px; }
pre { background: #f1ede8; padding: 0.75em 1em; overflow-x: auto; border-radius: 4px; }
pre code { background: none; padding: 0; }
img { max-width: 100%; height: auto; border: 1px solid #ddd; }
table { border-collapse: collapse; margin: 1em 0; }
th, td { border: 1px solid #ccc; padding: 0.4em 0.6em; vertical-align: top; text-align: left; }
th { background: #f1ede8; }
footer { margin-top: 3em; color: #777; font-size: 0.85em; }
"""

PAGE = """<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="{policy}">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{title}</title>
<style>{style}</style>
</head>
<body>
<main>
{body}
{footer}</main>
</body>
</html>
"""


class GuideError(Exception):
    pass


def data_uri(folder, src):
    name = urllib.parse.unquote(src)
    path = (folder / name).resolve()
    media_type = MEDIA_TYPES.get(path.suffix.lower())
    if urllib.parse.urlsplit(src).scheme or media_type is None or not path.is_file():
        raise GuideError(f'picture {src!r} is not a PNG or JPEG file next to the guide')
    return f'data:{media_type};base64,' + base64.b64encode(path.read_bytes()).decode('ascii')


def render(guide, version=None):
    """Returns the page for the Markdown file guide (a pathlib.Path)."""
    text = guide.read_text(encoding='utf-8')
    md = MarkdownIt('commonmark', {'html': False}).enable('table')
    tokens = md.parse(text)
    for token in tokens:
        for child in token.children or ():
            if child.type == 'image':
                child.attrSet('src', data_uri(guide.parent, child.attrGet('src') or ''))
            elif child.type == 'link_open' and not (child.attrGet('href') or '').startswith('#'):
                raise GuideError(f"link to {child.attrGet('href')!r} leaves the page")
    body = md.renderer.render(tokens, md.options, {})
    title = next((tokens[i + 1].content for i, t in enumerate(tokens[:-1])
                  if t.type == 'heading_open' and t.tag == 'h1'), guide.stem)
    footer = f'<footer>本说明随 kestrune-host {html.escape(version)} 发布。</footer>\n' if version else ''
    return PAGE.format(policy=POLICY, title=html.escape(title), style=STYLE, body=body, footer=footer)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('guide', type=pathlib.Path)
    parser.add_argument('output', type=pathlib.Path)
    parser.add_argument('--version', help='the program version the page names at its foot')
    args = parser.parse_args()
    try:
        page = render(args.guide, args.version)
    except GuideError as e:
        sys.exit(f'render_guide: {args.guide}: {e}')
    args.output.write_text(page, encoding='utf-8', newline='\n')


if __name__ == '__main__':
    main()
