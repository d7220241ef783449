'use strict';
// The program's TLS client against lobbies whose certificates it must refuse,
// and the one it must accept. A refusal ends the start with the default
// connect text, and the lobby never sees the room.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const {
  startHost, startLobby, startGame, certs, lobbyPort, until, sleep, windowsProgram, windowsMode, wineVersion, programPath, selfCheck,
} = require('./helpers');
const { FaultLobby } = require('../peers/fault_lobby');

const connectFailed = '无法连接大厅，请确认网络正常后重试。';

// Whose trust: the Linux program takes OpenSSL's SSL_CERT_FILE; the Windows
// program trusts the system's roots and, beside them, KESTRUNE_CA_FILE's, and
// never SSL_CERT_FILE, which other software sets machine-wide.
const caFile = path.join(certs(), 'ca.pem');
const onlySslCertFile = { KESTRUNE_CA_FILE: '', SSL_CERT_FILE: programPath(caFile) };
for (const [name, folder, accepted, env] of [
  ['the test CA\'s certificate for 127.0.0.1', '', true],
  ['a certificate for another name', 'wrong-name', false],
  ['a certificate from an unknown CA that the server sends', 'unknown-ca-sent', false],
  ['a certificate from an unknown CA that the server does not send', 'unknown-ca-unsent', false],
  ['an expired certificate', 'expired', false],
  [`the test CA's certificate when only SSL_CERT_FILE names the CA`, '', !windowsProgram, onlySslCertFile],
]) {
  test(`${accepted ? 'accepts' : 'refuses'} ${name}`, async () => {
    const lobby = await startLobby(path.join(certs(), folder));
    const game = await startGame();
    let host;
    try {
      host = await startHost({ env });
      await host.post('start', { name: 'tls', version: '1.0', hidden: false });
      const s = await until(async () => { const x = await host.state(); return !x.busy && x; }, 15000);
      if (accepted) {
        assert.strictEqual(s.error, '');
        assert.strictEqual(s.active.name, 'tls');
        assert.strictEqual(await lobby.waitFor('create '), 'create {"name":"tls","version":"1.0","hidden":false}');
      } else {
        assert.strictEqual(s.error, connectFailed);
        assert.strictEqual(s.active, null);
        assert.ok(!lobby.lines.some((l) => l.startsWith('create ')), lobby.lines.join('\n'));
      }
    } finally {
      host?.child.kill('SIGKILL');
      await Promise.all([game.stop(), lobby.stop()]);
    }
  });
}

// A lobby that speaks only TLS 1.1, with the test CA's certificate: the
// floor is TLS 1.2, whatever the system's TLS would settle for, so the room
// never goes out and the start ends with the connect text. OpenSSL refuses
// in the handshake (its minimum is set); SChannel under Wine completes it,
// as neither Wine heeds the protocols that the credentials allow, and the
// program refuses after it: the self-check's tls line names TLS 1.1.
test('refuses a lobby that speaks only TLS 1.1', {
  skip: windowsMode && !wineVersion() &&
    "Windows: SChannel refuses TLS 1.1 in the handshake itself (windows.test.js), before the program's own floor",
}, async () => {
  const lobby = await startLobby(undefined, { tlsVersion: 'TLSv1.1' });
  const game = await startGame();
  let host;
  try {
    host = await startHost();
    await host.post('start', { name: 'tls', version: '1.0', hidden: false });
    const s = await until(async () => { const x = await host.state(); return !x.busy && x; }, 15000);
    assert.strictEqual(s.error, connectFailed);
    assert.strictEqual(s.active, null);
    assert.ok(!lobby.lines.some((l) => l.startsWith('create ')), lobby.lines.join('\n'));

    const r = await selfCheck();
    const tls = r.checks.tls;
    assert.strictEqual(r.code, 1, r.out);
    assert.strictEqual(tls.status, 'fail', r.out);
    assert.strictEqual(r.checks.lobby.status, 'skip', r.out);
    if (windowsProgram) {
      assert.strictEqual(tls.facts.protocol, 'TLS1.1', r.out);
      assert.strictEqual(tls.facts.error, 'tls', r.out);
    } else {
      assert.ok(!('protocol' in tls.facts), r.out);
      assert.match(tls.facts.error, /^asio\.ssl:\d+$/, r.out);
    }
    assert.ok(!lobby.lines.some((l) => l.startsWith('create ') || l.startsWith('host-closed')), lobby.lines.join('\n'));
  } finally {
    host?.child.kill('SIGKILL');
    await Promise.all([game.stop(), lobby.stop()]);
  }
});

// The certificate check runs off the loop: on Windows CertGetCertificateChain
// may fetch an intermediate or a root over the network for many seconds. The
// test build's check (KESTRUNE_TEST_CHAIN_DELAY_MS, built in only with
// KESTRUNE_TEST_HOOKS) first sleeps as long as a row says, as on a slow
// network; all along, the page answers every poll at once. A stop ends the
// start at once and the connect deadline at 12 s, each closing the lobby
// connection then and there; a check that ends in time publishes the room.
// Under Wine only: the Linux program checks the chain inside OpenSSL's
// handshake, where nothing waits on the network.
const chainCheckSkip = !windowsProgram && 'the Linux program has no certificate check of its own to hold up';
const slowestPollMs = 1500;  // a loop held by the check would stall a poll for as long as the check
for (const row of [
  { name: 'a stop ends the start at once', checkMs: 20000, stopAfterMs: 2000, endsAfterMs: [2000, 3500], error: '' },
  { name: 'the connect deadline ends the start at 12 s', checkMs: 20000, endsAfterMs: [11500, 14000], error: connectFailed },
  { name: 'a check that ends in time publishes the room', checkMs: 2000, live: true },
]) {
  test(`a certificate check that takes ${row.checkMs / 1000} s: ${row.name}`, { skip: chainCheckSkip }, async () => {
    const lobby = new FaultLobby(certs(), lobbyPort);
    await lobby.start();
    const game = await startGame();
    let host;
    const polls = { slowest: 0, replies: 0, failures: [], running: false, done: Promise.resolve() };
    try {
      host = await startHost({ env: { KESTRUNE_TEST_CHAIN_DELAY_MS: String(row.checkMs) } });
      polls.running = true;
      polls.done = (async () => {
        while (polls.running) {
          const t0 = Date.now();
          try {
            if ((await host.post('state')).status !== 200) polls.failures.push('status');
            polls.replies++;
          } catch (e) {
            polls.failures.push(e.message);
          }
          polls.slowest = Math.max(polls.slowest, Date.now() - t0);
          await sleep(100);
        }
      })();
      const started = Date.now();
      assert.strictEqual(JSON.parse((await host.post('start', { name: 'chain', version: '1.0', hidden: true })).body).busy, true);
      await until(() => lobby.conns.length === 1, 5000);
      const conn = lobby.conns[0];
      if (row.live) {
        const s = await until(async () => { const x = await host.state(); return !x.busy && x; }, 10000, 100);
        assert.strictEqual(s.error, '');
        assert.strictEqual(s.active.name, 'chain');
        assert.ok(!conn.hostClosed);
      } else {
        if (row.stopAfterMs) {
          await sleep(row.stopAfterMs - (Date.now() - started));
          const t0 = Date.now();
          const stopped = JSON.parse((await host.post('stop')).body);
          assert.deepStrictEqual([stopped.busy, stopped.active, stopped.error], [false, null, '']);
          assert.ok(Date.now() - t0 < slowestPollMs, `stop answered after ${Date.now() - t0} ms`);
        }
        await until(() => conn.hostClosed, 20000, 20);
        const closedAfter = Date.now() - started;
        const s = await host.state();
        assert.deepStrictEqual([s.busy, s.active, s.error], [false, null, row.error]);
        assert.ok(closedAfter >= row.endsAfterMs[0] && closedAfter <= row.endsAfterMs[1],
          `the lobby connection closed after ${closedAfter} ms`);
        assert.ok(conn.create === null, 'the room was never announced');
      }
      polls.running = false;
      await polls.done;
      assert.deepStrictEqual(polls.failures, []);
      assert.ok(polls.replies > 0);
      assert.ok(polls.slowest < slowestPollMs, `slowest state reply ${polls.slowest} ms`);
    } finally {
      polls.running = false;
      await polls.done;
      host?.child.kill('SIGKILL');
      await Promise.all([game.stop(), lobby.stop()]);
    }
  });
}
