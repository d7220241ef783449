'use strict';
// How long the game-port check holds up the relay. A live room of 24 players
// relays steadily (this process is the lobby and the game: every player sends
// one datagram every TICK ms, and the game answers each at once), while the
// page's polls ("state" and "relay" together, every POLL ms) make the host
// check the game's port. Measured, per slice of SECONDS: the gaps between
// consecutive datagrams relayed to each player's socket at the game ("to
// game") and back to each player at the lobby ("to players"), max and p99,
// first with no polls (the noise of this machine and of the load generator,
// and the watchdog's check every 4 s while the room is live) and then with
// them; and how long the polls' replies took. DETAIL=1 also prints when each
// stall began and how long it was, and when the polls went out.
//
// Each binary named runs in turn, ROUNDS times, alternating, so that a
// comparison holds while the machine's load moves. Under Wine (the Windows
// program, whose check reads the system's endpoint table):
//
//   KESTRUNE_E2E_RUNNER=wine node bench/port_check_bench.js BINARY.exe...
//
// Settings from the environment: SECONDS (10), POLL (ms, 1800: the page's
// pace), TICK (ms, 40: 25 datagrams a second each way per player), ROUNDS (2), EXTRA (16: UDP sockets this process
// opens as other programs would, so that the system's table has the rows of
// a busy machine).
const fs = require('node:fs');
const path = require('node:path');
const https = require('node:https');
const dgram = require('node:dgram');
const h = require('../tests/e2e/helpers');
const { WebSocketServer } = require(path.join(__dirname, '..', 'tests', 'node_modules', 'ws'));

const binaries = process.argv.slice(2);
const seconds = Number(process.env.SECONDS || 10);
const pollMs = Number(process.env.POLL || 1800);
const tickMs = Number(process.env.TICK || 40);
const rounds = Number(process.env.ROUNDS || 2);
const extra = Number(process.env.EXTRA || 16);
const players = 24;
const warmUpMs = 2000;
if (binaries.length === 0) {
  console.error('usage: [KESTRUNE_E2E_RUNNER=wine] node bench/port_check_bench.js BINARY...');
  process.exit(2);
}

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (xs, p) => (xs.length ? [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))] : NaN);

// Arrival times per stream; gaps between consecutive arrivals once recording.
class Gaps {
  constructor() { this.last = new Map(); this.gaps = []; this.recording = false; }
  arrive(key) {
    const t = nowMs();
    const last = this.last.get(key);
    if (this.recording && last !== undefined) {
      this.gaps.push(t - last);
      if (t - last > 2 * tickMs) this.long.push([last - this.t0, t - last]);
    }
    this.last.set(key, t);
  }
  start() { this.last.clear(); this.gaps = []; this.long = []; this.t0 = nowMs(); this.recording = true; }
  // The long gaps, those of all players that began within 10 ms as one: [start ms, longest ms].
  stalls() { return this.stallList().map(([a, g]) => `${a.toFixed(0)}:${g.toFixed(0)}`).join(' '); }
  stallList() {
    const out = [];
    for (const [at, gap] of [...this.long].sort((a, b) => a[0] - b[0])) {
      const prev = out[out.length - 1];
      if (prev && at - prev[0] < 10) prev[1] = Math.max(prev[1], gap); else out.push([at, gap]);
    }
    return out;
  }
  stop() { this.recording = false; return { max: Math.max(...this.gaps), p99: pct(this.gaps, 0.99), n: this.gaps.length }; }
}
const toGame = new Gaps();
const toPlayers = new Gaps();

// The lobby: one host connection at a time.
const certDir = h.certs();
let hostWs = null;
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
    ws.on('message', (d) => { if (d.length >= 4) toPlayers.arrive(d.readUInt32BE(0)); });
  });
});

// The game: answers every datagram at once.
const game = dgram.createSocket('udp4');
game.on('message', (msg, rinfo) => {
  toGame.arrive(rinfo.port);
  game.send(msg, rinfo.port, rinfo.address);
});

const frames = Array.from({ length: players }, (_, i) => {
  const f = Buffer.alloc(4 + 64, 0x61);
  f.writeUInt32BE(i + 1, 0);
  return f;
});

function udpRows() {
  const rows = (f) => { try { return fs.readFileSync(f, 'utf8').trim().split('\n').length - 1; } catch { return 0; } };
  return rows('/proc/net/udp') + rows('/proc/net/udp6');
}

async function slice(host, polling) {
  const replies = [];
  const pollTimes = [];
  let stopPolls = false;
  const polls = (async () => {
    while (polling && !stopPolls) {
      const t0 = nowMs();
      pollTimes.push(t0);
      // As the page does it: both at once.
      await Promise.all(['state', 'relay'].map(async (a) => {
        const s = nowMs();
        await host.post(a, { name: 'bench', version: '2.98', hidden: true });
        replies.push(nowMs() - s);
      }));
      await h.sleep(Math.max(0, pollMs - (nowMs() - t0)));
    }
  })();
  await h.sleep(warmUpMs);
  toGame.start();
  toPlayers.start();
  await h.sleep(seconds * 1000);
  const rows = udpRows();
  if (process.env.DETAIL) {
    console.log(`  ${polling ? 'polled' : 'quiet'} stalls to game (start:length ms): ${toGame.stalls()}`);
    console.log(`  polls at: ${pollTimes.map((t) => (t - toGame.t0).toFixed(0)).join(' ')}`);
  }
  const stalls = toGame.stallList().length;
  const g = toGame.stop();
  const p = toPlayers.stop();
  stopPolls = true;
  await polls;
  return { g, p, replies, rows, stalls };
}

async function runOne(binary) {
  hostWs = null;
  const host = await h.startHost({ binary });
  try {
    await host.post('start', { name: 'bench', version: '2.98', hidden: true });
    while (!hostWs) await h.sleep(10);
    const ticker = setInterval(() => { for (const f of frames) hostWs.send(f); }, tickMs);
    try {
      // Every player's socket is open once each has sent once.
      await h.until(() => toGame.last.size >= players, 10000, 20);
      const quiet = await slice(host, false);
      const polled = await slice(host, true);
      return { quiet, polled };
    } finally {
      clearInterval(ticker);
    }
  } finally {
    host.child.kill('SIGKILL');
    await host.exited;
  }
}

const fmt = (x) => x.toFixed(1).padStart(6);
(async () => {
  await new Promise((r) => server.listen(h.lobbyPort, '127.0.0.1', r));
  await new Promise((r) => game.bind(h.gamePort, '127.0.0.1', r));
  const others = [];
  for (let i = 0; i < extra; i++) {
    const s = dgram.createSocket('udp4');
    await new Promise((r) => s.bind(0, '127.0.0.1', r));
    others.push(s);
  }
  console.log(`port-check bench (${new Date().toISOString()}): ${h.underWine ? 'under Wine' : 'native'}, ${players} players ` +
    `each one 64-byte datagram every ${tickMs} ms, polls ("state"+"relay") every ${pollMs} ms, ${seconds} s per slice, ` +
    `${extra} extra UDP sockets`);
  console.log('gaps in ms between consecutive datagrams of one player; replies: the polls\' HTTP round trips');
  console.log('round binary                         | quiet: to game max/p99 | to players max/p99 | polled: to game max/p99 | to players max/p99 | replies p50/max | UDP rows');
  const results = new Map(binaries.map((b) => [b, []]));
  for (let r = 1; r <= rounds; r++) {
    for (const b of binaries) {
      const { quiet, polled } = await runOne(b);
      results.get(b).push({ quiet, polled });
      console.log(`${String(r).padStart(5)} ${path.relative(process.cwd(), b).slice(-30).padEnd(30)} | ` +
        `${fmt(quiet.g.max)} ${fmt(quiet.g.p99)}          | ${fmt(quiet.p.max)} ${fmt(quiet.p.p99)}      | ` +
        `${fmt(polled.g.max)} ${fmt(polled.g.p99)}           | ${fmt(polled.p.max)} ${fmt(polled.p.p99)}      | ` +
        `${fmt(pct(polled.replies, 0.5))} ${fmt(Math.max(...polled.replies))} | ${polled.rows}`);
    }
  }
  console.log('');
  console.log(`per binary, over all rounds: the largest gap to the game, and the stalls (all players' gaps over ` +
    `${2 * tickMs} ms that began together) per slice; then the first binary's largest gap with polls ÷ this one's`);
  const worst = (rs, k) => Math.max(...rs.map((x) => x[k].g.max));
  const first = worst(results.get(binaries[0]), 'polled');
  for (const [b, rs] of results) {
    const stalls = (k) => rs.map((x) => x[k].stalls).join('+');
    console.log(`  ${b}: quiet ${worst(rs, 'quiet').toFixed(1)} ms, stalls ${stalls('quiet')}; ` +
      `polled ${worst(rs, 'polled').toFixed(1)} ms, stalls ${stalls('polled')}; ` +
      `${(first / worst(rs, 'polled')).toFixed(2)}x`);
  }
  for (const s of others) s.close();
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
