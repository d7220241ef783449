'use strict';
// kestrune-host --self-check against the local lobby: the exit status and the
// key lines of its report for a lobby that works (with the game's port free,
// and taken by a stand-in game), a lobby whose certificate is not trusted, a
// lobby that refuses the upgrade, child programs that never exit, and no
// lobby at all; and the command lines
// that must start the program as always. Assertions read the stable keys of
// the report, never its Chinese text.
const { test } = require('node:test');
const assert = require('node:assert');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  Proc, certs, startLobby, startGame, startHost, windowsProgram, underWine, linuxOnly, nodePeer, schannelTls13, selfCheck, parseCheckLine, rootDir, fakeProgram, wine,
  programPath, childrenLeft,
} = require('./helpers');

// Built like the e2e host, but its lobby's address is not a loopback name, so
// that the proxy settings apply to it (Linux only, as in faults.test.js).
const remoteBinary = process.env.KESTRUNE_HOST_REMOTE_BIN || path.join(rootDir, 'build-e2e-remote', 'kestrune-host');

// Under Wine, from WINEDEBUG=+winsock, the sockets the program made: every wildcard address that the
// program binds belongs to a TCP socket that only connects out (Asio binds
// one before ConnectEx); no UDP socket and no listening socket is bound to
// anything but loopback, so Windows's firewall has nothing to ask about.
function socketsOf(trace) {
  const sockets = []; // one record per socket created, in order
  const current = new Map(); // handle -> its record (handles are reused)
  let pendingType = null;
  for (const line of trace.split('\n')) {
    let m = /trace:winsock:WSASocketW family \d+, type (\d+)/.exec(line);
    if (m) { pendingType = m[1] === '2' ? 'udp' : 'tcp'; continue; }
    m = /trace:winsock:WSASocketW created (0x[0-9a-f]+)/.exec(line);
    if (m) {
      const record = { handle: m[1], kind: pendingType, binds: [], listened: false };
      sockets.push(record);
      current.set(m[1], record);
      continue;
    }
    m = /trace:winsock:listen socket (0x[0-9a-f]+)/.exec(line);
    if (m && current.has(m[1])) { current.get(m[1]).listened = true; continue; }
    m = /trace:winsock:bind socket (0x[0-9a-f]+), addr \{ family \w+, address ([^,]+),/.exec(line);
    if (m && current.has(m[1])) current.get(m[1]).binds.push(m[2]);
  }
  return sockets;
}

// A reg.exe on PATH that never exits and, under Wine, a cmd.exe in the
// system folder that never exits either, with a cmd.exe on PATH that must
// never run. Wine's own cmd.exe is built in, and the shared test prefix
// stays as it is: the stand-in goes into a copy of the prefix, with its own
// wineserver, and Wine loads it as the native program it is.
function hangingChildren() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-hanging-'));
  fakeProgram(dir, 'reg.exe', 'reg-args', undefined, { hang: true });
  const children = {
    dir,
    env: { PATH: `${dir}:/usr/bin:/bin` },
    read: (file) => { try { return fs.readFileSync(path.join(dir, file), 'utf8'); } catch { return null; } },
    cleanup: () => fs.rmSync(dir, { recursive: true, force: true }),
  };
  if (!windowsProgram) return children;
  const prefix = path.join(dir, 'prefix');
  children.prefix = prefix;
  execFileSync('cp', ['-a', '--reflink=auto', wine.prefix, prefix]);
  const env = { WINEPREFIX: prefix, WINEDEBUG: '-all', PATH: process.env.PATH };
  // A server that stays until it is told to go, whose services start here
  // on nothing (see helpers.js), before the stand-in takes cmd.exe's place.
  // (It leaves a process behind: it must not hold a pipe of ours.)
  execFileSync(wine.server, ['-p'], { stdio: 'ignore', env });
  execFileSync(wine.loader, ['cmd.exe', '/c', 'exit'], { stdio: 'ignore', env });
  children.system32 = path.join(prefix, 'drive_c', 'windows', 'system32');
  fs.rmSync(path.join(children.system32, 'cmd.exe'));
  fs.copyFileSync(path.join(wine.fakes, 'cmd.exe'), path.join(children.system32, 'cmd.exe'));
  fs.writeFileSync(path.join(children.system32, 'cmd.sleep'), 'child');
  fakeProgram(dir, 'cmd.exe', 'cmd-args');
  children.env = { WINEPREFIX: prefix, WINEDLLOVERRIDES: 'cmd.exe=n', WINEPATH: programPath(dir) };
  children.cleanup = () => {
    execFileSync(wine.server, ['-k'], { stdio: 'ignore', env });
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return children;
}

// Who holds the game's port, as the game line names it: on Linux from
// /proc; under Wine from the endpoint table, which names the Windows
// stand-in by its pid and exe (Wine 10 lists the wineserver's own sockets,
// as Windows does; Wine 8 lists the kernel's and finds the process that
// holds the socket, which the stand-in does while it waits in a receive).
function assertOwner(r, game) {
  const facts = r.checks.game.facts;
  const owner = [facts['owner.0.pid'], facts['owner.0.exe']];
  const expected = windowsProgram ? programPath(wine.game) : fs.readlinkSync(`/proc/${game.pid}/exe`);
  assert.deepStrictEqual(owner, [String(game.pid), expected], JSON.stringify(facts));
}

const everyCheck = ['system', 'port-rule', 'game', 'bundle', 'network', 'tls', 'lobby', 'keepalive', 'close'];

// The lobby line's pings: every one answered, lowest <= median <= highest,
// each at least the lobby's own delay, within the margin of the machine's
// scheduling (which must hold with one core busy); and a note after the line
// exactly when the highest reaches the figure the note explains.
const rttMarginMs = 250;
// Node's timer in the lobby may fire a little early: libuv counts a timeout
// from the time its loop turn began, which can be before the ping was read.
const peerTimerSlackMs = 2;
const highRoundTripMs = 200;
function assertRoundTrips(r, delayMs) {
  const f = r.checks.lobby.facts;
  assert.deepStrictEqual([f['ping.sent'], f['ping.answered']], ['5', '5'], JSON.stringify(f));
  const [min, median, max] = ['rtt.min.ms', 'rtt.median.ms', 'rtt.max.ms'].map((k) => Number(f[k]));
  assert.ok(min <= median && median <= max, JSON.stringify(f));
  assert.ok(min >= delayMs - peerTimerSlackMs && max <= delayMs + rttMarginMs, JSON.stringify(f));
  const at = r.lines.findIndex((l) => l.startsWith('[ok] ') && l.includes(' lobby:'));
  const note = r.lines[at + 1].startsWith('#') ? r.lines[at + 1] : null;
  if (max >= highRoundTripMs) assert.match(note ?? '', /^# 提示：到大厅的往返时间/, r.out);
  else assert.strictEqual(note, null, r.out);
}

// What a lobby that works shows; TLS 1.3 with the Node lobby's session
// tickets on Linux and through SChannel where it offers 1.3 (Windows from
// build 20348), TLS 1.2 through SChannel under Wine and on older Windows.
function assertLobbyWorks(r) {
  const { tls, lobby, keepalive } = r.checks;
  const tls13 = !windowsProgram || schannelTls13();
  assert.strictEqual(tls.status, 'ok');
  assert.strictEqual(tls.facts.verified, 'yes');
  assert.strictEqual(tls.facts.protocol, tls13 ? 'TLS1.3' : 'TLS1.2');
  assert.strictEqual(tls.facts.backend, windowsProgram ? 'schannel' : 'openssl');
  assert.match(tls.facts['chain.0.subject'], /CN=localhost/);
  assert.match(tls.facts['chain.0.issuer'], /CN=Kestrune test CA/);
  assert.strictEqual(tls.facts['chain.sent'], '1');
  assert.strictEqual(lobby.status, 'ok');
  assert.strictEqual(lobby.facts['ws.status'], '101');
  assert.strictEqual(lobby.facts['close.sent'], '1000');
  assert.strictEqual(lobby.facts['close.peer'], '1000');
  assertRoundTrips(r, 0);
  if (windowsProgram && tls13) {
    // The lobby's TLS 1.3 session tickets come to the program as SEC_I_RENEGOTIATE.
    assert.ok(Number(lobby.facts['tls.renegotiate']) >= 1, `renegotiate: ${lobby.facts['tls.renegotiate']}`);
  } else if (windowsProgram) {
    // TLS 1.2: nothing comes after the handshake.
    assert.strictEqual(lobby.facts['tls.renegotiate'], '0');
  } else {
    assert.ok(Number(lobby.facts['tls.tickets']) >= 1, `tickets: ${lobby.facts['tls.tickets']}`);
  }
  assert.strictEqual(r.checks.network.facts.hop, 'lobby');
  assert.strictEqual(keepalive.facts.enabled, 'yes');
  // Wine may take the options or only the older ioctl; Linux takes the options.
  assert.match(keepalive.facts.via, windowsProgram ? /^(options|ioctl)$/ : /^options$/);
  // The bound on unacknowledged data: Linux's user timeout, Windows's TCP_MAXRT.
  if (windowsProgram) assert.ok(!('user-timeout.ms' in keepalive.facts), JSON.stringify(keepalive.facts));
  else assert.strictEqual(keepalive.facts['user-timeout.ms'], '55000');
  assert.strictEqual('maxrt.s' in keepalive.facts, windowsProgram);
  if (!windowsProgram) {
    assert.strictEqual(keepalive.status, 'ok');
    assert.deepStrictEqual([keepalive.facts['idle.s'], keepalive.facts['interval.s'], keepalive.facts.count], ['30', '5', '5']);
  }
}

const rows = [
  {
    name: 'a lobby that works, the game\'s port free',
    exit: 0,
    winsockTrace: true,
    check: (r) => {
      assertLobbyWorks(r);
      // Wine's trace of the program's sockets, where Linux reads it.
      if (underWine) {
        const sockets = socketsOf(r.err);
        // The trace was read: the loopback stand-in is there.
        assert.ok(sockets.some((s) => s.kind === 'udp' && s.binds.includes('127.0.0.1')), 'no UDP bind in the trace');
        for (const s of sockets) {
          if (s.binds.some((a) => a === '0.0.0.0' || a === '::')) {
            assert.ok(s.kind === 'tcp' && !s.listened, `a wildcard bind that can receive: ${JSON.stringify(s)}`);
          }
        }
      }
      // A loopback lobby is never proxied, whatever the system's setting.
      assert.strictEqual(r.checks.network.facts.proxy, 'none');
      assert.strictEqual(r.checks.network.facts['proxy.source'], 'none');
      assert.strictEqual(r.checks.game.facts.state, 'free');
      assert.strictEqual(r.checks.game.facts.owners, '0');
    },
    lobbySaw: (lines) => {
      assert.ok(lines.includes('host-closed 1000 '), lines.join('\n'));
      assert.ok(!lines.some((l) => l.startsWith('create ')), lines.join('\n'));
    },
  },
  {
    name: 'a lobby that answers each ping 300 ms late: the round trip, and the note that says what it means',
    exit: 0,
    mode: 'mode pongdelay 300',
    check: (r) => {
      assert.strictEqual(r.checks.lobby.status, 'ok');
      assertRoundTrips(r, 300);
    },
  },
  {
    name: 'a lobby that works, the game\'s port taken',
    game: 'any4',
    exit: 0,
    check: (r, game) => {
      assertLobbyWorks(r);
      assert.strictEqual(r.checks.game.facts.state, 'taken');
      // The stand-in game holds 0.0.0.0 alone: the table's one endpoint.
      assert.strictEqual(r.checks.game.facts.owners, '1');
      assert.strictEqual(r.checks.game.facts['owner.0.at'], '0.0.0.0');
      assert.strictEqual(r.checks.game.facts['owner.0.table'], 'v4');
      assertOwner(r, game);
    },
  },
  {
    name: 'the game\'s port taken by one socket for IPv4 and IPv6',
    game: 'dual',
    exit: 0,
    check: (r, game) => {
      assert.strictEqual(r.checks.game.facts.state, 'taken');
      // The table of IPv6 endpoints holds it, with both families behind it.
      assert.strictEqual(r.checks.game.facts.owners, '1', JSON.stringify(r.checks.game.facts));
      assert.strictEqual(r.checks.game.facts['owner.0.at'], '::');
      assert.strictEqual(r.checks.game.facts['owner.0.table'], 'v6');
      assertOwner(r, game);
    },
  },
  {
    name: 'a lobby whose certificate is not trusted',
    certFolder: 'unknown-ca-sent',
    exit: 1,
    check: (r) => {
      assert.strictEqual(r.checks.network.status, 'ok');
      assert.strictEqual(r.checks.tls.status, 'fail');
      assert.strictEqual(r.checks.tls.facts.verified, 'no');
      // SChannel's refusal is ours; OpenSSL's is its own verify error.
      if (windowsProgram) assert.strictEqual(r.checks.tls.facts.error, 'certificate');
      else assert.match(r.checks.tls.facts.error, /^asio\.ssl:\d+$/);
      // Wine's CertNameToStrW quotes this name whatever the flags say.
      assert.match(r.checks.tls.facts['chain.0.issuer'], /CN="?Unknown test CA/);
      assert.strictEqual(r.checks.lobby.status, 'skip');
      assert.strictEqual(r.checks.keepalive.status, 'skip');
    },
    lobbySaw: (lines) => assert.ok(!lines.some((l) => l.startsWith('create ')), lines.join('\n')),
  },
  {
    name: 'a lobby that refuses the upgrade',
    mode: 'mode status 403',
    exit: 1,
    check: (r) => {
      assert.strictEqual(r.checks.tls.status, 'ok');
      assert.strictEqual(r.checks.lobby.status, 'fail');
      assert.strictEqual(r.checks.lobby.facts['ws.status'], '403');
      assert.strictEqual(r.checks.lobby.facts.error, 'refused');
      assert.strictEqual(r.checks.keepalive.status, 'skip');
    },
  },
  {
    name: 'a lobby that works through the proxy that HTTPS_PROXY names, credentials and all',
    proxy: true,
    exit: 0,
    check: (r, game, proxy) => {
      assertLobbyWorks(r);
      // The proxy's address, never its credentials.
      assert.strictEqual(r.checks.network.facts.proxy, `127.0.0.1:${proxy.port}`);
      assert.strictEqual(r.checks.network.facts['proxy.source'], 'env');
      assert.strictEqual(r.checks.network.facts.tcp, `127.0.0.1:${proxy.port}`);
      assert.strictEqual(r.checks.network.facts['proxy.status'], '200');
      assert.ok(!r.out.includes('p@ss') && !r.out.includes('us er'), r.out);
      assert.strictEqual(r.checks.lobby.facts.url, 'wss://[::ffff:127.0.0.1]:24777/api/host');
      assert.ok(proxy.lines.includes('connect [::ffff:127.0.0.1]:24777 ok'), proxy.lines.join('\n'));
    },
  },
  {
    name: 'a proxy that refuses the tunnel',
    proxy: true,
    password: 'wrong',
    exit: 1,
    check: (r, game, proxy) => {
      const net = r.checks.network;
      assert.strictEqual(net.status, 'fail');
      assert.strictEqual(net.facts['proxy.source'], 'env');
      assert.strictEqual(net.facts.tcp, `127.0.0.1:${proxy.port}`);
      assert.strictEqual(net.facts.hop, 'proxy');
      assert.strictEqual(net.facts['proxy.status'], '407');
      assert.strictEqual(net.facts['tunnel.error'], 'proxy-refused');
      for (const name of ['tls', 'lobby', 'keepalive']) {
        assert.strictEqual(r.checks[name].status, 'skip', name);
        assert.strictEqual(r.checks[name].facts.reason, 'no-connection', name);
      }
      assert.ok(proxy.lines.includes('connect [::ffff:127.0.0.1]:24777 refused'), proxy.lines.join('\n'));
    },
  },
  {
    name: 'a reg.exe and a cmd.exe that never exit',
    hangingChildren: true,
    exit: 0,
    check: (r, game, proxy, children) => {
      assertLobbyWorks(r);
      assert.strictEqual(r.checks.bundle.facts.reg, 'timeout');
      assert.strictEqual(children.read('reg-args'), 'query\nHKCU\\Software\\Valve\\Steam\n/v\nSteamPath\n');
      if (windowsProgram) {
        assert.strictEqual(r.checks.system.facts['cp.child'], 'timeout');
        // The system folder's cmd.exe, by its full path, without AutoRun; never one on PATH.
        assert.strictEqual(fs.readFileSync(path.join(children.system32, 'cmd.cmdline'), 'utf8'),
          'C:\\windows\\system32\\cmd.exe /d /c chcp\n');
        assert.strictEqual(children.read('cmd-args'), null);
      } else {
        assert.ok(!('cp.child' in r.checks.system.facts), JSON.stringify(r.checks.system.facts));
      }
      // Each ended within the time limit of a child program (5 s), and
      // nothing of them is left running.
      assert.ok(r.tookMs < 2 * 5000 + 20000, `took ${r.tookMs} ms`);
      assert.deepStrictEqual(childrenLeft(children.dir, children.prefix), []);
    },
  },
  {
    name: 'no lobby at all',
    noLobby: true,
    exit: 1,
    check: (r) => {
      assert.strictEqual(r.checks.network.status, 'fail');
      assert.strictEqual(r.checks.network.facts.proxy, 'none');
      assert.strictEqual(r.checks.network.facts.dns, '127.0.0.1');
      assert.strictEqual(r.checks.network.facts['tcp.tried'], '127.0.0.1:24777');
      assert.strictEqual(r.checks.network.facts['tcp.0.error'], windowsProgram ? 'system:10061' : 'system:111');
      assert.ok(!('tcp.1.error' in r.checks.network.facts), JSON.stringify(r.checks.network.facts));
      assert.strictEqual(r.checks.network.facts.hop, 'none');
      for (const name of ['tls', 'lobby', 'keepalive']) assert.strictEqual(r.checks[name].status, 'skip', name);
    },
  },
];

for (const row of rows) {
  const skip = (row.proxy && windowsProgram && 'no Windows build against a non-loopback lobby name (e2e-remote) yet') ||
    (row.hangingChildren && linuxOnly("the cmd.exe that never exits takes the place of the system folder's own " +
      'in a copy of the Wine prefix, which only a Linux driver can make'));
  test(`--self-check: ${row.name}`, { skip }, async () => {
    const lobby = row.noLobby ? null : await startLobby(row.certFolder ? path.join(certs(), row.certFolder) : undefined);
    const game = row.game ? await startGame(undefined, row.game) : null;
    const proxy = row.proxy ? nodePeer('proxy.js', ['us er', 'p@ss:wörd']) : null;
    const children = row.hangingChildren ? hangingChildren() : null;
    try {
      if (row.mode) await lobby.command(row.mode);
      if (proxy) proxy.port = JSON.parse(await proxy.waitFor('{"port"')).port;
      const t0 = Date.now();
      const r = await selfCheck(proxy ? {
        binary: remoteBinary,
        env: { HTTPS_PROXY: `http://us%20er:${row.password ?? 'p%40ss%3Aw%C3%B6rd'}@127.0.0.1:${proxy.port}` },
      } : { env: { ...(row.winsockTrace && underWine ? { WINEDEBUG: '+winsock' } : {}), ...children?.env } });
      r.tookMs = Date.now() - t0;
      const why = `${r.out}\nstderr: ${r.err.slice(0, 4000)}`;
      assert.strictEqual(r.code, row.exit, why);
      assert.deepStrictEqual(Object.keys(r.checks), everyCheck, why);
      // Every line of the report is a check line or a comment.
      assert.ok(r.lines.every((l) => l.startsWith('#') || parseCheckLine(l)), why);
      // A failed line is followed by a line of advice for people.
      r.lines.forEach((l, i) => {
        if (l.startsWith('[fail]')) assert.match(r.lines[i + 1], /^# \S/, why);
      });
      assert.match(r.lines.at(-1), new RegExp(`exit ${row.exit}$`));
      // Checks that hold whatever the lobby does.
      for (const name of ['system', 'port-rule', 'game', 'bundle', 'close']) {
        assert.strictEqual(r.checks[name].status, 'ok', `${name}: ${why}`);
      }
      assert.match(r.checks.system.facts.program, /^\d+\.\d+\.\d+\+/);
      assert.strictEqual(r.checks.system.facts.os, windowsProgram ? 'Windows' : 'Linux');
      const rule = r.checks['port-rule'].facts;
      assert.strictEqual(rule.rule, windowsProgram ? 'table' : 'bind');
      // Windows's firewall may ask about a wildcard bind: there only the
      // loopback stand-in runs.
      assert.strictEqual(rule['stand-ins'], windowsProgram ? 'loopback' : 'all');
      for (const k of ['v4any', 'v6dual', 'v4loop']) {
        const ran = !windowsProgram || k === 'v4loop';
        assert.deepStrictEqual([rule[`${k}.held`], rule[`${k}.closed`]], ran ? ['taken', 'free'] : [undefined, undefined], k);
      }
      assert.match(r.checks.game.facts['check.ms'], /^\d+\.\d$/);
      assert.strictEqual(r.checks.bundle.facts.where, 'none');
      row.check(r, game, proxy, children);
      if (row.lobbySaw) {
        await lobby.stop();
        row.lobbySaw(lobby.lines);
      }
    } finally {
      await Promise.all([game?.stop(), lobby?.stop(), proxy?.stop()]);
      children?.cleanup();
    }
  });
}

// A check that throws ends the report with the aborted line and status 1,
// after the lines already printed (test builds make the game check throw).
test('--self-check: a check that throws ends the report with the aborted line', async () => {
  const r = await selfCheck({ env: { KESTRUNE_TEST_SELF_CHECK_THROW: 'game' } });
  const why = `${r.out}\nstderr: ${r.err}`;
  assert.strictEqual(r.code, 1, why);
  assert.deepStrictEqual(Object.keys(r.checks), ['system', 'port-rule'], why);
  assert.strictEqual(r.lines.at(-1), '# 自检中断 aborted: test fault in game', why);
});

// Only the one argument --self-check runs the checks: a shortcut or launcher
// that passes anything else starts the program as always.
test('every other command line starts the program as always', async () => {
  for (const args of [['--self-check', 'extra'], ['--selfcheck'], ['-x'], ['--SELF-CHECK']]) {
    const host = await startHost({ args });
    try {
      assert.match(host.url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{36}\/$/, args.join(' '));
      assert.ok(!host.startup.some((l) => l.startsWith('[') || l.startsWith('#')), host.startup.join('\n'));
      assert.strictEqual((await host.post('state')).status, 200, args.join(' '));
    } finally {
      host.child.kill('SIGKILL');
      await host.exited;
    }
  }
});
