#!/usr/bin/python3
"""Writes the seed corpora under fuzz/corpus/<target>/: real messages of each
kind the targets read. The files are committed; run this again after changing
it (it replaces the seeds it owns and leaves other files alone)."""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

CREATE = json.dumps({"name": "周末-room", "version": "2.98", "hidden": False},
                    ensure_ascii=False, separators=(",", ":")) + "\n"
ROOM = {"name": "周末-room", "version": "2.98", "hidden": False,
        "address": "203.0.113.7:41234", "created": 1765000000000}
WELCOME = json.dumps({"room": ROOM}, ensure_ascii=False, separators=(",", ":")) + "\n"
WELCOME_ERROR = json.dumps({"room": ROOM, "error": "房间太多 <稍后> & 再试"}, ensure_ascii=False) + "\n"
CONTROL_PATH = "/0123456789abcdef0123456789abcdef0123/"  # control_fuzz.cpp's
HOST = "127.0.0.1:24999"


def relay(number, datagram):
    return struct.pack(">I", number) + datagram


def frame(opcode, payload, fin=True, rsv=0, masked=False):
    """One frame as a server sends it (unmasked unless asked)."""
    b0 = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload)
    mask_bit = 0x80 if masked else 0
    if n < 126:
        head = bytes([b0, mask_bit | n])
    elif n < 65536:
        head = bytes([b0, mask_bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([b0, mask_bit | 127]) + struct.pack(">Q", n)
    if masked:
        key = b"\x11\x22\x33\x44"
        payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
        head += key
    return head + payload


def close(code=None, reason=b""):
    return frame(8, b"" if code is None else struct.pack(">H", code) + reason)


def text(s):
    return frame(1, s.encode())


def binary(b):
    return frame(2, b)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def link():
    write("link_fuzz", "create", CREATE)
    write("link_fuzz", "create-hidden-case", '{"Name":"Lan-1","VERSION":"3.0b","hidden":true,"extra":[1,{"a":null}]}')
    write("link_fuzz", "welcome", WELCOME)
    write("link_fuzz", "welcome-error", WELCOME_ERROR)
    write("link_fuzz", "welcome-null", "null")
    write("link_fuzz", "welcome-escapes", '{"room":{"name":"a\\u2028b\\ud83d\\ude00","address":"x","created":-1.5e3}}')
    write("link_fuzz", "relay-small", relay(7, b"hi"))
    write("link_fuzz", "relay-largest", relay(0x80000001, bytes(range(256)) * 8))
    write("link_fuzz", "relay-number-zero", relay(0, b"zero"))


def detect():
    write("detect_fuzz", "main.gd",
          'extends Node\n\nconst MOD_NAME := "kestrune"\nconst BUNDLE_VERSION := "2.98"\n\nfunc _ready():\n\tpass\n')
    write("detect_fuzz", "main-typed.gd", 'const BUNDLE_VERSION: String = "3.0b"\r\nvar x = 1\r\n')
    write("detect_fuzz", "libraryfolders.vdf",
          '"libraryfolders"\n{\n\t"0"\n\t{\n\t\t"path"\t\t"C:\\\\Program Files (x86)\\\\Steam"\n'
          '\t\t"label"\t\t""\n\t\t"contentid"\t\t"3162452367582927393"\n\t\t"apps"\n\t\t{\n'
          '\t\t\t"228980"\t\t"250"\n\t\t}\n\t}\n\t"1"\n\t{\n\t\t"path"\t\t"D:\\\\SteamLibrary"\n\t}\n}\n')
    write("detect_fuzz", "reg-query",
          "\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\n    SteamPath    REG_SZ    c:/program files (x86)/steam\r\n\r\n")


def frames():
    ping = frame(9, b"are you there")
    seeds = {
        "text": text("hello"),
        "binary": binary(relay(1, b"datagram")),
        "fragmented": frame(1, b"he", fin=False) + ping + frame(0, b"llo", fin=False) + frame(0, b"!"),
        "ping-pong": ping + frame(10, b"unsolicited"),
        "close-reason": close(1000, b"relay over"),
        "close-empty": close(),
        "close-one-byte": frame(8, b"\x03"),
        "close-bad-code": close(1005),
        "rsv-set": frame(2, b"abc", rsv=4),
        "unknown-opcode": frame(3, b""),
        "long-ping": frame(9, b"p" * 126),
        "fragmented-ping": frame(9, b"x", fin=False),
        "lone-continuation": frame(0, b"x"),
        "new-message-mid-message": frame(2, b"a", fin=False) + frame(2, b"b"),
        "masked-from-server": frame(2, relay(3, b"mm"), masked=True),
        "limit-2052": binary(relay(9, b"z" * 2048)),
        "limit-2053": binary(relay(9, b"z" * 2049)),
        "length-64bit-short": frame(2, b"q" * 70000)[:20],
    }
    return seeds


def reader():
    for name, data in frames().items():
        write("frame_reader_fuzz", name, data)


def session():
    w = text(WELCOME)
    traffic = b"".join(binary(relay(n, bytes([n % 256]) * size))
                       for n, size in [(1, 2), (2, 64), (0x80000001, 2048), (1, 1200)])
    seeds = {
        "welcome-then-eof": w,
        "welcome-binary": binary(WELCOME.encode()),
        "welcome-relay-close": w + traffic + close(1000, b"bye"),
        "welcome-ping-relay": w + frame(9, b"hb") + traffic + frame(9, b""),
        "welcome-error": text(WELCOME_ERROR),
        "welcome-bad-json": text('{"room":'),
        "welcome-too-long": binary(b" " * 2053),
        "close-before-welcome": close(1001, b"going away"),
        "welcome-fragmented": frame(1, WELCOME[:10].encode(), fin=False) + frame(0, WELCOME[10:].encode()),
        "relay-oversize": w + binary(relay(5, b"o" * 2049)),
        "relay-protocol-error": w + traffic + frame(2, b"abc", rsv=2),
        "relay-text-and-short": w + text("not a frame") + binary(b"\x00\x00\x00\x07x") + binary(relay(0, b"zz")),
        "relay-garbage-after-close": w + traffic + close(1000) + b"\xde\xad\xbe\xef" * 8,
        "relay-25-players": w + b"".join(binary(relay(n, b"hello")) for n in range(1, 26)),
    }
    for name, data in seeds.items():
        write("session_fuzz", name, data)


def control():
    def req(method, action="", headers=(), body=None, host=HOST, path=None):
        p = path if path is not None else CONTROL_PATH + action
        lines = [f"{method} {p} HTTP/1.1", f"Host: {host}"]
        lines += list(headers)
        if body is not None:
            lines.append(f"Content-Length: {len(body.encode())}")
        return ("\r\n".join(lines) + "\r\n\r\n" + (body or "")).encode()

    ok = ("Origin: http://" + HOST, "X-Kestrune: 1", "Content-Type: application/json")
    start = json.dumps({"name": "周末-room", "version": "2.98", "hidden": False}, ensure_ascii=False)
    seeds = {
        "get-page": req("GET", path=CONTROL_PATH + "?x=1"),
        "state": req("POST", "state", ok, "{}"),
        "start": req("POST", "start", ok, start),
        "start-bad-record": req("POST", "start", ok, '{"name":"<script>","version":"x"}'),
        "stop": req("POST", "stop", ok, "{}"),
        "exit": req("POST", "exit", ok, "{}"),
        "start-then-state-pipelined": req("POST", "start", ok, start) + req("POST", "state", ok, "{}"),
        "no-origin": req("POST", "state", ("X-Kestrune: 1",), "{}"),
        "wrong-host": req("GET", host="localhost:24999"),
        "head": req("HEAD"),
        "percent-path": req("POST", path=CONTROL_PATH.replace("0123", "%30123", 1) + "st%61te", headers=ok, body=""),
        "bad-escape": req("GET", path=CONTROL_PATH + "%zz"),
        "chunked-start": ("POST " + CONTROL_PATH + "start HTTP/1.1\r\nHost: " + HOST + "\r\n" + "\r\n".join(ok)
                          + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"nam\r\n0\r\n\r\n").encode(),
        "short-body": req("POST", "start", ok, None) .replace(b"\r\n\r\n", b"\r\nContent-Length: 500\r\n\r\n{", 1),
        "http10-state": req("POST", "state", ok, "{}").replace(b"HTTP/1.1", b"HTTP/1.0", 1),
        "keepalive-three": req("POST", "state", ok, "{}") * 3,
    }
    for name, data in seeds.items():
        write("control_fuzz", name, data)


if __name__ == "__main__":
    link()
    detect()
    reader()
    session()
    control()
