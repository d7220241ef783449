'use strict';
// A lobby that stops reading during a live relay while the game sends one
// player's largest answers as fast as a game would, and then everything goes
// quiet: nothing more arrives from either side. The only thing that can end
// the relay is the bound on a write to the lobby, and it must end it with
// the live room's end text, whatever the system does later with the write
// that the bound abandoned.
const { test, before, after, afterEach } = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const path = require('node:path');
const { Proc, startHost, certs, lobbyPort, gamePort, udpSockets, until, sleep } = require('./helpers');
const { FaultLobby, relayFrame } = require('../peers/fault_lobby');

const liveEnd = '与大厅的连接已断开或已达 6 小时时限，请重新发布。';
const writeBoundMs = 5000;
const endMarginMs = 4000;  // the writes back up within the burst; the rest is scheduling
const burstMs = 3000;
const answer = Buffer.alloc(2048, 0x61);  // the largest datagram the relay carries
const answersPerTick = 10;
const tickMs = 2;
const slowestRateHz = 2000;

// The lobby's receive buffer (0: the system's default); the host's writes
// back up after a few KiB, or after what the default lets in.
const windows = [['a 4 KiB receive window', 4096], ['the default receive window', 0]];

let lobby, game, host, front;
before(async () => {
  lobby = new FaultLobby(certs(), 0);  // behind the front, which holds the lobby's port
  await lobby.start();
  game = dgram.createSocket('udp4');
  game.on('message', (msg, rinfo) => { game.playerPort = rinfo.port; });
  await new Promise((resolve) => game.bind(gamePort, '127.0.0.1', resolve));
});
after(async () => {
  await lobby.stop();
  game.close();
});
afterEach(async () => {
  host?.child.kill('SIGKILL');
  await front?.stop();
});

// Answers to the player's socket for ms, at several thousand a second.
async function burst(port, ms) {
  let sent = 0;
  const end = Date.now() + ms;
  while (Date.now() < end) {
    for (let i = 0; i < answersPerTick; i++) game.send(answer, port, '127.0.0.1');
    sent += answersPerTick;
    await sleep(tickMs);
  }
  return sent;
}

for (const [name, rcvbuf] of windows) {
  test(`a lobby that stops reading, with ${name}, under a burst of answers and then silence: the relay ends within the write bound`, async (t) => {
    front = new Proc('/usr/bin/python3', [path.join(__dirname, '..', 'peers', 'stall_front.py'),
      String(lobbyPort), String(lobby.front.address().port), String(rcvbuf)]);
    await front.waitFor('ready');
    host = await startHost();
    await host.state();
    const idleUdp = udpSockets(host.child.pid);

    await host.post('start', { name: 'stalled', version: '2.98', hidden: true });
    await until(async () => (await host.state()).active, 5000);
    const conn = lobby.conns[lobby.conns.length - 1];
    game.playerPort = undefined;
    conn.tls.write(relayFrame(1, Buffer.from('hello')));
    const playerPort = await until(() => game.playerPort, 5000);

    front.send('stall');
    await front.waitFor('stalled');
    const stalledAt = Date.now();
    const sent = await burst(playerPort, burstMs);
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
