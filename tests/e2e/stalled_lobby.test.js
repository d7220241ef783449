'use strict';
// A lobby that stops reading during a live relay while the game sends one
// player's largest answers as fast as a game would, and then everything goes
// quiet: nothing more arrives from either side. The only thing that can end
// the relay is the bound on a write to the lobby, and it must end it with
// the live room's end text, whatever the system does later with the write
// that the bound abandoned.
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { Proc, startHost, startGame, certs, lobbyPort, gamePort, udpSockets, until, linuxOnly } = require('./helpers');
const { FaultLobby, relayFrame } = require('../peers/fault_lobby');

const liveEnd = '与大厅的连接已断开或已达 6 小时时限，请重新发布。';
const writeBoundMs = 5000;
const endMarginMs = 4000;  // the writes back up within the burst; the rest is scheduling
const burstMs = 3000;
const slowestRateHz = 2000;

// The lobby's receive buffer (0: the system's default); the host's writes
// back up after a few KiB, or after what the default lets in.
const windows = [['a 4 KiB receive window', 4096], ['the default receive window', 0]];

let lobby, game, host, front;
before(async () => {
  lobby = new FaultLobby(certs(), 0);  // behind the front, which holds the lobby's port
  await lobby.start();
  game = await startGame(gamePort);
});
after(async () => {
  await lobby.stop();
  await game.stop();
});
afterEach(async () => {
  host?.child.kill('SIGKILL');
  await front?.stop();
});

for (const [name, rcvbuf] of windows) {
  test(`a lobby that stops reading, with ${name}, under a burst of answers and then silence: the relay ends within the write bound`, {
    skip: linuxOnly('the stalling front is a Python peer that sets a Linux socket\'s receive buffer'),
  }, async (t) => {
    front = new Proc('/usr/bin/python3', [path.join(__dirname, '..', 'peers', 'stall_front.py'),
      String(lobbyPort), String(lobby.front.address().port), String(rcvbuf)]);
    await front.waitFor('ready');
    host = await startHost();
    await host.state();
    const idleUdp = udpSockets(host.child.pid);

    await host.post('start', { name: 'stalled', version: '2.98', hidden: true });
    await until(async () => (await host.state()).active, 5000);
    const conn = lobby.conns[lobby.conns.length - 1];
    // Unanswered: the game speaks only in the burst.
    conn.tls.write(relayFrame(1, Buffer.from('noack hello')));
    const playerPort = Number((await game.waitFor('got ', 5000)).split(' ')[1]);

    front.send('stall');
    await front.waitFor('stalled');
    const stalledAt = Date.now();
    // The game's answers to the player's socket, at several thousand a second.
    game.send(`burst ${playerPort} ${burstMs}`);
    const sent = Number((await game.waitFor('burst ', burstMs + 10000)).split(' ')[1]);
    assert.ok(sent / (burstMs / 1000) >= slowestRateHz, `the game sent only ${sent} answers in ${burstMs} ms`);

    // The page answers all along: a failed poll fails the wait.
    const end = await until(async () => {
      const s = await host.state();
      return s.active === null && !s.busy && s;
    }, writeBoundMs + endMarginMs + 20000, 100);
    const elapsed = Date.now() - stalledAt;
    t.diagnostic(`${sent} answers sent; the relay ended ${elapsed} ms after the lobby stopped reading`);
    assert.strictEqual(end.error, liveEnd);
    assert.ok(elapsed < writeBoundMs + endMarginMs, `the relay ended ${elapsed} ms after the lobby stopped reading`);
    assert.strictEqual(udpSockets(host.child.pid), idleUdp);

    front.send('resume');  // the lobby now sees the host's end
    await until(() => conn.hostClosed, 5000);
  });
}
