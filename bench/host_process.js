'use strict';
// The real kestrune-host as the benchmarks start it, and the page's
// requests to its control endpoint.
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

// Starts binary with no browser to open and the test CA as its only roots;
// resolves once it has printed its control URL. startMs: the time that took.
async function startHost(binary, certDir) {
  const t0 = process.hrtime.bigint();
  const child = spawn(binary, [], { env: { PATH: '/nonexistent', HOME: os.tmpdir(),
    SSL_CERT_FILE: path.join(certDir, 'ca.pem') }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const url = await new Promise((resolve) => child.stdout.on('data', (d) => {
    out += d;
    const m = /(http:\/\/\S+)\n/.exec(out);
    if (m) resolve(m[1]);
  }));
  const startMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const m = /^(http:\/\/[^/]+)(\/.*)$/.exec(url);
  return { child, base: m[1], controlPath: m[2], startMs };
}

// A control action as the page sends it, on a connection of its own; resolves with the JSON state.
function post(host, action, body = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(host.base);
    const req = http.request({ host: u.hostname, port: u.port, method: 'POST', path: host.controlPath + action, agent: false,
      headers: { Origin: host.base, 'X-Kestrune': '1', 'Content-Type': 'application/json' } }, (res) => {
      let d = ''; res.on('data', (c) => { d += c; }); res.on('end', () => resolve(JSON.parse(d)));
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

module.exports = { startHost, post };
