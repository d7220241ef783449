'use strict';
// What the host costs while a relay is up and no datagram flows: the real
// kestrune-host (e2e build) with a live session and 8 players whose sockets
// and tasks exist, then a quiet window. Prints the host's CPU time and its
// wake-ups (context switches) over the window, and the same with no session.
// A host that waits for its sockets shows a few wake-ups a second, for its
// timers; one that spins shows its CPU time.
//
// Usage: node bench/idle_cpu.js [quiet-seconds]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const dgram = require('node:dgram');
const { execFileSync } = require('node:child_process');
const { WebSocketServer } = require(path.join(__dirname, '..', 'tests', 'node_modules', 'ws'));
const { startHost, post } = require('./host_process');

const root = path.resolve(__dirname, '..');
const binary = process.env.KESTRUNE_HOST_BIN || path.join(root, 'build-e2e', 'kestrune-host');
const seconds = Number(process.argv[2] || 10);
const players = 8;
const certDir = path.join(os.tmpdir(), `kestrune-e2e-certs-${process.getuid()}`);
execFileSync(path.join(root, 'tests', 'peers', 'make_certs.sh'), [certDir]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU seconds (utime + stime, 100 Hz ticks) and context switches of the whole process.
function sample(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  let switches = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    const s = fs.readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
    switches += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
    switches += Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
  }
  return { cpu: (Number(f[11]) + Number(f[12])) / 100, switches };
}

async function quietWindow(pid) {
  const a = sample(pid);
  await sleep(seconds * 1000);
  const b = sample(pid);
  return { cpuMs: (b.cpu - a.cpu) * 1000, wakeups: (b.switches - a.switches) / seconds };
}

async function main() {
  let hostWs = null;
  const answers = new Set();
  const server = https.createServer({
    key: fs.readFileSync(path.join(certDir, 'server.key')),
    cert: fs.readFileSync(path.join(certDir, 'server.pem')),
  });
  const wss = new WebSocketServer({ server, path: '/api/host', perMessageDeflate: false });
  wss.on('connection', (ws) => {
    ws.once('message', (create) => {
      const c = JSON.parse(create.toString());
      ws.send(JSON.stringify({ room: { ...c, address: '127.0.0.1:1', created: Date.now() } }) + '\n');
      hostWs = ws;
      ws.on('message', (d) => { if (Buffer.isBuffer(d) && d.length >= 4) answers.add(d.readUInt32BE(0)); });
    });
  });
  await new Promise((r) => server.listen(24777, '127.0.0.1', r));
  const game = dgram.createSocket('udp4');
  game.on('message', (msg, rinfo) => game.send(msg, rinfo.port, rinfo.address));
  await new Promise((r) => game.bind(24650, '127.0.0.1', r));

  const host = await startHost(binary, certDir);
  const pid = host.child.pid;
  try {
    await sleep(500);
    const before = await quietWindow(pid);
    await post(host, 'start', { name: 'idle', version: '2.98' });
    for (let i = 0; i < 100 && hostWs === null; i++) await sleep(50);
    if (hostWs === null) throw new Error('the host did not connect to the lobby');
    for (let n = 1; n <= players; n++) {
      const f = Buffer.alloc(4 + 64, 0x61);
      f.writeUInt32BE(n, 0);
      hostWs.send(f);
    }
    for (let i = 0; i < 100 && answers.size < players; i++) await sleep(20);
    if (answers.size < players) throw new Error(`answers came for ${answers.size} of ${players} players`);
    await sleep(500);
    const live = await quietWindow(pid);
    const row = (what, w) => console.log(`${what.padEnd(34)} CPU ${w.cpuMs.toFixed(0).padStart(4)} ms in ${seconds} s, ` +
      `${w.wakeups.toFixed(1)} wake-ups/s`);
    row('no session', before);
    row(`relay up, ${players} players, no datagrams`, live);
    await post(host, 'exit');
  } finally {
    host.child.kill();
    game.close();
    server.close();
    for (const c of wss.clients) c.terminate();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
