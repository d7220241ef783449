'use strict';
// Load on the control endpoint: this process posts "state" in a loop over
// keep-alive connections to a running kestrune-host and prints requests per
// second and the latency p50/p99. Each request probes the game's port under
// the app lock, as the page's polls do.
// Usage: node bench/http_state_bench.js [seconds] [connections]
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const binary = process.env.KESTRUNE_HOST_BIN || path.join(__dirname, '..', 'build-e2e', 'kestrune-host');
const seconds = Number(process.argv[2] || 5);
const connections = Number(process.argv[3] || 4);

(async () => {
  const child = spawn(binary, [], { env: { PATH: '/nonexistent', HOME: os.tmpdir() }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  const url = await new Promise((resolve) => child.stdout.on('data', (d) => {
    out += d;
    const m = /(http:\/\/\S+)\n/.exec(out);
    if (m) resolve(m[1]);
  }));
  const u = new URL(url);
  const agent = new http.Agent({ keepAlive: true, maxSockets: connections });
  const body = '{"name":"一起开黑","version":"","hidden":false}';
  const latencies = [];
  const end = Date.now() + seconds * 1000;
  const one = () => new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ agent, host: u.hostname, port: u.port, method: 'POST', path: u.pathname + 'state',
      headers: { Origin: u.origin, 'X-Kestrune': '1', 'Content-Type': 'application/json',
        'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      res.on('end', () => { latencies.push(Number(process.hrtime.bigint() - t0) / 1000); resolve(); });
    });
    req.on('error', reject);
    req.end(body);
  });
  const worker = async () => { while (Date.now() < end) await one(); };
  const t0 = Date.now();
  await Promise.all(Array.from({ length: connections }, worker));
  const secs = (Date.now() - t0) / 1000;
  latencies.sort((a, b) => a - b);
  const p = (q) => latencies[Math.floor(latencies.length * q)].toFixed(0);
  console.log(`${connections} keep-alive connections, ${seconds} s: ${(latencies.length / secs).toFixed(0)} requests/s, ` +
    `latency p50 ${p(0.5)} us, p99 ${p(0.99)} us`);
  child.kill('SIGKILL');
  agent.destroy();
})();
