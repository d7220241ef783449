'use strict';
// A stand-in for the game: holds UDP 127.0.0.1:PORT (24650 by default) and
// answers every datagram with "ack:" and the datagram.
// Usage: node game.js [PORT]. Prints "ready PORT", then "got SOURCE_PORT LEN"
// per datagram. Commands on standard input: "close" releases the port,
// "open" takes it again. It ends when its standard input closes, unless
// KESTRUNE_PEER_STAY is set.
const dgram = require('dgram');
const readline = require('readline');
const port = Number(process.argv[2] || 24650);
const log = (...parts) => process.stdout.write(parts.join(' ') + '\n');
let sock = null;

function open() {
  sock = dgram.createSocket('udp4');
  sock.on('message', (msg, rinfo) => {
    log('got', rinfo.port, msg.length);
    sock.send(Buffer.concat([Buffer.from('ack:'), msg]), rinfo.port, rinfo.address);
  });
  sock.on('error', (e) => { log('error', e.code); process.exit(1); });
  sock.bind(port, '127.0.0.1', () => log('ready', port));
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'close' && sock) { sock.close(() => log('closed')); sock = null; }
  if (line === 'open' && !sock) open();
}).on('close', () => { if (!process.env.KESTRUNE_PEER_STAY) process.exit(0); });
open();
