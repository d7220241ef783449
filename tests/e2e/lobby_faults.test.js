'use strict';
// The lobby fault matrix: the real host against a lobby that misbehaves on
// purpose at each phase of a session. Every row checks the same things: the
// session ends in the expected state with the expected text, the host's
// descriptor count returns to its idle value (every socket of the session and
// of the relay closed), and the control endpoint answers all along.
const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert');
const {
  startHost, startGame, certs, lobbyPort, openDescriptors, udpSockets, until, sleep, windowsProgram,
} = require('./helpers');
const { FaultLobby, frame, closeFrame, relayFrame, tlsRecord } = require('../peers/fault_lobby');

const defaultEnd = '无法连接大厅，请确认网络正常后重试。';
const liveEnd = '与大厅的连接已断开或已达 6 小时时限，请重新发布。';
const players = 24;
const floodDatagram = 1200;  // the game's answer ("ack:" + it) stays under 2048 bytes
const pollEveryMs = 100;
const slowestPollMs = 3000;  // well under a stall of the host: the faults here last 5 or 12 s

// What each fault does at a phase. `conn` is the fault lobby's connection;
// at the upgrade phase the 101 reply has not been sent yet.
const faults = {
  'TCP reset': (conn, phase) => {
    if (phase === 'upgrade') conn.lobby.send101(conn);
    setTimeout(() => conn.raw.resetAndDestroy(), 50);
  },
  'TLS alert': (conn, phase) => {
    if (phase === 'upgrade') conn.lobby.send101(conn);
    setTimeout(() => conn.lobby.injectRaw(conn, tlsRecord.fatalAlert), 50);
  },
  'close_notify in the middle of a message': (conn, phase) => {
    if (phase === 'tls') {
      conn.raw.end(tlsRecord.closeNotify);
      return;
    }
    if (phase === 'upgrade') conn.lobby.send101(conn);
    const message = phase === 'relay' ? relayFrame(1, Buffer.alloc(600, 0x61))
      : frame(1, Buffer.from(JSON.stringify({ room: { name: 'x', address: '127.0.0.1:1' } })));
    conn.tls.write(message.subarray(0, message.length >> 1));
    conn.tls.end();  // close_notify, then FIN
  },
  'half-close, then go on reading': (conn, phase) => {
    if (phase === 'tls') { conn.raw.end(); return; }
    if (phase === 'upgrade') conn.lobby.send101(conn);
    conn.tls.end();
  },
  'stop reading while the host writes': (conn, phase) => {
    if (phase === 'upgrade') conn.lobby.send101(conn);
    conn.raw.pause();
    if (phase === 'relay') conn.flood = true;
  },
  'frame header promising more, then silence': (conn, phase) => {
    if (phase === 'tls') { conn.raw.write(tlsRecord.shortHandshake); return; }
    if (phase === 'upgrade') conn.lobby.send101(conn);
    const promised = frame(2, Buffer.alloc(1000, 0x62));
    conn.tls.write(promised.subarray(0, 14));
  },
  'garbage after a close frame': (conn, phase) => {
    const garbage = Buffer.from('\xde\xad\xbe\xef not a frame at all \x00\xff'.repeat(4), 'latin1');
    if (phase === 'tls') { conn.raw.write(Buffer.concat([tlsRecord.closeNotify, garbage])); return; }
    if (phase === 'upgrade') conn.lobby.send101(conn);
    conn.tls.write(Buffer.concat([closeFrame(1001, 'bye'), garbage]));
  },
};

// How each row ends. A phase before the room is live ends with the default
// text; the connect deadline (12 s) ends the rows in which the lobby only
// goes silent. A live relay ends with its own text, except when the lobby is
// silent in the middle of a frame: the relay has no read deadline of its own,
// so the room stays live until the user stops it.
const phases = ['tls', 'upgrade', 'welcome', 'relay'];
function expected(fault, phase) {
  if (phase !== 'relay') return { text: defaultEnd };
  if (fault === 'frame header promising more, then silence') return { staysLive: true, text: '' };
  return { text: liveEnd };
}
// The host answers a close frame with the same code and reason.
const echoesClose = (fault, phase) => fault === 'garbage after a close frame' && phase !== 'tls';

let lobby, game, host, idle;
before(async () => {
  lobby = new FaultLobby(certs(), lobbyPort);
  await lobby.start();
  game = await startGame();
});
after(async () => {
  await lobby.stop();
  await game.stop();
});
beforeEach(async () => {
  host = await startHost();
  await host.state();
  await sleep(100);
  // Descriptors are Linux's: the Windows program's handles are not counted.
  idle = { fds: windowsProgram ? null : openDescriptors(host.child.pid), udp: udpSockets(host.child.pid) };
});
afterEach(() => host.child.kill('SIGKILL'));

// Polls "state" until stopped; every reply must come, and soon.
function poller() {
  const p = { failures: [], slowest: 0, replies: 0, running: true };
  p.done = (async () => {
    while (p.running) {
      const t0 = Date.now();
      try {
        const r = await host.post('state');
        if (r.status !== 200) p.failures.push(`status ${r.status}`);
        p.replies++;
      } catch (e) {
        p.failures.push(e.message);
      }
      p.slowest = Math.max(p.slowest, Date.now() - t0);
      await sleep(pollEveryMs);
    }
  })();
  p.stop = async () => { p.running = false; await p.done; return p; };
  return p;
}

// Opens every player's socket: a frame for each number, and the game's
// answer back at the lobby.
async function fillPlayers(conn) {
  for (let n = 1; n <= players; n++) conn.tls.write(relayFrame(n, Buffer.from(`hello ${n}`)));
  await until(() => conn.players.size === players, 5000);
}

async function flood(conn) {
  const datagram = Buffer.alloc(floodDatagram, 0x66);
  const deadline = Date.now() + 20000;
  while (!conn.hostClosed && Date.now() < deadline) {
    for (let n = 1; n <= players; n++) conn.tls.write(relayFrame(n, datagram));
    await sleep(5);
  }
}

for (const phase of phases) {
  for (const fault of Object.keys(faults)) {
    const want = expected(fault, phase);
    test(`${phase}: ${fault}`, async () => {
      let conn = null;
      let faulted;
      const fired = new Promise((resolve) => { faulted = resolve; });
      lobby.expect({
        phase,
        act: (c) => {
          c.lobby = lobby;
          c.acted = true;
          conn = c;
          if (phase !== 'relay') { faults[fault](c, phase); faulted(); }
        },
      });
      const polls = poller();
      const accepted = JSON.parse((await host.post('start', { name: 'faults', version: '2.98', hidden: true })).body);
      assert.strictEqual(accepted.busy, true);

      if (phase === 'relay') {
        await until(async () => (await host.state()).active, 5000);
        conn = lobby.conns[lobby.conns.length - 1];
        conn.lobby = lobby;
        await fillPlayers(conn);
        assert.strictEqual(udpSockets(host.child.pid), idle.udp + players);
        faults[fault](conn, phase);
        faulted();
        if (conn.flood) await flood(conn);
      }
      await fired;

      if (want.staysLive) {
        // Silent in the middle of a frame: still live a while later.
        await sleep(3000);
        const s = await host.state();
        assert.notStrictEqual(s.active, null);
        assert.strictEqual(udpSockets(host.child.pid), idle.udp + players);
        const stopped = JSON.parse((await host.post('stop')).body);
        assert.deepStrictEqual([stopped.active, stopped.busy, stopped.error], [null, false, '']);
      }
      const end = await until(async () => {
        const s = await host.state();
        return s.active === null && !s.busy && s;
      }, 20000, 100);
      assert.strictEqual(end.error, want.text);

      conn.raw.resume();  // a lobby that stopped reading now sees the host's end
      await until(() => conn.hostClosed, 5000);
      await polls.stop();
      assert.deepStrictEqual(polls.failures, []);
      assert.ok(polls.replies > 0);
      assert.ok(polls.slowest < slowestPollMs, `slowest state reply ${polls.slowest} ms`);
      // Under Wine the handles of every Windows program, Wine's own services
      // among them, live in the wineserver: only its UDP sockets say anything.
      if (!windowsProgram) {
        await until(() => openDescriptors(host.child.pid) === idle.fds, 5000)
          .catch(() => assert.strictEqual(openDescriptors(host.child.pid), idle.fds));
      }
      assert.strictEqual(udpSockets(host.child.pid), idle.udp);

      if (echoesClose(fault, phase)) {
        const close = conn.fromHost.find((f) => f.opcode === 8);
        assert.ok(close, 'the host answered the close frame');
        assert.strictEqual(close.payload.readUInt16BE(0), 1001);
        assert.strictEqual(close.payload.subarray(2).toString(), 'bye');
      }
      if (fault === 'half-close, then go on reading' && phase === 'relay') {
        // The host saw the end of the lobby's stream and closed; it did not
        // send a close frame of its own during the relay.
        assert.strictEqual(conn.fromHost.filter((f) => f.opcode === 8).length, 0);
      }
    });
  }
}
