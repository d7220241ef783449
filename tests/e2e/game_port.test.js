'use strict';
// Whether the game holds its port, for every way a game binds it: the flag
// the page receives, whether "start" is accepted, and that the checks take
// none of the game's datagrams. Under Wine the Windows program decides from
// the system's endpoint table (which Wine builds from the kernel's).
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const dgram = require('node:dgram');
const { startHost, startGame, startLobby, gamePort, until } = require('./helpers');

const portFree = '还未检测到游戏端口。请先在 F10 里用默认端口 24650 创建房间。';
const record = { name: '一起开黑', version: '2.98', hidden: false };

let host, lobby;
before(async () => {
  lobby = await startLobby();
  await lobby.command('mode silent');  // an accepted start stays connecting
  host = await startHost();
});
after(async () => {
  host.child.kill('SIGKILL');
  await lobby.stop();
});

// A poll may take an answer of the port up to one poll period (1.8 s) old,
// so the flag shows a game that has just bound or let go within that; from
// then on it holds.
const pollShows = (held) => until(async () => (await host.state()).game === held, 5000);

// Datagrams to the game, sent between checks of the port: every one must
// come back answered.
async function trafficDuringChecks(to, held) {
  const sock = dgram.createSocket(to.includes(':') ? 'udp6' : 'udp4');
  let answered = 0;
  sock.on('message', () => { answered++; });
  await new Promise((r) => sock.bind(0, r));
  const rounds = 40;
  const perRound = 5;
  try {
    await pollShows(held);
    for (let i = 0; i < rounds; i++) {
      for (let j = 0; j < perRound; j++) sock.send(Buffer.from(`d${i}.${j}`), gamePort, to);
      assert.strictEqual((await host.state()).game, held);
    }
    await until(() => answered === rounds * perRound, 5000).catch(() => {});
    assert.strictEqual(answered, rounds * perRound, 'datagrams answered by the game');
  } finally {
    sock.close();
  }
}

const rows = [
  { bind: 'any4', held: true, to: '127.0.0.1' },
  { bind: 'loopback', held: true, to: '127.0.0.1' },
  { bind: 'dual', held: true, to: '127.0.0.1' },
  { bind: 'any4-reuse', held: true, to: '127.0.0.1' },
  // Our players' sockets send to 127.0.0.1, which never reaches it.
  { bind: 'loopback6', held: false, to: '::1' },
  { bind: null, held: false },
];

for (const row of rows) {
  test(`the game's port held as ${row.bind ?? 'nobody'}: ${row.held ? 'taken' : 'free'}`, async () => {
    const game = row.bind ? await startGame(gamePort, row.bind) : null;
    try {
      if (row.to) await trafficDuringChecks(row.to, row.held);
      else await pollShows(row.held);

      const reply = JSON.parse((await host.post('start', record)).body);
      assert.strictEqual(reply.game, row.held);
      if (row.held) {
        assert.strictEqual(reply.busy, true);
        assert.strictEqual(reply.error, '');
      } else {
        assert.strictEqual(reply.busy, false);
        assert.strictEqual(reply.error, portFree);
      }
    } finally {
      await host.post('stop');
      if (game) await game.stop();
    }
  });
}
