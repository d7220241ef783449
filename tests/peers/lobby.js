'use strict';
// A local lobby for development and tests: WebSocket over TLS (the `ws`
// package) at /api/host, a UDP address per room for its remote players, and a
// small page listing the public rooms.
//
// Usage: node lobby.js CERT_DIR [PORT [TLS_VERSION]]
// TLS_VERSION (e.g. TLSv1.1) makes it speak that version of TLS and no
// other; its ciphers are then those of OpenSSL's security level 0, without
// which OpenSSL offers nothing below TLS 1.2.
// Prints {"port":P} first, then one event per line:
//   create JSON | room ADDRESS | player NUMBER SOURCE | to-host NUMBER LEN |
//   from-host NUMBER LEN | host-closed CODE REASON | ended ADDRESS
// It ends when its standard input closes, unless KESTRUNE_PEER_STAY is set.
// Commands on standard input, one per line (they apply to later hosts or the
// live relays):
//   mode normal | mode error TEXT | mode status CODE | mode silent |
//   mode closebefore | mode welcome RAW_JSON | mode binary | mode size N |
//   mode mute RAW_JSON (send it as the Welcome, then read nothing more, so a
//   close frame from the host is never answered) |
//   mode echo (relay frames come straight back to the host, for benchmarks) |
//   mode pongdelay MS (the host's pings are answered MS milliseconds late; the
//   other modes answer at once)
//   close [CODE]   close every live relay with a close frame
//   drop           cut every live relay's connection without one
//   send HEX       send one binary message to every live host
//   text TEXT      send one text message to every live host
const fs = require('fs');
const https = require('https');
const dgram = require('dgram');
const path = require('path');
const readline = require('readline');
const { WebSocketServer } = require(path.join(__dirname, '..', 'node_modules', 'ws'));

const certDir = process.argv[2];
const listenPort = Number(process.argv[3] || 0);
const onlyVersion = process.argv[4];
const log = (...parts) => process.stdout.write(parts.join(' ') + '\n');

let mode = { name: 'normal', arg: '' };
const rooms = new Set();
let nextNumber = 0x80000001;  // numbers are unsigned 32-bit; start past the sign bit

const escapeHtml = (s) => String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

const server = https.createServer({
  key: fs.readFileSync(path.join(certDir, 'server.key')),
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
  ...(onlyVersion ? { minVersion: onlyVersion, maxVersion: onlyVersion, ciphers: 'DEFAULT@SECLEVEL=0' } : {}),
}, (req, res) => {
  const list = [...rooms].filter((r) => !r.create.hidden && r.address).map((r) => ({
    name: r.create.name, version: r.create.version, address: r.address, players: r.players.size,
  }));
  if (req.url === '/rooms') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(list));
    return;
  }
  if (req.url === '/') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><meta charset="utf-8"><title>Kestrune lobby</title><h1>Public rooms</h1><ul>${
      list.map((r) => `<li>${escapeHtml(r.name)} · v${escapeHtml(r.version)} — ${escapeHtml(r.address)} (${r.players} players)</li>`).join('')
    }</ul>`);
    return;
  }
  res.writeHead(404);
  res.end();
});

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1 << 20 });
const slowPongs = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1 << 20, autoPong: false });

server.on('upgrade', (req, socket, head) => {
  if (new URL(req.url, 'https://x').pathname !== '/api/host') {
    socket.destroy();
    return;
  }
  if (mode.name === 'status') {
    socket.end(`HTTP/1.1 ${mode.arg} Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);
    return;
  }
  const m = { ...mode };
  if (m.name === 'pongdelay') {
    slowPongs.handleUpgrade(req, socket, head, (ws) => {
      ws.on('ping', (data) => setTimeout(() => { if (ws.readyState === ws.OPEN) ws.pong(data); }, Number(m.arg)));
      host(ws, m);
    });
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => host(ws, m));
});

function host(ws, m) {
  const room = { ws, create: null, address: '', players: new Map(), byNumber: new Map(), udp: null, mode: m };
  ws.on('error', () => {});
  ws.on('close', (code, reason) => {
    log('host-closed', code, reason.toString());
    end(room);
  });
  ws.once('message', (data) => {
    const text = data.toString();
    log('create', text.trimEnd());
    let create;
    try { create = JSON.parse(text); } catch { create = {}; }
    room.create = create;
    if (m.name === 'silent') return;
    if (m.name === 'closebefore') { ws.close(1000, 'no'); return; }
    if (m.name === 'welcome') { ws.send(m.arg); return; }
    if (m.name === 'mute') { ws.send(m.arg, () => ws._socket.pause()); return; }
    if (m.name === 'error') {
      ws.send(JSON.stringify({ room: { name: create.name, address: '1.1.1.1:1' }, error: m.arg }) + '\n');
      return;
    }
    publish(room, (welcome) => {
      if (m.name === 'size') {
        // Pad with an unknown key to exactly N bytes.
        const base = JSON.stringify({ ...welcome, pad: '' });
        const n = Number(m.arg);
        welcome = JSON.stringify({ ...welcome, pad: 'x'.repeat(Math.max(0, n - Buffer.byteLength(base))) });
        ws.send(welcome);
      } else {
        ws.send(JSON.stringify(welcome) + '\n', { binary: m.name === 'binary' });
      }
      ws.on('message', (frame, isBinary) => fromHost(room, frame, isBinary));
    });
  });
}

function publish(room, done) {
  const udp = dgram.createSocket('udp4');
  room.udp = udp;
  udp.on('message', (msg, rinfo) => {
    const source = `${rinfo.address}:${rinfo.port}`;
    let number = room.players.get(source);
    if (number === undefined) {
      number = nextNumber >>> 0;
      nextNumber = (nextNumber + 1) >>> 0 || 1;
      room.players.set(source, number);
      room.byNumber.set(number, rinfo);
      log('player', number, source);
    }
    if (msg.length < 2 || msg.length > 2048) return;
    const frame = Buffer.alloc(4 + msg.length);
    frame.writeUInt32BE(number, 0);
    msg.copy(frame, 4);
    log('to-host', number, msg.length);
    room.ws.send(frame, { binary: true });
  });
  udp.on('error', () => {});
  udp.bind(0, '127.0.0.1', () => {
    room.address = `127.0.0.1:${udp.address().port}`;
    rooms.add(room);
    log('room', room.address);
    const c = room.create;
    done({ room: { name: c.name, version: c.version, hidden: !!c.hidden, address: room.address, created: Date.now() } });
  });
}

function fromHost(room, frame, isBinary) {
  if (!isBinary || frame.length < 6) {
    log('from-host-bad', frame.length);
    return;
  }
  const number = frame.readUInt32BE(0);
  log('from-host', number, frame.length - 4);
  if (room.mode.name === 'echo') {
    room.ws.send(frame, { binary: true });
    return;
  }
  const to = room.byNumber.get(number);
  if (to) room.udp.send(frame.subarray(4), to.port, to.address);
}

function end(room) {
  if (!rooms.delete(room)) return;
  try { room.udp.close(); } catch { /* already closed */ }
  log('ended', room.address);
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [cmd, ...rest] = line.split(' ');
  const arg = rest.join(' ');
  const live = [...rooms].map((r) => r.ws);
  if (cmd === 'mode') {
    const [name, ...more] = rest;
    mode = { name, arg: more.join(' ') };
  } else if (cmd === 'close') {
    live.forEach((ws) => ws.close(Number(arg || 1000), 'relay over'));
  } else if (cmd === 'drop') {
    live.forEach((ws) => ws.terminate());
  } else if (cmd === 'send') {
    live.forEach((ws) => ws.send(Buffer.from(arg, 'hex'), { binary: true }));
  } else if (cmd === 'text') {
    live.forEach((ws) => ws.send(arg));
  }
  log('ok', cmd);
}).on('close', () => { if (!process.env.KESTRUNE_PEER_STAY) process.exit(0); });

server.listen(listenPort, '127.0.0.1', () => log(JSON.stringify({ port: server.address().port })));
