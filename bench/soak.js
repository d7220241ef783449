'use strict';
// A long run of the real host under a changing load, to show that memory,
// descriptors and CPU stay flat. Not part of the test run.
//
// The real kestrune-host (built against the local lobby URL) between this
// process's lobby (Node `ws` over TLS on 127.0.0.1:24777) and its game (UDP
// 127.0.0.1:24650, echoing every datagram). The lobby drives up to 24
// players:
//   - 10 steady players that send bursts all the time;
//   - 2 sleepers that fall silent for 45 s (past the 40 s idle limit) and come
//     back under the same number;
//   - one new player number every 5 s that talks for 5 s and then never again,
//     so that a frame for a new number arrives regularly and the idle sweep
//     has old entries to remove;
// bursts of datagrams of every size from 2 to 2048 bytes; now and then a
// frame the host must drop (a 1-byte datagram, player number 0, a text
// message) and a datagram from the game longer than 2048 bytes. The page's
// "state" poll runs every 1.8 s, and every 3 minutes the room is stopped and
// published again.
//
// Every 10 s it prints the host's RSS, descriptor count and CPU use over the
// last interval; at the end, the relayed and lost counts in each direction.
// Datagrams in flight when a stop ends the relay are not counted: traffic
// pauses around every stop and start.
//
// A datagram from the lobby that never reaches the game is put down to one
// of three causes:
//   - the design: the lobby keeps its own copy of the host's player table
//     (the 40 s idle sweep on a new number, at most 24 entries) and counts
//     the frames it sent for a new number while that table was full. The
//     host reads its clock a little later than the lobby did: a frame whose
//     answer hangs on an entry idle for 40 s give or take that margin is
//     counted apart, "at the boundary"; those that were lost appear under
//     the host, so the host's share is exact only when none were sent;
//   - the kernel: the drops counter of the game's socket in /proc/net/udp
//     (its receive buffer overflowed while the game was not reading);
//   - the host: whatever is left. In the rows printed every 10 s this share
//     also holds the frames still on their way (in the TLS stream or the
//     host); the final figure, taken after traffic has paused, does not.
// The same counters give the drops of the host's own player sockets (all
// other UDP receive-buffer errors of this network namespace, from
// /proc/net/snmp), where the game's answers would be lost.
//
// Descriptors: the host's open descriptors before the first start are listed
// once; after every stop the soak lists those that differ from that set.
//
// Usage: node bench/soak.js [minutes [seconds-between-restarts]]   (30 and 180 by default)
// It binds TCP 24777 and UDP 24650: run it in a private network namespace,
//   unshare --net sh -c 'ip link set lo up && node bench/soak.js'
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const https = require('node:https');
const dgram = require('node:dgram');
const { execFileSync } = require('node:child_process');
const { WebSocketServer } = require(path.join(__dirname, '..', 'tests', 'node_modules', 'ws'));
const hostProcess = require('./host_process');

const root = path.resolve(__dirname, '..');
const binary = process.env.KESTRUNE_HOST_BIN || path.join(root, 'build-e2e', 'kestrune-host');
const minutes = Number(process.argv[2] || 30);
const restartEveryMs = Number(process.argv[3] || 180) * 1000;
const certDir = path.join(os.tmpdir(), `kestrune-e2e-certs-${process.getuid()}`);
execFileSync(path.join(root, 'tests', 'peers', 'make_certs.sh'), [certDir]);

const sampleEveryMs = 10_000;
const pollEveryMs = 1_800;
const burstEveryMs = 100;
const newNumberEveryMs = 5_000;
const churnTalkMs = 5_000;
const sleeperQuietMs = 45_000;
const sleeperTalkMs = 10_000;
const steadyPlayers = 10;
const sleepers = 2;
const clockTicks = 100;  // /proc/PID/stat counts CPU time in these per second

const maxPlayers = 24;
const playerIdleMs = 40_000;
const idleBoundaryMs = 250;  // how far apart the lobby's and the host's readings of a frame's time are taken to be
const gamePort = 24650;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const randInt = (lo, hi) => lo + Math.floor(Math.random() * (hi - lo + 1));

function procSample(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const cpu = (Number(stat[11]) + Number(stat[12])) / clockTicks;
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(status)[1]);
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  // The resident part of the malloc heap (the brk area; glibc's main arena).
  let heap = 0;
  const smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
  const at = smaps.indexOf('[heap]');
  if (at >= 0) heap = Number(/\nRss:\s+(\d+)/.exec(smaps.slice(at))[1]);
  // RssAnon is the private part; the rest of RSS is mostly shared library pages.
  return { cpu, rss: kib('VmRSS'), anon: kib('RssAnon'), heap, fds };
}

// The host's own process: the child itself, or, when KESTRUNE_HOST_BIN is a
// wrapper such as a heap profiler's script, the descendant named kestrune-host.
function hostPid(child) {
  const queue = [child.pid];
  while (queue.length) {
    const pid = queue.shift();
    if (fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim().startsWith('kestrune-host')) return pid;
    for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
      const kids = fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim();
      if (kids) queue.push(...kids.split(' ').map(Number));
    }
  }
  return child.pid;
}

// Descriptor number -> what it points at.
function fdTable(pid) {
  const t = new Map();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    try { t.set(Number(fd), fs.readlinkSync(`/proc/${pid}/fd/${fd}`)); } catch { /* closed meanwhile */ }
  }
  return t;
}
const fdText = (t) => [...t].sort((a, b) => a[0] - b[0]).map(([fd, l]) => `${fd} ${l}`).join(', ');

// The UDP counters of this network namespace, and the drops counter of the
// game's own socket.
function udpCounters() {
  const lines = fs.readFileSync('/proc/net/snmp', 'utf8').split('\n').filter((l) => l.startsWith('Udp:'));
  const names = lines[0].split(/\s+/).slice(1);
  const values = lines[1].split(/\s+/).slice(1).map(Number);
  const c = Object.fromEntries(names.map((n, i) => [n, values[i]]));
  const local = `0100007F:${gamePort.toString(16).toUpperCase().padStart(4, '0')}`;
  let gameDrops = 0;
  for (const l of fs.readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1)) {
    const f = l.trim().split(/\s+/);
    if (f[1] === local) gameDrops += Number(f[f.length - 1]);
  }
  return { rcvbuf: c.RcvbufErrors, inErrors: c.InErrors, noPorts: c.NoPorts, gameDrops };
}

// ---- counts ----
const counts = {
  toGameSent: 0, toGameGot: 0, toLobbySent: 0, toLobbyGot: 0,
  droppedSent: 0, oversizeSent: 0, restarts: 0, polls: 0, pollFailures: 0, relaysEnded: 0,
  fullTableSent: 0, boundarySent: 0, mostEntries: 0,
};

// ---- the lobby's copy of the host's player table ----
// Number -> time of the number's last frame. A new relay starts empty.
let table = new Map();
// Whether the host will hand this frame to the game, as far as its table
// rules decide; counts the frames it must drop because the table is full.
function admitted(number, now) {
  if (table.has(number)) {
    table.set(number, now);
    return true;
  }
  let keptNear = 0;
  let removedNear = 0;
  for (const [n, last] of table) {
    const idle = now - last;
    const near = Math.abs(idle - playerIdleMs) <= idleBoundaryMs;
    if (idle > playerIdleMs) {
      table.delete(n);
      if (near) removedNear++;
    } else if (near) {
      keptNear++;
    }
  }
  const full = table.size >= maxPlayers;
  // Would the entries near the limit, had the host seen them the other way,
  // have changed the answer?
  const undecided = full ? table.size - keptNear < maxPlayers : table.size + removedNear >= maxPlayers;
  if (undecided) counts.boundarySent++;
  if (full) {
    if (!undecided) counts.fullTableSent++;
    return false;
  }
  table.set(number, now);
  counts.mostEntries = Math.max(counts.mostEntries, table.size);
  return true;
}

// ---- the lobby: one host connection at a time ----
let hostWs = null;
let relayLive = false;
const server = https.createServer({
  key: fs.readFileSync(path.join(certDir, 'server.key')),
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
});
const wss = new WebSocketServer({ server, path: '/api/host', perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('error', () => {});
  ws.once('message', (create) => {
    const c = JSON.parse(create.toString());
    ws.send(JSON.stringify({ room: { ...c, address: '127.0.0.1:1', created: Date.now() } }) + '\n');
    hostWs = ws;
    ws.on('message', (d, isBinary) => {
      if (!isBinary || d.length < 6) return;
      counts.toLobbyGot++;
    });
  });
  ws.on('close', () => {
    if (hostWs === ws) { hostWs = null; counts.relaysEnded++; }
  });
});

// ---- the game: echoes what it gets, now and then with an oversized extra ----
const game = dgram.createSocket('udp4');
game.on('message', (msg, rinfo) => {
  counts.toGameGot++;
  if (!relayLive) return;
  counts.toLobbySent++;
  game.send(msg, rinfo.port, rinfo.address);
  if (Math.random() < 0.002) {
    counts.oversizeSent++;
    game.send(Buffer.alloc(randInt(2049, 4000), 0x6f), rinfo.port, rinfo.address);
  }
});

function frame(number, size) {
  const f = Buffer.alloc(4 + size);
  f.writeUInt32BE(number >>> 0, 0);
  for (let i = 4; i < f.length; i += 64) f[i] = i & 0xff;
  return f;
}

// ---- the players ----
let nextNumber = 0x80000001;
const newNumber = () => { const n = nextNumber >>> 0; nextNumber = (nextNumber + 1) >>> 0 || 1; return n; };
const players = [];  // { number, talkingUntil (ms) or Infinity, quietUntil }
for (let i = 0; i < steadyPlayers; i++) players.push({ number: newNumber(), kind: 'steady' });
for (let i = 0; i < sleepers; i++) {
  players.push({ number: newNumber(), kind: 'sleeper', phaseStart: Date.now() + i * 20_000 });
}
let churn = [];

function talking(p, now) {
  if (p.kind === 'steady') return true;
  if (p.kind === 'churn') return now < p.until;
  const t = (now - p.phaseStart) % (sleeperTalkMs + sleeperQuietMs);
  return t >= 0 && t < sleeperTalkMs;
}

function burst() {
  if (!relayLive || !hostWs) return;
  const now = Date.now();
  churn = churn.filter((p) => now < p.until);
  for (const p of [...players, ...churn]) {
    if (!talking(p, now)) continue;
    const n = randInt(1, 4);
    for (let k = 0; k < n; k++) {
      // Sizes spread over the whole range, with the edges often.
      const r = Math.random();
      const size = r < 0.1 ? 2 : r < 0.2 ? 2048 : randInt(2, 2048);
      hostWs.send(frame(p.number, size), { binary: true });
      counts.toGameSent++;
      admitted(p.number, now);
    }
  }
  if (Math.random() < 0.05) {
    // Frames the host must drop without effect.
    const kind = randInt(0, 2);
    if (kind === 0) hostWs.send(frame(players[0].number, 1), { binary: true });
    if (kind === 1) hostWs.send(frame(0, 16), { binary: true });
    if (kind === 2) hostWs.send('not a relay frame');
    counts.droppedSent++;
  }
}

// ---- the control page's requests ----
let host;
const post = (action, body) => hostProcess.post(host, action, body);

const room = { name: 'soak', version: '2.98', hidden: true };
async function publish() {
  const s = await post('start', room);
  if (!s.busy && !s.active) throw new Error(`start refused: ${JSON.stringify(s)}`);
  let state = s;
  for (let i = 0; i < 400 && !state.active; i++) {
    await sleep(25);
    state = await post('state');
  }
  if (!state.active || !hostWs) throw new Error(`not live after a start: ${JSON.stringify(state)}`);
  table = new Map();
  relayLive = true;
}

(async () => {
  await new Promise((r) => server.listen(24777, '127.0.0.1', r));
  await new Promise((r) => game.bind(24650, '127.0.0.1', r));
  host = await hostProcess.startHost(binary, certDir);
  await sleep(500);
  const pid = hostPid(host.child);
  const idle = procSample(pid);
  const idleFds = fdTable(pid);
  const udp0 = udpCounters();
  console.log(`kestrune-host soak, ${minutes} min (${new Date().toISOString()}, ${os.cpus().length} cores)`);
  console.log(`idle before the first start: RSS ${idle.rss} KiB, RssAnon ${idle.anon} KiB, heap ${idle.heap} KiB, ${idle.fds} descriptors`);
  console.log(`  ${fdText(idleFds)}`);
  await publish();

  // Lobby -> game losses so far, by cause; the host's share is what the
  // other two leave.
  const lossSplit = () => {
    const u = udpCounters();
    const lost = counts.toGameSent - counts.toGameGot;
    const kernel = u.gameDrops - udp0.gameDrops;
    return { lost, design: counts.fullTableSent, boundary: counts.boundarySent, kernel,
      host: lost - counts.fullTableSent - kernel,
      hostSockets: (u.rcvbuf - udp0.rcvbuf) - kernel, inErrors: u.inErrors - udp0.inErrors,
      noPorts: u.noPorts - udp0.noPorts };
  };
  const fdsChanged = () => {
    const now = fdTable(pid);
    const added = new Map([...now].filter(([fd, l]) => idleFds.get(fd) !== l));
    const gone = new Map([...idleFds].filter(([fd, l]) => now.get(fd) !== l));
    return `${now.size} descriptors; not there before the first start: ${fdText(added) || 'none'}` +
      (gone.size ? `; gone: ${fdText(gone)}` : '');
  };
  const fdsAfterStops = [];

  const timers = [];
  timers.push(setInterval(burst, burstEveryMs));
  timers.push(setInterval(() => churn.push({ number: newNumber(), kind: 'churn', until: Date.now() + churnTalkMs }),
    newNumberEveryMs));
  timers.push(setInterval(() => {
    post('state').then(() => { counts.polls++; }, () => { counts.pollFailures++; });
  }, pollEveryMs));

  const samples = [];
  let last = procSample(pid);
  const t0 = Date.now();
  console.log('  time | RSS KiB | RssAnon KiB | heap KiB | fds | CPU %  | lobby->game sent/got | game->lobby sent/got | lost design/kernel/host');
  timers.push(setInterval(() => {
    const s = procSample(pid);
    const cpuPct = ((s.cpu - last.cpu) * 100) / (sampleEveryMs / 1000);
    last = s;
    samples.push({ ...s, cpuPct });
    const mm = Math.floor((Date.now() - t0) / 60000);
    const ss = Math.floor(((Date.now() - t0) % 60000) / 1000);
    const l = lossSplit();
    console.log(`${String(mm).padStart(3)}:${String(ss).padStart(2, '0')} | ${String(s.rss).padStart(7)} | ${String(s.anon).padStart(11)} | ${String(s.heap).padStart(8)} | ${String(s.fds).padStart(3)} | ${cpuPct.toFixed(1).padStart(6)} | ${`${counts.toGameSent}/${counts.toGameGot}`.padStart(20)} | ${`${counts.toLobbySent}/${counts.toLobbyGot}`.padStart(20)} | ${`${l.design}/${l.kernel}/${l.host}`.padStart(23)}`);
  }, sampleEveryMs));

  let nextRestart = Date.now() + restartEveryMs;
  const end = t0 + minutes * 60_000;
  while (Date.now() < end) {
    await sleep(500);
    if (!hostWs && relayLive) {
      console.log('relay ended unexpectedly; publishing again');
      relayLive = false;
      await publish();
    }
    if (Date.now() >= nextRestart && Date.now() + 10_000 < end) {
      // Let what is in flight arrive, so that the stop loses nothing counted.
      relayLive = false;
      await sleep(500);
      await post('stop');
      while (hostWs) await sleep(10);
      await sleep(200);
      const stopFds = fdsChanged();
      fdsAfterStops.push(stopFds);
      const m = procSample(pid);
      console.log(`after stop ${fdsAfterStops.length}: RSS ${m.rss} KiB, RssAnon ${m.anon} KiB, heap ${m.heap} KiB; ${stopFds}`);
      await publish();
      counts.restarts++;
      nextRestart = Date.now() + restartEveryMs;
    }
  }
  relayLive = false;
  await sleep(1000);
  timers.forEach(clearInterval);
  const stopped = await post('stop');
  while (hostWs) await sleep(10);
  await sleep(500);
  const after = procSample(pid);
  const afterFds = fdsChanged();

  const col = (k) => samples.map((s) => s[k]);
  const stats = (xs) => `min ${Math.min(...xs)}, max ${Math.max(...xs)}, first ${xs[0]}, last ${xs[xs.length - 1]}`;
  const half = Math.floor(samples.length / 2);
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
  console.log('');
  console.log(`samples: ${samples.length}, every ${sampleEveryMs / 1000} s`);
  console.log(`RSS KiB: ${stats(col('rss'))}`);
  console.log(`RssAnon KiB: ${stats(col('anon'))}`);
  console.log(`heap KiB: ${stats(col('heap'))}`);
  console.log(`descriptors: ${stats(col('fds'))}`);
  console.log(`CPU %: mean ${mean(col('cpuPct')).toFixed(1)} (first half ${mean(col('cpuPct').slice(0, half)).toFixed(1)}, second half ${mean(col('cpuPct').slice(half)).toFixed(1)}), max ${Math.max(...col('cpuPct')).toFixed(1)}`);
  const l = lossSplit();
  console.log(`lobby->game: ${counts.toGameSent} sent, ${counts.toGameGot} relayed, ${counts.toGameSent - counts.toGameGot} lost`);
  console.log(`  lost by cause: ${l.design} by design (a new number while the host's table held ${maxPlayers}), ` +
    `${l.kernel} by the kernel (the game's receive buffer was full), ${l.host} by the host; ` +
    `${l.boundary} sent while the table's answer hung on an entry within ${idleBoundaryMs} ms of the idle limit ` +
    `(lost ones among them are by design, counted under the host); ` +
    `most entries at once: ${counts.mostEntries}`);
  console.log(`game->lobby: ${counts.toLobbySent} sent, ${counts.toLobbyGot} relayed, ${counts.toLobbySent - counts.toLobbyGot} lost`);
  console.log(`  UDP receive-buffer drops at the host's player sockets: ${l.hostSockets}; UDP InErrors ${l.inErrors}; ` +
    `datagrams to closed ports: ${l.noPorts}`);
  console.log(`frames the host had to drop: ${counts.droppedSent} from the lobby, ${counts.oversizeSent} oversized datagrams from the game`);
  console.log(`stops and starts: ${counts.restarts}; relays ended: ${counts.relaysEnded}; state polls: ${counts.polls} answered, ${counts.pollFailures} failed`);
  console.log(`after the last stop: RSS ${after.rss} KiB, RssAnon ${after.anon} KiB, heap ${after.heap} KiB, ${after.fds} descriptors (idle before the first start: RSS ${idle.rss} KiB, RssAnon ${idle.anon} KiB, heap ${idle.heap} KiB, ${idle.fds}); state ${JSON.stringify(stopped).trim()}`);
  console.log(`after the last stop: ${afterFds}`);
  process.kill(pid, 'SIGINT');
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });
