'use strict';
// A path to the lobby that goes dead without a word (no FIN, no RST: a
// laptop that sleeps, a NAT that drops its mapping) ends the room as a lost
// connection does: on a direct path and behind a local proxy, which answers
// TCP keepalive for a lobby that is long gone. Only the lobby answers the
// host's ping.
//
// The dead path needs a firewall rule that hits nothing else on the machine:
// the file runs itself once more inside a network namespace of its own
// (unshare -n, as root), with the lobby, the proxy, the game and the host in
// it.
const { test } = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const {
  Proc, startHost, startGame, startLobby, player, until, udpSockets, keepAliveTimers, lobbyPort, windowsProgram, linuxOnly, nodePeer, rootDir,
} = require('./helpers');

const liveEnd = '与大厅的连接已断开或已达 6 小时时限，请重新发布。';
// 20 s of silence, then 25 s more; the host's own pings go out every 5 s
// all the while, and none is answered.
const livenessBoundMs = 45000;
const slackMs = 10000;
// Built like the e2e host, but its lobby's address is not a loopback name,
// so that HTTPS_PROXY applies to it.
const remoteBinary = process.env.KESTRUNE_HOST_REMOTE_BIN || path.join(rootDir, 'build-e2e-remote', 'kestrune-host');
const inNamespace = process.env.KESTRUNE_E2E_NETNS === '1';

async function publish(host) {
  const reply = JSON.parse((await host.post('start', { name: '一起开黑', version: '2.98', hidden: false })).body);
  assert.strictEqual(reply.busy, true);
  return until(async () => (await host.state()).active);
}

if (!inNamespace) {
  test('the lobby connection is kept alive: idle 30 s, then probes', {
    skip: linuxOnly("the socket's keepalive timer as Linux's ss lists it (the self-check's keepalive line reports it there)"),
  }, async () => {
    const lobby = await startLobby();
    const game = await startGame();
    const host = await startHost();
    try {
      await publish(host);
      const timers = keepAliveTimers(lobbyPort);
      assert.strictEqual(timers.length, 1, JSON.stringify(timers));
      assert.ok(timers[0].seconds !== null && timers[0].seconds <= 30, timers[0].line);
    } finally {
      host.child.kill('SIGKILL');
      await Promise.all([game.stop(), lobby.stop()]);
    }
  });

  test('a dead path to the lobby ends the room (in a network namespace)', async (t) => {
    if (windowsProgram) {
      t.skip(linuxOnly('a network namespace with nftables and ss, which only Linux has') ||
        "a Windows program's sockets live in the wineserver, outside any namespace this test makes");
      return;
    }
    const probe = spawnSync('unshare', ['--net', 'sh', '-c', 'ip link set lo up && nft list tables'], { encoding: 'utf8' });
    if (probe.status !== 0) {
      t.skip(`cannot make a network namespace with nftables here (unshare -n needs root): ${probe.stderr.trim()}`);
      return;
    }
    // Run directly, not under this runner (which would refuse a nested run).
    const env = { ...process.env, KESTRUNE_E2E_NETNS: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', ['--net', 'sh', '-c', 'ip link set lo up && exec "$0" "$1"',
      process.execPath, __filename], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (d) => { output += d; });
    child.stderr.on('data', (d) => { output += d; });
    const code = await new Promise((r) => child.on('close', r));
    assert.strictEqual(code, 0, output);
    assert.match(output, /^# pass 2$/m, output);
    for (const line of output.split('\n').filter((l) => l.includes('after the path died'))) t.diagnostic(line.trim());
  });
} else {
  // The rule drops every packet from the lobby's port: on the direct path
  // that is the host's own connection; through the proxy it is only the
  // proxy's leg, while the host's leg to the proxy stays up.
  const paths = [
    { name: 'direct', binary: undefined },
    { name: 'through a local proxy', binary: remoteBinary },
  ];
  for (const row of paths) {
    test(`inside the namespace, ${row.name}: the lobby's packets dropped, the room ends within the bound`, async (t) => {
      const lobby = await startLobby();
      const game = await startGame();
      const proxy = row.binary && nodePeer('proxy.js', ['u', 'p']);
      const env = {};
      if (proxy) env.HTTPS_PROXY = `http://u:p@127.0.0.1:${JSON.parse(await proxy.waitFor('{"port"')).port}`;
      const host = await startHost({ binary: row.binary, env });
      const nft = (...args) => execFileSync('nft', args, { encoding: 'utf8' });
      try {
        const room = await publish(host);
        if (proxy) assert.match(await proxy.waitFor('connect '), / ok$/);
        const baseline = udpSockets(host.child.pid);
        const p = await player(room.address);
        p.send('hello');
        await until(() => p.replies.length === 1, 5000);
        assert.strictEqual(udpSockets(host.child.pid), baseline + 1);
        p.close();

        // Everything the lobby's port sends is lost from here on; nothing is refused.
        nft('add', 'table', 'inet', 'deadpath');
        nft('add', 'chain', 'inet', 'deadpath', 'input', '{ type filter hook input priority 0 ; }');
        nft('add', 'rule', 'inet', 'deadpath', 'input', 'tcp', 'sport', String(lobbyPort), 'drop');
        const t0 = Date.now();
        const s = await until(async () => { const x = await host.state(); return x.active === null && x; },
          livenessBoundMs + slackMs, 500);
        const tookMs = Date.now() - t0;
        assert.ok(tookMs <= livenessBoundMs + slackMs, `${row.name}: the room ended ${tookMs} ms after the path died`);
        t.diagnostic(`${row.name}: the room ended ${tookMs} ms after the path died`);
        assert.deepStrictEqual([s.error, s.busy], [liveEnd, false]);
        await until(() => udpSockets(host.child.pid) === baseline, 2000);

        // The path is back: a new publish works at once.
        nft('delete', 'table', 'inet', 'deadpath');
        await publish(host);
      } finally {
        host.child.kill('SIGKILL');
        await Promise.all([game.stop(), lobby.stop(), proxy && proxy.stop()]);
      }
    });
  }
}
