'use strict';
// The host's line as the "relay" reply tells it, against the real program:
// the round trip of our own pings to a lobby that delays each pong by a known
// time, while traffic flows (so these are the 5 s pings, not the one after
// silence); the writer queue filling when the lobby stops reading; and a game
// that stops answering while a friend sends.
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Proc, startHost, startGame, startLobby, certs, lobbyPort, gamePort, player, until, sleep, linuxOnly } = require('./helpers');
const { FaultLobby, relayFrame } = require('../peers/fault_lobby');

// What the machine's scheduling may add to a round trip, on top of the
// lobby's own delay: the host's loop, Node's timer in the lobby, TLS on both
// sides. Measured with the whole run held to two cores, one of them kept busy
// by a spin loop: at most 2 ms over the delay, in 6 runs of each row; the
// margin leaves room for a slower machine and for Wine's timers.
const rttMarginMs = 250;
// Node's timer in the lobby may fire a little early: libuv counts a timeout
// from the time its loop turn began, which can be before the ping was read.
const peerTimerSlackMs = 2;
const pingEveryMs = 5000;
const writeBoundMs = 5000;

let host, game, lobby, front;
afterEach(async () => {
  host?.child.kill('SIGKILL');
  host = null;
  await front?.stop();
  front = null;
  await game?.stop();
  game = null;
  await lobby?.stop();
  lobby = null;
});

// A fault lobby, behind a stall front when the row needs one, and a live room.
async function liveRoom({ stallFront = false, rcvbuf = 4096, pongDelayMs = 0 } = {}) {
  lobby = new FaultLobby(certs(), stallFront ? 0 : lobbyPort);
  lobby.pongDelayMs = pongDelayMs;
  await lobby.start();
  if (stallFront) {
    front = new Proc('/usr/bin/python3', [path.join(__dirname, '..', 'peers', 'stall_front.py'),
      String(lobbyPort), String(lobby.front.address().port), String(rcvbuf)]);
    await front.waitFor('ready');
  }
  game = await startGame(gamePort);
  host = await startHost();
  await host.post('start', { name: 'line', version: '2.98', hidden: true });
  await until(async () => (await host.state()).active, 5000);
  return lobby.conns[lobby.conns.length - 1];
}

for (const delayMs of [0, 400]) {
  test(`a lobby that delays each pong by ${delayMs} ms: the round trip lies within that and the margin`, { timeout: 60000 }, async (t) => {
    const conn = await liveRoom({ pongDelayMs: delayMs });
    const t0 = Date.now();
    // A friend sends all along: the line is never silent.
    let n = 0;
    let sentBytes = 0;
    const traffic = setInterval(() => {
      const f = relayFrame(1, Buffer.from(`hello ${n++}`));
      sentBytes += f.length;
      conn.tls.write(f);
    }, 200);
    // Three pings at least: at once, then every 5 s; the last one's pong is
    // back, and the friend has stopped, before the reply is asked for.
    await sleep(2 * pingEveryMs + 500);
    clearInterval(traffic);
    await sleep(delayMs + 500);
    const r = await host.relay();
    t.diagnostic(JSON.stringify(r.lobby));
    const { lobby: l } = r;
    assert.deepStrictEqual(Object.keys(r), ['live', 'seconds', 'lobby', 'gameSilent', 'players', 'dropped']);
    assert.deepStrictEqual(Object.keys(l), ['rttMs', 'rttMedianMs', 'rttMaxMs', 'pingsSent', 'pingsLost',
      'lostLastMinute', 'lostInRow', 'bytesUp', 'bytesDown', 'queuedBytes', 'queuedMs']);
    const elapsed = Date.now() - t0;
    assert.ok(l.pingsSent >= 3 && l.pingsSent <= Math.floor(elapsed / pingEveryMs) + 2, `pingsSent ${l.pingsSent}`);
    assert.deepStrictEqual([l.pingsLost, l.lostLastMinute, l.lostInRow], [0, 0, 0]);
    for (const k of ['rttMs', 'rttMedianMs', 'rttMaxMs']) {
      assert.ok(l[k] >= delayMs - peerTimerSlackMs && l[k] <= delayMs + rttMarginMs, `${k} ${l[k]} for a delay of ${delayMs} ms`);
    }
    // The pings went out between the friend's frames, each its own frame,
    // named apart, and each was answered.
    const pings = conn.fromHost.filter((f) => f.opcode === 9).map((f) => f.payload.toString());
    assert.strictEqual(pings.length, l.pingsSent);
    assert.strictEqual(new Set(pings).size, pings.length);
    // Bytes since the room went live, frames as on the wire: every frame the
    // lobby got after the announcement, and the friend's frames and the
    // pongs that it sent.
    const wire = (f) => f.payload.length + (f.payload.length < 126 ? 2 : 4) + (f.masked ? 4 : 0);
    const up = conn.fromHost.filter((f) => f.opcode !== 1).reduce((sum, f) => sum + wire(f), 0);
    const pongs = pings.reduce((sum, p) => sum + 2 + Buffer.byteLength(p), 0);
    assert.strictEqual(l.bytesUp, up);
    assert.strictEqual(l.bytesDown, sentBytes + pongs);
    assert.deepStrictEqual([l.queuedBytes, l.queuedMs], [0, 0]);
  });
}

test('a lobby that stops reading, with a small receive window: frames wait, and the wait shows before the write bound ends the relay', {
  timeout: 60000,
  skip: linuxOnly('the stalling front is a Python peer that sets a Linux socket\'s receive buffer'),
}, async (t) => {
  const conn = await liveRoom({ stallFront: true, rcvbuf: 4096 });
  conn.tls.write(relayFrame(1, Buffer.from('noack hello')));
  const playerPort = Number((await game.waitFor('got ', 5000)).split(' ')[1]);
  const before = await host.relay();
  assert.strictEqual(before.lobby.queuedBytes, 0);

  front.send('stall');
  await front.waitFor('stalled');
  const stalledAt = Date.now();
  game.send(`burst ${playerPort} 3000`);
  // Sampled every 100 ms until the room ends.
  const samples = [];
  for (;;) {
    const r = await host.relay();
    if (!r.live) break;
    samples.push({ at: Date.now() - stalledAt, queuedBytes: r.lobby.queuedBytes, queuedMs: r.lobby.queuedMs });
    if (Date.now() - stalledAt > writeBoundMs + 5000) break;
    await sleep(100);
  }
  t.diagnostic(JSON.stringify(samples.filter((s, i) => i % 5 === 0)));
  const inWindow = samples.filter((s) => s.at < writeBoundMs);
  // Within the first seconds, frames wait and the wait grows as time does.
  const early = inWindow.find((s) => s.at >= 1000 && s.queuedBytes > 0);
  assert.ok(early, 'no frame waited within the first seconds');
  const late = inWindow.filter((s) => s.at >= 3000 && s.at < 4500);
  assert.ok(late.length > 0, 'no sample between 3 and 4.5 s');
  for (const s of late) {
    assert.ok(s.queuedBytes >= 2048, `queuedBytes ${s.queuedBytes} at ${s.at} ms`);
    assert.ok(s.queuedMs >= s.at - 1500 && s.queuedMs <= s.at + 100, `queuedMs ${s.queuedMs} at ${s.at} ms`);
  }
  // And the write bound ended the room.
  await until(async () => (await host.state()).active === null, writeBoundMs + 5000);
  front.send('resume');
});

test('a game that stops answering: the room\'s flag shows after 5 s of a friend sending, and clears when it answers', { timeout: 60000 }, async (t) => {
  lobby = await startLobby();
  game = await startGame(gamePort);
  host = await startHost();
  await host.post('start', { name: 'quiet-game', version: '2.98', hidden: true });
  const room = await until(async () => (await host.state()).active, 5000);
  const friend = await player(room.address);
  const other = await player(room.address);
  let sending = null;
  try {
    // The game answers every datagram unless it begins with "noack".
    let words = 'hello';
    friend.send('hello first');
    await until(() => friend.replies.length === 1, 5000);
    sending = setInterval(() => friend.send(`${words} ${Date.now()}`), 200);
    other.send('hi');
    await until(() => friend.replies.length >= 3 && other.replies.length === 1, 5000);
    let r = await host.relay();
    assert.strictEqual(r.gameSilent, false);
    assert.ok(r.players.every((p) => p.gameIdleMs !== null && p.gameIdleMs < 1000), JSON.stringify(r.players));

    words = 'noack';
    const quietFrom = Date.now();
    const samples = [];
    for (;;) {
      r = await host.relay();
      const at = Date.now() - quietFrom;
      samples.push({ at, silent: r.gameSilent });
      if (r.gameSilent || at > 12000) break;
      await sleep(100);
    }
    t.diagnostic(`the flag showed ${samples[samples.length - 1].at} ms after the game stopped answering`);
    assert.strictEqual(r.gameSilent, true, 'never flagged');
    const shownAt = samples[samples.length - 1].at;
    // Not before 5 s of silence (less a send interval: the first datagram
    // left unanswered may have gone just before), and within the poll after.
    assert.ok(shownAt >= 4800 && shownAt <= 5000 + 1000, `flagged at ${shownAt} ms`);
    const me = r.players.find((p) => p.order === 1);
    assert.ok(me.gameIdleMs >= 4800, `gameIdleMs ${me.gameIdleMs}`);
    assert.ok(me.idleMs < 1000, `idleMs ${me.idleMs}: the friend himself sends`);

    words = 'hello';
    const answeringFrom = Date.now();
    await until(async () => (await host.relay()).gameSilent === false, 2000, 50);
    t.diagnostic(`cleared ${Date.now() - answeringFrom} ms after the game answered again`);
  } finally {
    clearInterval(sending);
    friend.close();
    other.close();
  }
});
