'use strict';
// Real peers for the WebSocket client tests, in one process:
//  - "wss": a TLS WebSocket server from the `ws` package, routed by path;
//  - "raw": a TLS server that completes the handshake by hand and writes
//    hand-made frames, reporting every frame the client sends;
//  - "proxy": an HTTP CONNECT proxy that tunnels any host to the wss server.
// Prints {"wss":P,"raw":P,"proxy":P} on its first line, then one event per line.
// Usage: node ws_peer.js CERT_DIR
const fs = require('fs');
const https = require('https');
const http = require('http');
const tls = require('tls');
const crypto = require('crypto');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', 'node_modules', 'ws'));
const { tunnel } = require('./tunnel');

const certDir = process.argv[2];
const creds = {
  key: fs.readFileSync(path.join(certDir, 'server.key')),
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
};
const log = (...parts) => process.stdout.write(parts.join(' ') + '\n');

// ---- wss: the ws package ----
const server = https.createServer(creds, (req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 64 << 20 });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'https://x');
  const parts = url.pathname.split('/').filter(Boolean);
  const port = server.address().port;
  if (parts[0] === 'status') {
    socket.end(`HTTP/1.1 ${parts[1]} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  if (parts[0] === 'redirect') {
    const n = Number(parts[1]);
    // Relative, absolute-path and absolute ws:// forms along the chain.
    const to = n > 1 ? `${n - 1}` : n === 1 ? '/redirect/0' : `wss://127.0.0.1:${port}/echo`;
    log('redirect', n);
    socket.end(`HTTP/1.1 ${n % 2 ? 302 : 307} Found\r\nLocation: ${to}\r\nContent-Length: 0\r\n\r\n`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => serve(ws, parts, req));
});

function serve(ws, parts, req) {
  const kind = parts[0];
  ws.on('close', (code, reason) => log('closed', kind, code, reason.toString()));
  ws.on('error', () => {});
  // ws answers every ping with a pong by itself.
  ws.on('ping', (data) => log('ping', kind, data.toString()));
  if (kind === 'headers') {
    log('headers', JSON.stringify(req.headers));
  }
  if (kind === 'ping') {
    ws.on('pong', (data) => ws.send('pong:' + data.toString()));
    ws.ping('hi');
    return;
  }
  if (kind === 'close') {
    if (parts[1]) ws.close(Number(parts[1]), 'bye');
    else ws.close();
    return;
  }
  if (kind === 'send') {
    // One message of N bytes, in F fragments (default 1).
    const n = Number(parts[1]);
    const f = Number(parts[2] || 1);
    const data = Buffer.alloc(n, 0x61);
    const step = Math.ceil(n / f);
    for (let i = 0; i < f; i++) {
      ws.send(data.subarray(i * step, Math.min(n, (i + 1) * step)), { binary: true, fin: i === f - 1 });
    }
  }
  if (kind === 'tick') {
    // A text message every 100 ms, N of them.
    let left = Number(parts[1]);
    const timer = setInterval(() => {
      ws.send('tick');
      if (--left === 0) { clearInterval(timer); log('ticked', kind); }
    }, 100);
    ws.on('close', () => clearInterval(timer));
    return;
  }
  if (kind === 'silent') return;
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
}

// ---- raw: hand-made frames ----
function frame(b0, payload) {
  payload = Buffer.from(payload);
  const head = payload.length < 126 ? Buffer.from([b0, payload.length])
    : Buffer.from([b0, 126, payload.length >> 8, payload.length & 255]);
  return Buffer.concat([head, payload]);
}
const scenarios = {
  rsv: () => frame(0xc1, 'a'),
  rsv23: () => frame(0xb2, 'a'),
  opcode3: () => frame(0x83, 'a'),
  opcode11: () => frame(0x8b, ''),
  bigping: () => frame(0x89, Buffer.alloc(126)),
  fragping: () => frame(0x09, ''),
  close1: () => frame(0x88, Buffer.from([3])),
  close1005: () => frame(0x88, Buffer.from([0x03, 0xed])),
  cont: () => frame(0x80, 'a'),
  newdata: () => Buffer.concat([frame(0x01, 'a'), frame(0x81, 'b')]),
  masked: () => Buffer.from([0x81, 0x81, 1, 2, 3, 4, 0x61 ^ 1]),
  leftover: () => frame(0x81, 'early'),
  fragmented: () => Buffer.concat([frame(0x01, 'ab'), frame(0x89, 'p'), frame(0x00, 'cd'), frame(0x80, 'ef')]),
};
const replyFor = {
  badaccept: (accept) => `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: x${accept}\r\n\r\n`,
  protocol: (accept) => `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Protocol: chat\r\n\r\n`,
  extensions: (accept) => `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n`,
  noupgrade: (accept) => `HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
  listtokens: (accept) => `HTTP/1.1 101 Switching Protocols\r\nUpgrade: foo, WebSocket\r\nConnection: keep-alive, UPGRADE\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`,
};
const ok = (accept) => `HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`;

// Decodes the client's frames and reports each.
function reportFrames(name, socket, initial) {
  let buf = initial;
  // Chunks of a large frame wait here until the whole frame has arrived, so
  // that each byte is copied once.
  let chunks = [];
  let have = 0;
  let want = 0;
  const drain = () => {
    for (;;) {
      if (buf.length < 2) return;
      const b0 = buf[0], b1 = buf[1];
      let len = b1 & 127, off = 2;
      if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
      else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); off = 10; }
      const masked = (b1 & 128) !== 0;
      const need = off + (masked ? 4 : 0) + len;
      if (buf.length < need) { want = need; return; }
      const key = masked ? buf.subarray(off, off + 4) : Buffer.alloc(4);
      const payload = Buffer.from(buf.subarray(need - len, need));
      for (let i = 0; i < payload.length; i++) payload[i] ^= key[i % 4];
      buf = buf.subarray(need);
      const op = b0 & 15;
      log('frame', name, `fin=${b0 >> 7}`, `rsv=${(b0 >> 4) & 7}`, `op=${op}`, `masked=${masked ? 1 : 0}`,
          `len=${len}`, `key=${key.toString('hex')}`);
      if (name === 'pause' && len <= 125) log('payload', name, payload.toString());
      if (op === 8) {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        log('close', name, code, payload.subarray(2).toString());
      }
    }
  };
  drain();
  socket.on('data', (d) => {
    chunks.push(d);
    have += d.length;
    if (buf.length + have < want) return;
    buf = Buffer.concat([buf, ...chunks]);
    chunks = [];
    have = 0;
    want = 0;
    drain();
  });
}

const raw = tls.createServer(creds, (socket) => {
  let head = Buffer.alloc(0);
  socket.on('error', () => {});
  socket.on('close', () => { if (socket.name) log('gone', socket.name); });
  const onData = (d) => {
    head = Buffer.concat([head, d]);
    const end = head.indexOf('\r\n\r\n');
    if (end < 0) return;
    socket.removeListener('data', onData);
    const text = head.subarray(0, end).toString();
    const rest = head.subarray(end + 4);
    const name = text.split(' ')[1].split('/').pop();
    socket.name = name;
    const key = /sec-websocket-key:\s*(\S+)/i.exec(text)[1];
    const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    const reply = (replyFor[name] || ok)(accept);
    const frames = scenarios[name] ? scenarios[name]() : Buffer.alloc(0);
    // The reply and the first frames in one write: bytes right behind the
    // 101 must reach the WebSocket layer.
    socket.write(Buffer.concat([Buffer.from(reply), frames]));
    if (name === 'stall') {
      socket.pause();  // stop reading: the client's writes back up
      log('stalled', name);
      return;
    }
    if (name === 'pause') {
      // Reads nothing for a while, then reports every frame with its payload.
      socket.pause();
      setTimeout(() => { reportFrames(name, socket, rest); socket.resume(); }, 1500);
      return;
    }
    reportFrames(name, socket, rest);
  };
  socket.on('data', onData);
});

// ---- proxy: HTTP CONNECT ----
const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
proxy.on('connect', (req, client, head) => {
  log('connect', req.url, req.headers['host'] || '');
  tunnel(client, head, server.address().port, '127.0.0.1');
});

let pending = 3;
const ready = () => {
  if (--pending) return;
  log(JSON.stringify({ wss: server.address().port, raw: raw.address().port, proxy: proxy.address().port }));
};
server.listen(0, '127.0.0.1', ready);
raw.listen(0, '127.0.0.1', ready);
proxy.listen(0, '127.0.0.1', ready);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
