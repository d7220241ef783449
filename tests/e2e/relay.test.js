'use strict';
// The whole road of a room: the real host, lobby.js and game.js on UDP 24650.
const { test, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert');
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');
const { startHost, startGame, startLobby, player, until, sleep, udpSockets, certs, lobbyPort } = require('./helpers');

// The lobby's public room list.
function publicRooms() {
  return new Promise((resolve, reject) => {
    https.get({ host: '127.0.0.1', port: lobbyPort, path: '/rooms', ca: fs.readFileSync(path.join(certs(), 'ca.pem')) },
      (res) => { let d = ''; res.on('data', (c) => { d += c; }); res.on('end', () => resolve(JSON.parse(d))); })
      .on('error', reject);
  });
}

const liveEnd = '与大厅的连接已断开或已达 6 小时时限，请重新发布。';
let host, game, lobby;

beforeEach(async () => {
  lobby = await startLobby();
  game = await startGame();
  host = await startHost();
});
afterEach(async () => {
  host.child.kill('SIGKILL');
  await Promise.all([game.stop(), lobby.stop()]);
});

async function publish(record = { name: '一起开黑', version: '2.98', hidden: false }) {
  const reply = JSON.parse((await host.post('start', record)).body);
  assert.strictEqual(reply.busy, true);
  assert.strictEqual(reply.active, null);
  return until(async () => (await host.state()).active);
}

test('publish; 24 players at once, each with its own answers; stop closes every socket', async () => {
  const room = await publish({ name: ' Room (1) ', version: 'v2.98b', hidden: true });
  assert.strictEqual(room.name, 'Room (1)');
  assert.strictEqual(room.version, '2.98b');
  assert.strictEqual(room.hidden, true);
  assert.match(room.address, /^127\.0\.0\.1:\d+$/);
  assert.strictEqual(await lobby.waitFor('create '), 'create {"name":"Room (1)","version":"2.98b","hidden":true}');
  assert.deepStrictEqual(await publicRooms(), []);  // hidden rooms are not listed
  const baseline = udpSockets(host.child.pid);

  const players = await Promise.all(Array.from({ length: 24 }, () => player(room.address)));
  for (let round = 0; round < 3; round++) {
    players.forEach((p, i) => p.send(`p${i} r${round}`));
    await until(() => players.every((p) => p.replies.length === round + 1), 5000);
  }
  players.forEach((p, i) => assert.deepStrictEqual(p.replies, [0, 1, 2].map((r) => `ack:p${i} r${r}`)));
  // The game saw 24 peers, one local port each.
  const peers = new Set(game.lines.filter((l) => l.startsWith('got ')).map((l) => l.split(' ')[1]));
  assert.strictEqual(peers.size, 24);
  assert.strictEqual(udpSockets(host.child.pid), baseline + 24);

  const state = JSON.parse((await host.post('stop')).body);
  assert.deepStrictEqual([state.active, state.busy, state.error], [null, false, '']);
  assert.match(await lobby.waitFor('host-closed '), /^host-closed 1006/);
  await until(() => udpSockets(host.child.pid) === baseline, 2000);
  players.forEach((p) => p.close());
});

// The lobby's number for a player, from its "player NUMBER SOURCE" line.
function numberOf(p) {
  const line = lobby.lines.find((l) => l.startsWith('player ') && l.endsWith(`:${p.port}`));
  return line && Number(line.split(' ')[1]);
}

test('the relay action: each player in the order of arrival, exact counts, what was dropped', async () => {
  const notLive = '{"live":false,"seconds":0,"lobby":{"rttMs":null,"rttMedianMs":null,"rttMaxMs":null,' +
    '"pingsSent":0,"pingsLost":0,"lostLastMinute":0,"lostInRow":0,"bytesUp":0,"bytesDown":0,"queuedBytes":0,' +
    '"queuedMs":0},"gameSilent":false,"players":[],"dropped":0}\n';
  assert.strictEqual((await host.post('relay')).body, notLive);
  const room = await publish();
  const live = await host.relay();
  assert.deepStrictEqual(Object.keys(live), ['live', 'seconds', 'lobby', 'gameSilent', 'players', 'dropped']);
  assert.deepStrictEqual([live.live, live.gameSilent, live.players, live.dropped], [true, false, [], 0]);

  const a = await player(room.address);
  const b = await player(room.address);
  // Who sends what; the game answers "ack:" and the datagram unless it begins
  // with "noack", and an answer over 2048 bytes cannot go back.
  const sends = [
    [a, 'hello'],
    [b, 'xy'],
    [a, 'noack 123'],
    [b, 'z'.repeat(2045)],  // its answer is 2049 bytes
    [a, 'abcdefgh'],
    [b, 'noack'],
  ];
  const want = new Map([[a, [0, 0, 0, 0]], [b, [0, 0, 0, 0]]]);
  let dropped = 0;
  let got = 0;
  for (const [p, datagram] of sends) {
    const count = want.get(p);
    const answer = datagram.startsWith('noack') ? 0 : 4 + datagram.length;
    count[0] += 1;
    count[2] += datagram.length;
    if (answer > 2048) dropped += 1;
    else if (answer > 0) { count[1] += 1; count[3] += answer; }
    const replies = p.replies.length;
    p.send(datagram);
    got += 1;
    await until(() => game.lines.filter((l) => l.startsWith('got ')).length === got, 5000);
    if (answer > 0 && answer <= 2048) await until(() => p.replies.length === replies + 1, 5000);
  }
  // From the lobby: a message too short to be a frame, and a frame for number 0.
  for (const hex of ['0000000701', '000000000102']) await lobby.command(`send ${hex}`);
  dropped += 2;

  const expected = [a, b].map((p) => {
    const [toGame, fromGame, bytesToGame, bytesFromGame] = want.get(p);
    return { number: numberOf(p), order: p === a ? 1 : 2, toGame, fromGame, bytesToGame, bytesFromGame };
  });
  const r = await until(async () => { const x = await host.relay(); return x.dropped === dropped && x; }, 5000);
  assert.strictEqual(r.live, true);
  assert.ok(r.seconds >= 0 && r.seconds < 60, `seconds ${r.seconds}`);
  r.players.forEach((p) => {
    assert.deepStrictEqual(Object.keys(p),
      ['number', 'order', 'toGame', 'fromGame', 'bytesToGame', 'bytesFromGame', 'idleMs', 'gameIdleMs']);
    assert.ok(p.idleMs >= 0 && p.idleMs < 5000, `idleMs ${p.idleMs}`);
    // Both have had answers from the game; b's last datagram got none.
    assert.ok(p.gameIdleMs >= 0 && p.gameIdleMs < 5000, `gameIdleMs ${p.gameIdleMs}`);
  });
  assert.deepStrictEqual(r.players.map(({ idleMs, gameIdleMs, ...rest }) => rest), expected);
  // Quiet players' idle time grows; the state reply is as it always was.
  await sleep(1200);
  const later = await host.relay();
  later.players.forEach((p, i) => assert.ok(p.idleMs >= r.players[i].idleMs + 1000, JSON.stringify([p, r.players[i]])));
  assert.deepStrictEqual(Object.keys(await host.state()), ['version', 'active', 'error', 'game', 'busy']);

  await host.post('stop');
  assert.strictEqual((await host.post('relay')).body, notLive);
  a.close();
  b.close();
});

test('the lobby closing the relay ends the room with its message', async () => {
  const room = await publish();
  assert.deepStrictEqual((await publicRooms()).map((r) => [r.name, r.address]), [['一起开黑', room.address]]);
  await lobby.command('close');
  const s = await until(async () => { const x = await host.state(); return x.active === null && x; });
  assert.strictEqual(s.error, liveEnd);
  assert.strictEqual(s.busy, false);
});

test('lobby refusals reach the page', async () => {
  for (const [mode, error] of [
    ['status 429', '操作太快，请等待几秒后重试。'],
    ['status 503', '无法连接大厅，请确认网络正常后重试。'],
    ['error 房间名已被占用 <重试>', '房间名已被占用 <重试>'],
  ]) {
    await lobby.command(`mode ${mode}`);
    await host.post('start', { name: 'a', version: '2.98', hidden: false });
    const s = await until(async () => { const x = await host.state(); return !x.busy && x; });
    assert.strictEqual(s.error, error, mode);
    assert.strictEqual(s.active, null);
  }
  // The raw reply escapes markup.
  assert.ok((await host.post('state')).body.includes('\\u003c重试\\u003e'));
});

test('the watchdog takes the room offline when the game goes away', async () => {
  await publish();
  game.send('close');
  await game.waitFor('closed');
  const t0 = Date.now();
  const s = await until(async () => { const x = await host.state(); return x.active === null && x; }, 15000, 250);
  const took = Date.now() - t0;
  assert.strictEqual(s.error, '游戏端口已关闭，房间已下线。');
  assert.strictEqual(s.game, false);
  assert.ok(took > 7000 && took < 13000, `offline after ${took} ms`);
  assert.match(await lobby.waitFor('host-closed '), /^host-closed 1006/);
});

for (const how of ['exit', 'SIGINT']) {
  test(`${how} while live ends the process with status 0`, async () => {
    await publish();
    if (how === 'exit') await host.post('exit');
    else host.interrupt();
    const { code, signal } = await host.exited;
    assert.deepStrictEqual([code, signal], [0, null]);
    assert.match(await lobby.waitFor('host-closed '), /^host-closed 1006/);
  });
}

test('a 25th player waits until another has been idle for more than 40 seconds', { timeout: 90000 }, async () => {
  const room = await publish();
  const players = await Promise.all(Array.from({ length: 25 }, () => player(room.address)));
  for (let i = 0; i < 24; i++) players[i].send(`p${i}`);
  await until(() => players.slice(0, 24).every((p) => p.replies.length === 1), 5000);
  const last = players[24];
  last.send('p24 early');
  await sleep(500);
  assert.deepStrictEqual(last.replies, []);
  // Players 1..23 keep talking; player 0 goes quiet.
  const t0 = Date.now();
  while (Date.now() - t0 < 41000) {
    for (let i = 1; i < 24; i++) players[i].send(`p${i} keepalive`);
    await sleep(5000);
  }
  last.send('p24 late');
  await until(() => last.replies.length === 1, 3000);
  assert.deepStrictEqual(last.replies, ['ack:p24 late']);
  // The quiet player has left the page's list and the newcomer came in last;
  // the early frame of the 25th, with every seat taken, was not delivered.
  const r = await host.relay();
  const numbers = r.players.map((p) => p.number);
  assert.strictEqual(numbers.length, 24);
  assert.ok(!numbers.includes(numberOf(players[0])), `${numberOf(players[0])} still listed`);
  assert.strictEqual(numbers[23], numberOf(last));
  assert.strictEqual(r.dropped, 1);
  players.forEach((p) => p.close());
});
