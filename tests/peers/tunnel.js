'use strict';
// The tunnel of an HTTP CONNECT proxy: once the upstream connection is open,
// the client hears "200" and the two sockets are joined.
const net = require('net');

function tunnel(client, head, port, host, onOpen = () => {}) {
  const upstream = net.connect(port, host, () => {
    onOpen();
    client.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    if (head.length) upstream.write(head);
    upstream.pipe(client);
    client.pipe(upstream);
  });
  upstream.on('error', () => client.destroy());
  client.on('error', () => upstream.destroy());
}

module.exports = { tunnel };
