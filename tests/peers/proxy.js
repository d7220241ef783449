'use strict';
// An HTTP CONNECT proxy that demands Basic credentials, as a company proxy
// does.
//
// Usage: node proxy.js USER PASSWORD
// Prints {"port":P} first, then one line per CONNECT: "connect TARGET ok" or
// "connect TARGET refused". It ends when its standard input closes.
const http = require('http');
const { tunnel } = require('./tunnel');

const [user, password] = process.argv.slice(2);
const expected = 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');
const log = (...parts) => process.stdout.write(parts.join(' ') + '\n');

const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
proxy.on('connect', (req, client, head) => {
  if (req.headers['proxy-authorization'] !== expected) {
    log('connect', req.url, 'refused');
    client.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="test"\r\n' +
      'Content-Length: 0\r\nConnection: close\r\n\r\n');
    return;
  }
  const target = new URL(`http://${req.url}`);
  tunnel(client, head, Number(target.port), target.hostname.replace(/^\[|\]$/g, ''),
    () => log('connect', req.url, 'ok'));
});
proxy.listen(0, '127.0.0.1', () => log(JSON.stringify({ port: proxy.address().port })));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
