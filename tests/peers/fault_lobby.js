'use strict';
// A lobby that misbehaves on purpose, for the fault matrix. It is two pieces
// in the test's own process:
//   - a TCP front on the lobby's port that the host connects to; it passes
//     bytes through to the TLS back, and can instead reset the connection,
//     inject raw TLS records, half-close, or stop reading;
//   - a TLS back (Node's TLS on an ephemeral port) that speaks WebSocket by
//     hand, so that it can send half a frame or a header that promises more
//     than follows.
// Each accepted host connection gets a `plan`: the phase at which to act and
// the action (a function of the connection). Connections without a plan, and
// every phase before the planned one, behave like a normal lobby, except
// that the host's pings go unanswered unless `pongDelayMs` is set: then each
// is answered with its own payload that many milliseconds after it arrived.
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const tls = require('node:tls');

const wsGuid = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// A frame as a server sends it: unmasked.
function frame(opcode, payload = Buffer.alloc(0), { fin = true } = {}) {
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([(fin ? 0x80 : 0) | opcode, n]);
  } else if (n < 65536) {
    head = Buffer.alloc(4);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 126;
    head.writeUInt16BE(n, 2);
  } else {
    head = Buffer.alloc(10);
    head[0] = (fin ? 0x80 : 0) | opcode;
    head[1] = 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  return Buffer.concat([head, payload]);
}

function closeFrame(code, reason = '') {
  const p = Buffer.alloc(2 + Buffer.byteLength(reason));
  p.writeUInt16BE(code, 0);
  p.write(reason, 2);
  return frame(8, p);
}

function relayFrame(number, datagram) {
  const f = Buffer.alloc(4 + datagram.length);
  f.writeUInt32BE(number >>> 0, 0);
  datagram.copy(f, 4);
  return frame(2, f);
}

// TLS records written in the clear, as a broken peer or a middlebox would.
const tlsRecord = {
  fatalAlert: Buffer.from([0x15, 0x03, 0x03, 0x00, 0x02, 0x02, 0x50]),  // internal_error
  closeNotify: Buffer.from([0x15, 0x03, 0x03, 0x00, 0x02, 0x01, 0x00]),
  // A handshake record whose header promises 16 KiB; ten bytes follow.
  shortHandshake: Buffer.concat([Buffer.from([0x16, 0x03, 0x03, 0x40, 0x00]), Buffer.alloc(10, 0x02)]),
};

// Reads the host's masked frames.
class FrameReader {
  constructor(onFrame) { this.buf = Buffer.alloc(0); this.onFrame = onFrame; }
  push(data) {
    this.buf = Buffer.concat([this.buf, data]);
    for (;;) {
      if (this.buf.length < 2) return;
      const b = this.buf;
      let len = b[1] & 0x7f, at = 2;
      if (len === 126) { if (b.length < 4) return; len = b.readUInt16BE(2); at = 4; }
      if (len === 127) { if (b.length < 10) return; len = Number(b.readBigUInt64BE(2)); at = 10; }
      const masked = (b[1] & 0x80) !== 0;
      const total = at + (masked ? 4 : 0) + len;
      if (b.length < total) return;
      const payload = Buffer.from(b.subarray(total - len, total));
      if (masked) {
        const key = b.subarray(at, at + 4);
        for (let i = 0; i < len; i++) payload[i] ^= key[i % 4];
      }
      this.buf = b.subarray(total);
      this.onFrame({ fin: (b[0] & 0x80) !== 0, opcode: b[0] & 0x0f, masked, payload });
    }
  }
}

class FaultLobby {
  constructor(certDir, port) {
    this.certDir = certDir;
    this.port = port;
    this.plans = [];  // for the next connections, in order
    this.conns = [];
    this.pongDelayMs = null;
  }

  async start() {
    this.back = tls.createServer({
      key: fs.readFileSync(path.join(this.certDir, 'server.key')),
      cert: fs.readFileSync(path.join(this.certDir, 'server.pem')),
      allowHalfOpen: true,
    }, (s) => this.onTls(s));
    this.back.on('tlsClientError', () => {});
    this.backSockets = new Set();
    this.back.on('connection', (s) => {
      this.backSockets.add(s);
      s.on('close', () => this.backSockets.delete(s));
    });
    await new Promise((r) => this.back.listen(0, '127.0.0.1', r));
    this.front = net.createServer({ allowHalfOpen: true }, (raw) => this.onRaw(raw));
    await new Promise((r) => this.front.listen(this.port, '127.0.0.1', r));
  }

  async stop() {
    for (const c of this.conns) { c.raw.destroy(); c.up?.destroy(); c.tls?.destroy(); }
    for (const s of this.backSockets) s.destroy();
    await Promise.all([new Promise((r) => this.front.close(r)), new Promise((r) => this.back.close(r))]);
  }

  // The next host connection follows plan: { phase, act(conn) }.
  expect(plan) { this.plans.push(plan); }

  onRaw(raw) {
    const conn = {
      raw, up: null, tls: null, plan: this.plans.shift() || null,
      fromHost: [],          // frames the host sent, in order
      rawFromHost: 0,        // bytes the front read from the host
      hostClosed: false,     // the host's side of TCP ended (FIN or reset)
      holdToHost: false,     // the front stops passing the back's bytes on
      create: null, players: new Map(),
    };
    this.conns.push(conn);
    conn.ended = new Promise((resolve) => { conn.onEnded = resolve; });
    raw.on('error', () => {});
    // The host's FIN passes on behind what it sent; only a reset cuts it short.
    raw.on('close', () => { conn.hostClosed = true; if (!conn.rawEnded) conn.up?.destroy(); conn.onEnded(); });
    raw.on('end', () => { conn.hostClosed = true; conn.rawEnded = true; conn.up?.end(); conn.onEnded(); });
    if (conn.plan?.phase === 'tls') {
      // No back: the fault stands in for the server's first flight.
      raw.once('data', () => conn.plan.act(conn));
      raw.on('data', (d) => { conn.rawFromHost += d.length; });
      return;
    }
    const up = net.connect({ port: this.back.address().port, host: '127.0.0.1', allowHalfOpen: true });
    conn.up = up;
    up.on('error', () => {});
    up.on('connect', () => {
      // The back finds its connection by the front's upstream port.
      this.byPort = this.byPort || new Map();
      this.byPort.set(up.localPort, conn);
    });
    raw.on('data', (d) => { conn.rawFromHost += d.length; up.write(d); });
    up.on('data', (d) => { if (!conn.holdToHost && !raw.destroyed) raw.write(d); });
    // Half-closes pass through as they are; a reset of the back resets nothing.
    up.on('end', () => { if (!conn.holdToHost) raw.end(); });
    up.on('close', () => { if (!conn.holdToHost) raw.destroy(); });
  }

  onTls(s) {
    const conn = this.byPort?.get(s.remotePort);
    if (!conn) { s.destroy(); return; }
    conn.tls = s;
    s.on('error', () => {});
    let head = Buffer.alloc(0);
    const reader = new FrameReader((f) => this.onHostFrame(conn, f));
    const onData = (d) => {
      if (conn.upgraded) { reader.push(d); return; }
      head = Buffer.concat([head, d]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      const key = /sec-websocket-key:\s*(\S+)/i.exec(head.subarray(0, end).toString())[1];
      conn.accept = crypto.createHash('sha1').update(key + wsGuid).digest('base64');
      conn.upgraded = true;
      if (conn.plan?.phase === 'upgrade') { conn.plan.act(conn); } else { this.send101(conn); }
      if (head.length > end + 4) reader.push(head.subarray(end + 4));
    };
    s.on('data', onData);
  }

  send101(conn) {
    conn.tls.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${conn.accept}\r\n\r\n`);
  }

  onHostFrame(conn, f) {
    conn.fromHost.push(f);
    if (f.opcode === 9 && this.pongDelayMs !== null) {
      setTimeout(() => { if (!conn.tls.destroyed) conn.tls.write(frame(10, f.payload)); }, this.pongDelayMs);
    }
    if (f.opcode === 8 || conn.create !== null) {
      if (f.opcode === 2 && f.payload.length >= 6) {
        const n = f.payload.readUInt32BE(0);
        conn.players.set(n, (conn.players.get(n) || 0) + 1);
      }
      return;
    }
    if (f.opcode !== 1) return;
    conn.create = JSON.parse(f.payload.toString());
    if (conn.acted) return;  // a fault at the upgrade is under way: no Welcome
    if (conn.plan?.phase === 'welcome') { conn.plan.act(conn); return; }
    const welcome = { room: { ...conn.create, address: '127.0.0.1:1', created: Date.now() } };
    conn.tls.write(frame(1, Buffer.from(JSON.stringify(welcome) + '\n')));
  }

  // Sends raw bytes to the host around the TLS layer, between two records:
  // the back's output is held from then on.
  injectRaw(conn, bytes) {
    conn.holdToHost = true;
    conn.raw.write(bytes);
  }
}

module.exports = { FaultLobby, frame, closeFrame, relayFrame, tlsRecord, FrameReader };
