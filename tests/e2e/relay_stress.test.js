'use strict';
// The relay under stress, against the real host: a lobby that sends relay
// frames as fast as the connection carries them, and a close from the lobby
// that meets the game's answers on their way out.
const { test, before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert');
const { startHost, startGame, certs, lobbyPort, gamePort, until, sleep, windowsProgram } = require('./helpers');
const { FaultLobby, closeFrame, relayFrame } = require('../peers/fault_lobby');

const liveEnd = '与大厅的连接已断开或已达 6 小时时限，请重新发布。';
let lobby, game, host;
before(async () => {
  lobby = new FaultLobby(certs(), lobbyPort);
  await lobby.start();
  // A game that says nothing per datagram: a flood would drown the test in lines.
  game = await startGame(gamePort, 'loopback', { quiet: true });
});
after(async () => {
  await lobby.stop();
  await game.stop();
});
beforeEach(async () => { host = await startHost(); });
afterEach(() => host.child.kill('SIGKILL'));

// Publishes a room and opens a socket for each player number.
async function goLive(players) {
  await host.post('start', { name: 'stress', version: '2.98', hidden: true });
  await until(async () => (await host.state()).active, 5000);
  const conn = lobby.conns[lobby.conns.length - 1];
  for (let n = 1; n <= players; n++) conn.tls.write(relayFrame(n, Buffer.from(`hello ${n}`)));
  await until(() => conn.players.size === players, 5000);
  return conn;
}

const answers = (conn) => conn.fromHost.filter((f) => f.opcode === 2).length;

// How long a state reply may take while the lobby floods the host. A pump
// that kept the loop to itself would hold it for the whole flood (3 s).
// Under Wine every socket operation is a request to the wineserver, about
// four times what it costs natively (250 us against 60 us for a round trip
// on this kind of machine), and with one core taken by something else a
// turn of the loop there has been measured at up to 191 ms.
const floodReplyBoundMs = windowsProgram ? 400 : 100;

test('a flood from the lobby: the page answers at once and the game\'s answers keep coming back', async () => {
  const players = 4;
  const conn = await goLive(players);
  const datagram = Buffer.alloc(64, 0x66);
  const chunk = Buffer.concat(Array.from({ length: 4096 }, (_, i) => relayFrame(1 + (i % players), datagram)));
  const floodMs = 3000;
  const windowMs = 500;

  // The flood: the host's side of the connection always has frames waiting.
  let flooding = true;
  const flood = (async () => {
    while (flooding) {
      if (conn.raw.writableLength < 4 << 20 && conn.tls.writableLength < 1 << 20) conn.tls.write(chunk);
      await new Promise(setImmediate);
    }
  })();
  const slowest = { ms: 0 };
  const polls = (async () => {
    while (flooding) {
      const t0 = Date.now();
      const r = await host.post('state');
      assert.strictEqual(r.status, 200);
      slowest.ms = Math.max(slowest.ms, Date.now() - t0);
      await sleep(50);
    }
  })();
  const perWindow = [];
  let seen = answers(conn);
  for (let t = 0; t < floodMs; t += windowMs) {
    await sleep(windowMs);
    const now = answers(conn);
    perWindow.push(now - seen);
    seen = now;
  }
  flooding = false;
  await Promise.all([flood, polls]);

  assert.ok(slowest.ms < floodReplyBoundMs, `slowest state reply during the flood: ${slowest.ms} ms`);
  assert.ok(perWindow.every((n) => n > 0), `answers reaching the lobby per ${windowMs} ms: ${perWindow.join(', ')}`);
  assert.notStrictEqual((await host.state()).active, null);
});

test('the lobby\'s close frame meets the game\'s answers: the host answers it before it hangs up', async () => {
  const players = 24;
  const conn = await goLive(players);
  const datagram = Buffer.alloc(1200, 0x61);
  // All players but the last talk all the time, and the lobby stops reading
  // for a while: their answers queue up in the host behind a write that
  // cannot finish, and the close frame will queue behind them.
  const talk = setInterval(() => {
    for (let n = 1; n < players; n++) conn.tls.write(relayFrame(n, datagram));
  }, 1);
  await sleep(100);
  conn.raw.pause();
  await sleep(1000);
  clearInterval(talk);
  // The last player's answer comes back while the close is under way.
  conn.tls.write(Buffer.concat([relayFrame(players, Buffer.from('last words')), closeFrame(1000, 'relay over')]));
  await sleep(300);
  conn.raw.resume();

  await until(() => conn.hostClosed, 10000);
  // Everything the host sent before it hung up has passed the lobby's TLS.
  await until(() => conn.tls.readableEnded || conn.tls.destroyed, 5000);
  const close = conn.fromHost.find((f) => f.opcode === 8);
  assert.ok(close, 'the host answered the close frame');
  assert.strictEqual(close.payload.readUInt16BE(0), 1000);
  assert.strictEqual(close.payload.subarray(2).toString(), 'relay over');
  assert.strictEqual(conn.fromHost.indexOf(close), conn.fromHost.length - 1, 'nothing follows the close frame');
  const end = await until(async () => { const s = await host.state(); return s.active === null && s; }, 5000);
  assert.strictEqual(end.error, liveEnd);
});
