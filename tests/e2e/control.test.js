'use strict';
// The control endpoint's checks and actions, through real HTTP requests.
const { test, before, after } = require('node:test');
const assert = require('node:assert');
const net = require('node:net');
const { startHost, startGame, startLobby, request, sleep } = require('./helpers');

const securityHeaders = [
  ['Cache-Control', 'no-store'],
  ['Referrer-Policy', 'no-referrer'],
  ['X-Frame-Options', 'DENY'],
  ['Content-Security-Policy', "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; " +
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'"],
];
const badRecord = '房名请用中文、字母、数字或短横线，版本请填如 2.98。';
const portFree = '还未检测到游戏端口。请先在 F10 里用默认端口 24650 创建房间。';

let host;
before(async () => { host = await startHost(); });
after(() => host.child.kill('SIGKILL'));

function assertSecurityHeaders(reply) {
  const pairs = [];
  for (let i = 0; i < reply.raw.length; i += 2) pairs.push([reply.raw[i], reply.raw[i + 1]]);
  assert.deepStrictEqual(pairs.slice(0, 4), securityHeaders);
}

test('refusals in the order of the checks', async () => {
  const good = { Origin: host.base, 'X-Kestrune': '1' };
  const cases = [
    ['wrong Host', { method: 'GET', path: host.controlPath, headers: { Host: `localhost:${host.address.split(':')[1]}` } }, 404],
    ['path without its last slash', { method: 'GET', path: host.controlPath.slice(0, -1) }, 404],
    ['another path', { method: 'POST', path: '/state', headers: good }, 404],
    ['HEAD of the page', { method: 'HEAD', path: host.controlPath }, 403],
    ['GET of an action', { method: 'GET', path: host.controlPath + 'state' }, 403],
    ['no Origin', { method: 'POST', path: host.controlPath + 'state', headers: { 'X-Kestrune': '1' } }, 403],
    ['Origin null', { method: 'POST', path: host.controlPath + 'state', headers: { ...good, Origin: 'null' } }, 403],
    ['Origin with a trailing slash', { method: 'POST', path: host.controlPath + 'state', headers: { ...good, Origin: host.base + '/' } }, 403],
    ['no marker', { method: 'POST', path: host.controlPath + 'state', headers: { Origin: host.base } }, 403],
    ['doubled marker', { method: 'POST', path: host.controlPath + 'state', headers: { ...good, 'X-Kestrune': '11' } }, 403],
    ['action in capitals', { method: 'POST', path: host.controlPath + 'STATE', headers: good }, 404],
    ['relay without the marker', { method: 'POST', path: host.controlPath + 'relay', headers: { Origin: host.base } }, 403],
    ['no action name', { method: 'POST', path: host.controlPath, headers: good }, 404],
    ['a further slash', { method: 'POST', path: host.controlPath + 'state/', headers: good }, 404],
  ];
  for (const [name, req, status] of cases) {
    const reply = await request(host, req);
    assert.strictEqual(reply.status, status, name);
    assertSecurityHeaders(reply);
    assert.strictEqual(reply.headers['content-type'], 'text/plain; charset=utf-8', name);
    assert.strictEqual(reply.headers['x-content-type-options'], 'nosniff', name);
    if (req.method !== 'HEAD') {
      assert.strictEqual(reply.body, status === 404 ? '404 page not found\n' : 'forbidden\n', name);
    }
  }
});

test('the page, with a query and with a percent-encoded path', async () => {
  for (const p of [host.controlPath, host.controlPath + '?x=1', host.controlPath.replace('/', '%2F').replace(/^%2F/, '/')]) {
    const page = await request(host, { path: p });
    assert.strictEqual(page.status, 200, p);
    assertSecurityHeaders(page);
    assert.strictEqual(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(page.body, /<title>Kestrune · 房主助手<\/title>/);
  }
  const encoded = host.controlPath.slice(0, 5) + '%' + host.controlPath.charCodeAt(5).toString(16) + host.controlPath.slice(6);
  assert.strictEqual((await request(host, { path: encoded })).status, 200);
});

test('actions answer with the state', async () => {
  let reply = await host.post('state');
  assert.strictEqual(reply.status, 200);
  assertSecurityHeaders(reply);
  assert.strictEqual(reply.headers['content-type'], 'application/json');
  assert.strictEqual(reply.body, '{"version":"","active":null,"error":"","game":false,"busy":false}\n');
  // The live room's traffic, while no room is live.
  reply = await host.post('relay');
  assert.strictEqual(reply.status, 200);
  assertSecurityHeaders(reply);
  assert.strictEqual(reply.headers['content-type'], 'application/json');
  assert.strictEqual(reply.body, '{"live":false,"seconds":0,"lobby":{"rttMs":null,"rttMedianMs":null,"rttMaxMs":null,' +
    '"pingsSent":0,"pingsLost":0,"lostLastMinute":0,"lostInRow":0,"bytesUp":0,"bytesDown":0,"queuedBytes":0,' +
    '"queuedMs":0},"gameSilent":false,"players":[],"dropped":0}\n');

  // Refused starts: bad records, then a good one while the game's port is free.
  for (const body of ['', '[]', '{"name":"a","version":"2.98","hidden":"no"}', '{"name":"a!","version":"2.98"}',
    '{"name":"a","version":"2"}']) {
    reply = await host.post('start', body);
    assert.strictEqual(JSON.parse(reply.body).error, badRecord, body);
  }
  reply = await host.post('start', { name: '一起开黑', version: '2.98', hidden: false });
  assert.deepStrictEqual(JSON.parse(reply.body), { version: '', active: null, error: portFree, game: false, busy: false });
  // "stop" while idle clears the message.
  reply = await host.post('stop');
  assert.strictEqual(JSON.parse(reply.body).error, '');
});

test('a body that never completes does not hold the lock', async () => {
  const [h, p] = host.address.split(':');
  const sock = net.connect(Number(p), h);
  await new Promise((r) => sock.on('connect', r));
  let answer = '';
  sock.on('data', (d) => { answer += d; });
  const t0 = Date.now();
  sock.write(`POST ${host.controlPath}start HTTP/1.1\r\nHost: ${host.address}\r\nOrigin: ${host.base}\r\n` +
    'X-Kestrune: 1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"name":');
  await sleep(300);
  // Meanwhile other requests are served at once.
  const during = await host.post('state');
  assert.strictEqual(during.status, 200);
  assert.ok(Date.now() - t0 < 2000);
  // After the body deadline the start is answered as a body that did not decode.
  await new Promise((r) => sock.on('close', r));
  assert.ok(Date.now() - t0 >= 4500, `answered after ${Date.now() - t0} ms`);
  assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/);
  assert.ok(answer.includes(JSON.stringify(badRecord).slice(1, -1)), answer);
});

test('only the first 1024 bytes of a start body count, and a longer one closes the connection', async () => {
  const game = await startGame();
  const lobby = await startLobby();
  await lobby.command('mode silent');  // sessions stay connecting
  try {
    const record = JSON.stringify({ name: 'a', version: '2.98', hidden: false });
    // A valid record padded past 1024 bytes by trailing data is accepted...
    let reply = await host.post('start', record + ' '.repeat(5000));
    assert.strictEqual(JSON.parse(reply.body).busy, true);
    await host.post('stop');
    // ...but a record that does not end within 1024 bytes is not.
    reply = await host.post('start', JSON.stringify({ name: 'a', version: '2.98', x: 'y'.repeat(1100) }));
    assert.strictEqual(JSON.parse(reply.body).error, badRecord);
    assert.strictEqual(reply.headers.connection, 'close');
    // start while connecting changes nothing and reads no body.
    reply = await host.post('start', record);
    assert.strictEqual(JSON.parse(reply.body).busy, true);
    reply = await host.post('start', 'not json at all');
    const s = JSON.parse(reply.body);
    assert.strictEqual(s.busy, true);
    assert.strictEqual(s.error, '');
    assert.strictEqual(s.game, true);
  } finally {
    await host.post('stop');
    await game.stop();
    await lobby.stop();
  }
});

// With every read of the game's port slowed (a test hook) and the requests
// sent 100 ms apart, so that the program admits them in this order while
// the reads overlap them: each reply shows the state right after its own
// action, and the start acts on a read of its own, which sees the game.
test('overlapping actions each answer with the state right after their own action', async () => {
  const lobby = await startLobby();
  const game = await startGame();
  const slow = await startHost({ env: { KESTRUNE_TEST_PORT_READ_DELAY_MS: '400' } });
  try {
    const room = { name: '一起开黑', version: '2.98', hidden: false };
    const actions = ['state', 'start', 'state', 'stop', 'state'];
    const replies = [];
    for (const action of actions) {
      replies.push(slow.post(action, room).then((r) => JSON.parse(r.body)));
      await sleep(100);
    }
    const [first, start, afterStart, stop, last] = await Promise.all(replies);
    assert.deepStrictEqual([first.game, first.busy, first.active], [true, false, null], JSON.stringify(first));
    assert.deepStrictEqual([start.game, start.busy, start.error], [true, true, ''], JSON.stringify(start));
    assert.ok(afterStart.busy || afterStart.active !== null, JSON.stringify(afterStart));
    assert.deepStrictEqual([stop.busy, stop.active, stop.error], [false, null, ''], JSON.stringify(stop));
    assert.deepStrictEqual([last.busy, last.active, last.error], [false, null, ''], JSON.stringify(last));
    assert.strictEqual(last.game, true, JSON.stringify(last));
  } finally {
    slow.child.kill('SIGKILL');
    await game.stop();
    await lobby.stop();
  }
});
