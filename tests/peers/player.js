'use strict';
// A remote player: sends datagrams to a room's address and reports replies.
// Usage: node player.js ADDRESS [COUNT] [INTERVAL_MS]
// Sends "hello N from PID" COUNT times (default: forever), printing
// "reply TEXT" for every answer and "sent N" for every datagram.
const dgram = require('dgram');
const [host, port] = process.argv[2].split(':');
const count = Number(process.argv[3] || Infinity);
const every = Number(process.argv[4] || 1000);
const sock = dgram.createSocket('udp4');
const log = (...parts) => process.stdout.write(parts.join(' ') + '\n');
let n = 0;
sock.on('message', (msg) => log('reply', msg.toString()));
sock.bind(0, '127.0.0.1', () => {
  const tick = () => {
    if (n >= count) return;
    n += 1;
    sock.send(`hello ${n} from ${process.pid}`, Number(port), host);
    log('sent', n);
    setTimeout(tick, every);
  };
  tick();
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
