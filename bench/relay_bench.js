'use strict';
// The performance report of the whole host: the real kestrune-host (built
// against the local lobby URL) between this process's lobby (Node `ws` over
// TLS on 127.0.0.1:24777) and its game (UDP 127.0.0.1:24650).
//
// Prints, for 1, 8 and 24 players and 64- and 1200-byte datagrams:
//   - datagrams relayed per second, lobby -> game and game -> lobby;
//   - the round trip lobby -> host -> game -> host -> lobby, p50 and p99, and
//     the same for the lobby echoing frames itself (a WebSocket client that
//     answers each frame at once), and the difference: what the host adds;
//   - the host's CPU time per relayed datagram;
// and the host's peak RSS idle and with 24 players, the time from start to
// the printed URL, and this load generator's own capacity.
//
// Usage: node bench/relay_bench.js [seconds-per-figure]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const dgram = require('node:dgram');
const { execFileSync } = require('node:child_process');
const { WebSocketServer, WebSocket } = require(path.join(__dirname, '..', 'tests', 'node_modules', 'ws'));
const { startHost: startHostProcess, post } = require('./host_process');
const startHost = () => startHostProcess(binary, certDir);

const root = path.resolve(__dirname, '..');
const binary = process.env.KESTRUNE_HOST_BIN || path.join(root, 'build-e2e', 'kestrune-host');
const seconds = Number(process.argv[2] || 2);
const certDir = path.join(os.tmpdir(), `kestrune-e2e-certs-${process.getuid()}`);
execFileSync(path.join(root, 'tests', 'peers', 'make_certs.sh'), [certDir]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
const nowUs = () => Number(process.hrtime.bigint() / 1000n);

function procStat(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(f[11]) + Number(f[12]);  // utime + stime
  return ticks / 100;  // seconds, at the usual 100 Hz
}
function peakRss(pid) {
  return Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

// ---- the lobby: one host connection at a time ----
let hostWs = null;
let onFrame = () => {};
const server = https.createServer({
  key: fs.readFileSync(path.join(certDir, 'server.key')),
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
});
const wss = new WebSocketServer({ server, path: '/api/host', perMessageDeflate: false });
let echoPeer = null;
wss.on('connection', (ws, req) => {
  if (req.headers['x-bench-echo']) { echoPeer = ws; ws.on('message', (d) => onFrame(d)); return; }
  ws.once('message', (create) => {
    const c = JSON.parse(create.toString());
    ws.send(JSON.stringify({ room: { ...c, address: '127.0.0.1:1', created: Date.now() } }) + '\n');
    hostWs = ws;
    ws.on('message', (d) => onFrame(d));
  });
});

// ---- the game: echoes, or counts, or blasts ----
const game = dgram.createSocket('udp4');
const peers = new Map();  // player socket port -> true
let gameMode = 'echo';
let gameCount = 0;
game.on('message', (msg, rinfo) => {
  peers.set(rinfo.port, true);
  gameCount++;
  if (gameMode === 'echo') game.send(msg, rinfo.port, rinfo.address);
});

function frame(number, size) {
  const f = Buffer.alloc(4 + size, 0x61);
  f.writeUInt32BE(number, 0);
  return f;
}

async function roundTrips(send, players, size, samples = 2000) {
  const rtts = [];
  for (let i = 0; i < samples; i++) {
    const f = frame((i % players) + 1, size);
    const t0 = nowUs();
    await new Promise((resolve) => { onFrame = () => resolve(); send(f); });
    rtts.push(nowUs() - t0);
  }
  onFrame = () => {};
  return [pct(rtts, 0.5), pct(rtts, 0.99)];
}

// Lobby -> game: frames pushed with a bounded window (the game's answers to
// the host are not counted here; the game only counts).
async function lobbyToGame(players, size) {
  gameMode = 'count';
  gameCount = 0;
  const frames = Array.from({ length: players }, (_, i) => frame(i + 1, size));
  const end = Date.now() + seconds * 1000;
  let i = 0;
  const t0 = Date.now();
  while (Date.now() < end) {
    for (let k = 0; k < 64; k++) hostWs.send(frames[i++ % players]);
    await new Promise((r) => setImmediate(r));
    while (hostWs.bufferedAmount > 256 * 1024) await sleep(1);
  }
  await sleep(200);
  gameMode = 'echo';
  return { sent: i, rate: gameCount / ((Date.now() - t0 - 200) / 1000) };
}

// Game -> lobby: the game blasts to every player socket; the lobby counts frames.
async function gameToLobby(size) {
  gameMode = 'count';
  let got = 0;
  onFrame = () => { got++; };
  const ports = [...peers.keys()];
  const data = Buffer.alloc(size, 0x62);
  const end = Date.now() + seconds * 1000;
  const t0 = Date.now();
  let sent = 0;
  while (Date.now() < end) {
    for (let k = 0; k < 32; k++) game.send(data, ports[sent++ % ports.length], '127.0.0.1');
    await new Promise((r) => setImmediate(r));
  }
  await sleep(200);
  onFrame = () => {};
  gameMode = 'echo';
  return { sent, rate: got / ((Date.now() - t0 - 200) / 1000) };
}

(async () => {
  await new Promise((r) => server.listen(24777, '127.0.0.1', r));
  await new Promise((r) => game.bind(24650, '127.0.0.1', r));

  // Start-up time, over several runs.
  const starts = [];
  for (let i = 0; i < 5; i++) {
    const h = await startHost();
    starts.push(h.startMs);
    h.child.kill('SIGKILL');
  }

  const host = await startHost();
  await sleep(300);
  const idleRss = peakRss(host.child.pid);
  await post(host, 'start', { name: 'bench', version: '2.98', hidden: true });
  while (!hostWs) await sleep(10);
  await sleep(200);

  // The baseline peer: a WebSocket client that echoes frames at once.
  const echo = new WebSocket('wss://127.0.0.1:24777/api/host', { ca: fs.readFileSync(path.join(certDir, 'ca.pem')),
    headers: { 'x-bench-echo': '1' }, perMessageDeflate: false });
  echo.on('message', (d) => echo.send(d));
  await new Promise((r) => echo.on('open', r));
  while (!echoPeer) await sleep(10);

  console.log(`kestrune-host performance report (${new Date().toISOString().slice(0, 10)}, ${os.cpus().length} cores, ${seconds} s per figure)`);
  console.log('');
  console.log('players bytes | lobby->game dgram/s | game->lobby dgram/s | RTT relay p50/p99 us | RTT lobby-echo p50/p99 us | host CPU us/dgram');
  let rss24 = 0;
  for (const players of [1, 8, 24]) {
    for (const size of [64, 1200]) {
      // Open every player's socket first.
      for (let p = 1; p <= players; p++) {
        await new Promise((resolve) => { onFrame = () => resolve(); hostWs.send(frame(p, size)); });
      }
      onFrame = () => {};
      const [r50, r99] = await roundTrips((f) => hostWs.send(f), players, size);
      const [e50, e99] = await roundTrips((f) => echoPeer.send(f), players, size);
      const cpu0 = procStat(host.child.pid);
      const down = await lobbyToGame(players, size);
      const cpu1 = procStat(host.child.pid);
      const up = await gameToLobby(size);
      const cpu2 = procStat(host.child.pid);
      const relayed = down.rate * seconds + up.rate * seconds;
      const cpuPer = ((cpu1 - cpu0) + (cpu2 - cpu1)) * 1e6 / relayed;
      if (players === 24) rss24 = peakRss(host.child.pid);
      console.log(`${String(players).padStart(7)} ${String(size).padStart(5)} | ${down.rate.toFixed(0).padStart(19)} | ${up.rate.toFixed(0).padStart(19)} | ${`${r50}/${r99}`.padStart(20)} | ${`${e50}/${e99}`.padStart(25)} | ${cpuPer.toFixed(1).padStart(17)}`);
    }
  }

  // The load generator alone: how fast this process pushes frames into a
  // WebSocket and datagrams into UDP, with the host out of the path.
  let sinkCount = 0;
  const sink = dgram.createSocket('udp4');
  sink.on('message', () => { sinkCount++; });
  await new Promise((r) => sink.bind(0, '127.0.0.1', r));
  const t0 = Date.now();
  let sent = 0;
  const data = Buffer.alloc(1200, 0x63);
  while (Date.now() - t0 < seconds * 1000) {
    for (let k = 0; k < 32; k++) { game.send(data, sink.address().port, '127.0.0.1'); sent++; }
    await new Promise((r) => setImmediate(r));
  }
  const udpRate = sent / seconds;
  let wsGot = 0;
  onFrame = () => { wsGot++; };
  echo.removeAllListeners('message');
  echo.on('message', () => {});
  const f = frame(1, 1200);
  const t1 = Date.now();
  let wsSent = 0;
  while (Date.now() - t1 < seconds * 1000) {
    for (let k = 0; k < 64; k++) { echo.send(f); wsSent++; }
    await new Promise((r) => setImmediate(r));
    while (echo.bufferedAmount > 256 * 1024) await sleep(1);
  }
  await sleep(200);
  console.log('');
  console.log(`host peak RSS: idle ${idleRss} KiB, after the 24-player runs ${rss24} KiB`);
  console.log(`start to printed URL: p50 ${pct(starts, 0.5).toFixed(1)} ms (5 runs, min ${Math.min(...starts).toFixed(1)} ms)`);
  console.log(`load generator alone: UDP sends ${udpRate.toFixed(0)} dgram/s, WebSocket frames into the lobby ${(wsGot / seconds).toFixed(0)} frames/s`);
  host.child.kill('SIGKILL');
  process.exit(0);
})();
