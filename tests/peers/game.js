'use strict';
// A stand-in for the game: holds UDP port PORT (24650 by default) and
// answers every datagram with "ack:" and the datagram, except one that begins
// with "noack", which it leaves unanswered.
// Usage: node game.js [PORT [BIND [quiet]]]. BIND is how it holds the port:
//   loopback   127.0.0.1 (the default)
//   any4       0.0.0.0
//   any4-reuse 0.0.0.0 with SO_REUSEADDR
//   dual       [::] with IPV6_V6ONLY off (IPv4 and IPv6 on one socket)
//   loopback6  [::1] only
// Prints "ready PORT PID", then "got SOURCE_PORT LEN" per datagram (not when
// quiet: a flood would drown its reader in lines). Commands on standard
// input: "close" releases the port ("closed"), "open" takes it again,
// "burst PORT MS" sends 2048-byte answers to 127.0.0.1:PORT, five a
// millisecond, for MS milliseconds, then says "burst COUNT", "chatter PORT"
// sends "tick" to 127.0.0.1:PORT every 100 ms, as a game keeps sending its
// state to a player who no longer answers, and "hush" stops that. It ends
// when its standard input closes, unless KESTRUNE_PEER_STAY is set.
// game_win.cpp is the same game as a Windows program (without chatter, which
// only the browser tests use).
const dgram = require('dgram');
const readline = require('readline');
const port = Number(process.argv[2] || 24650);
const binds = {
  loopback: [{ type: 'udp4' }, '127.0.0.1'],
  any4: [{ type: 'udp4' }, '0.0.0.0'],
  'any4-reuse': [{ type: 'udp4', reuseAddr: true }, '0.0.0.0'],
  dual: [{ type: 'udp6', ipv6Only: false }, '::'],
  loopback6: [{ type: 'udp6', ipv6Only: true }, '::1'],
};
const bindAs = binds[process.argv[3] || 'loopback'];
if (!bindAs) throw new Error(`unknown bind ${process.argv[3]}`);
const quiet = process.argv[4] === 'quiet';
const log = (...parts) => process.stdout.write(parts.join(' ') + '\n');
let sock = null;
let chattering = null;

function open() {
  sock = dgram.createSocket(bindAs[0]);
  sock.on('message', (msg, rinfo) => {
    if (!quiet) log('got', rinfo.port, msg.length);
    if (msg.subarray(0, 5).toString() === 'noack') return;
    sock.send(Buffer.concat([Buffer.from('ack:'), msg]), rinfo.port, rinfo.address);
  });
  sock.on('error', (e) => { log('error', e.code); process.exit(1); });
  sock.bind(port, bindAs[1], () => log('ready', port, process.pid));
}

// Paced by the clock, not by the timers, which fire later than asked on a
// busy machine: whatever is due goes out at each wake-up.
async function burst(to, ms) {
  const answer = Buffer.alloc(2048, 0x61);
  const perMs = 5;
  let sent = 0;
  const start = Date.now();
  for (let now = start; now < start + ms && sock; now = Date.now()) {
    for (const due = (now - start) * perMs + perMs; sent < due; sent++) sock.send(answer, to, '127.0.0.1');
    await new Promise((r) => setTimeout(r, 1));
  }
  log('burst', sent);
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'close' && sock) { sock.close(() => log('closed')); sock = null; }
  if (line === 'open' && !sock) open();
  const chatter = /^chatter (\d+)$/.exec(line);
  if (chatter) {
    clearInterval(chattering);
    chattering = setInterval(() => { if (sock) sock.send('tick', Number(chatter[1]), '127.0.0.1'); }, 100);
  }
  if (line === 'hush') clearInterval(chattering);
  const b = /^burst (\d+) (\d+)$/.exec(line);
  if (b) burst(Number(b[1]), Number(b[2]));
}).on('close', () => { if (!process.env.KESTRUNE_PEER_STAY) process.exit(0); });
open();
