'use strict';
// HTTP CONNECT proxies for the tests.
//
// node proxy.js USER PASSWORD
//   One proxy that demands Basic credentials, as a company proxy does.
//   Prints {"port":P} first, then one line per CONNECT: "connect TARGET ok"
//   or "connect TARGET refused".
// node proxy.js --list CERT_DIR
//   One proxy per way a proxy of a list can behave, each on a port of its
//   own: "good" tunnels to the target; "silent" takes the connection and
//   never answers; "407" and "403" refuse the tunnel; "502" answers as a
//   local proxy client that lost its upstream server; "close" closes once it
//   has read the request; "wrongcert" answers 200 and tunnels to a TLS server
//   whose certificate names only other.test (CERT_DIR/wrong-name). Prints
//   {"good":P,...} first, then "NAME connect TARGET" for every CONNECT.
// Either ends when its standard input closes.
const fs = require('fs');
const http = require('http');
const path = require('path');
const tls = require('tls');
const { tunnel } = require('./tunnel');

const log = (...parts) => process.stdout.write(parts.join(' ') + '\n');
const targetOf = (req) => {
  const target = new URL(`http://${req.url}`);
  return { port: Number(target.port), host: target.hostname.replace(/^\[|\]$/g, '') };
};
const answer = (client, status, text) =>
  client.end(`HTTP/1.1 ${status} ${text}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n`);

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

function credentialsProxy(user, password) {
  const expected = 'Basic ' + Buffer.from(`${user}:${password}`).toString('base64');
  const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
  proxy.on('connect', (req, client, head) => {
    if (req.headers['proxy-authorization'] !== expected) {
      log('connect', req.url, 'refused');
      client.end('HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm="test"\r\n' +
        'Content-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const { port, host } = targetOf(req);
    tunnel(client, head, port, host, () => log('connect', req.url, 'ok'));
  });
  listen(proxy).then((port) => log(JSON.stringify({ port })));
}

async function listProxies(certDir) {
  const wrong = tls.createServer({
    key: fs.readFileSync(path.join(certDir, 'wrong-name', 'server.key')),
    cert: fs.readFileSync(path.join(certDir, 'wrong-name', 'server.pem')),
  }, (s) => s.on('error', () => {}));
  wrong.on('tlsClientError', () => {});
  const wrongPort = await listen(wrong);
  const held = [];
  const behaviours = {
    good: (req, client, head) => { const { port, host } = targetOf(req); tunnel(client, head, port, host); },
    silent: (req, client) => { held.push(client); },
    407: (req, client) => answer(client, '407', 'Proxy Authentication Required'),
    403: (req, client) => answer(client, '403', 'Forbidden'),
    502: (req, client) => answer(client, '502', 'Bad Gateway'),
    close: (req, client) => client.destroy(),
    wrongcert: (req, client, head) => tunnel(client, head, wrongPort, '127.0.0.1'),
  };
  const ports = {};
  for (const [name, behave] of Object.entries(behaviours)) {
    const proxy = http.createServer((req, res) => { res.writeHead(405); res.end(); });
    proxy.on('connect', (req, client, head) => {
      client.on('error', () => {});
      log(name, 'connect', req.url);
      behave(req, client, head);
    });
    ports[name] = await listen(proxy);
  }
  log(JSON.stringify(ports));
}

if (process.argv[2] === '--list') listProxies(process.argv[3]);
else credentialsProxy(process.argv[2], process.argv[3]);
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
