'use strict';
// Faults a user can run into: a start that fails at once, a proxy that wants
// credentials, descriptors that must not reach child processes, and request
// headers that other local web apps make large.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const {
  Proc, startHost, startLobby, startGame, request, until, sleep, rootDir, windowsProgram, linuxOnly, nodePeer, keepAliveTimers,
} = require('./helpers');

// Built like the e2e host, but its lobby's address is not a loopback name, so
// that the proxy settings apply to it.
const remoteBinary = process.env.KESTRUNE_HOST_REMOTE_BIN || path.join(rootDir, 'build-e2e-remote', 'kestrune-host');
// The proxy cases need a build whose lobby is not named as loopback; there is no such Windows build yet.
const remoteSkip = windowsProgram && 'no Windows build against a non-loopback lobby name (e2e-remote) yet';
const defaultEndText = '无法连接大厅，请确认网络正常后重试。';
const proxyRefusedText = '代理服务器拒绝了到大厅的连接，请检查代理设置或联系网络管理员。';
const room = { name: '一起开黑', version: '2.98', hidden: false };

async function withProxyHost(proxy, fn) {
  const host = await startHost({ binary: remoteBinary, env: { HTTPS_PROXY: proxy } });
  try {
    await fn(host);
  } finally {
    host.child.kill('SIGKILL');
  }
}

test('a start that fails before it waits is answered, ends idle, and Ctrl+C still works', { skip: remoteSkip }, async () => {
  const game = await startGame();
  try {
    for (const proxy of ['socks5://127.0.0.1:1080', 'https://127.0.0.1:3128', 'http://127.0.0.1:99999']) {
      const host = await startHost({ binary: remoteBinary, env: { HTTPS_PROXY: proxy } });
      try {
        const reply = await host.post('start', room);
        assert.strictEqual(reply.status, 200, proxy);
        assert.strictEqual(JSON.parse(reply.body).busy, true, proxy);
        const s = await until(async () => { const st = await host.state(); return st.busy ? null : st; }, 5000);
        assert.strictEqual(s.error, defaultEndText, proxy);
        assert.strictEqual(s.active, null, proxy);
        host.interrupt();
        const { code, signal } = await host.exited;
        assert.deepStrictEqual({ code, signal }, { code: 0, signal: null }, proxy);
      } finally {
        host.child.kill('SIGKILL');
      }
    }
  } finally {
    await game.stop();
  }
});

test('a proxy that demands credentials: those of HTTPS_PROXY publish, wrong ones end with the proxy\'s refusal', { skip: remoteSkip }, async () => {
  const lobby = await startLobby();
  const game = await startGame();
  const proxy = nodePeer('proxy.js', ['us er', 'p@ss:wörd']);
  try {
    const { port } = JSON.parse(await proxy.waitFor('{"port"'));
    await withProxyHost(`http://us%20er:p%40ss%3Aw%C3%B6rd@127.0.0.1:${port}`, async (host) => {
      await host.post('start', room);
      const s = await until(async () => { const st = await host.state(); return st.active ? st : null; });
      assert.strictEqual(s.active.name, room.name);
      assert.strictEqual(await proxy.waitFor('connect '), 'connect [::ffff:127.0.0.1]:24777 ok');
      // The socket to the proxy carries the tunnel, and is kept alive like the lobby's.
      const timers = keepAliveTimers(port);
      assert.strictEqual(timers.length, 1, JSON.stringify(timers));
      assert.ok(timers[0].seconds !== null && timers[0].seconds <= 30, timers[0].line);
    });
    await withProxyHost(`http://us%20er:wrong@127.0.0.1:${port}`, async (host) => {
      await host.post('start', room);
      const s = await until(async () => { const st = await host.state(); return st.busy ? null : st; });
      // The proxy answered 407: the page says that the proxy refused.
      assert.strictEqual(s.error, proxyRefusedText);
      assert.strictEqual(s.active, null);
      assert.strictEqual(await proxy.waitFor('connect '), 'connect [::ffff:127.0.0.1]:24777 refused');
    });
  } finally {
    await proxy.stop();
    await game.stop();
    await lobby.stop();
  }
});

// A folder with a browser opener and a reg.exe that record the descriptors
// they were given; the opener then lives on, as a browser it started would.
function recordingTools() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-tools-'));
  const tool = (record, then) => `#!/usr/bin/python3
import os
fds = {}
for fd in os.listdir('/proc/self/fd'):
    try:
        fds[fd] = os.readlink('/proc/self/fd/' + fd)
    except OSError:
        pass  # the listing's own descriptor, closed by now
with open('${dir}/${record}', 'w') as f:
    f.write(''.join(f'{fd} -> {target}\\n' for fd, target in fds.items()))
${then}
`;
  fs.writeFileSync(path.join(dir, 'xdg-open'), tool('opener-fds',
    `open('${dir}/opener-pid', 'w').write(str(os.getpid()))\nos.execv('/bin/sleep', ['sleep', '30'])`),
  { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'reg.exe'), tool('reg-fds', 'raise SystemExit(1)'), { mode: 0o755 });
  return dir;
}

// The descriptors above the standard three, from lines "FD -> TARGET".
function extraDescriptors(listing) {
  return listing.split('\n').map((l) => /(\d+) -> (.*)$/.exec(l)).filter((m) => m && Number(m[1]) > 2)
    .map((m) => m[2]);
}

function zombieChildren(pid) {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((d) => {
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const [state, ppid] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      return state === 'Z' && Number(ppid) === pid;
    } catch { return false; }
  });
}

test('no socket of ours reaches a child; the old address is dead once the program ends', {
  skip: linuxOnly('the opener here is a Python script reading /proc') ||
    (windowsProgram && 'the opener here is a Linux script reading /proc; under Wine the sockets live in the wineserver'),
}, async () => {
  const tools = recordingTools();
  const host = await startHost({ pathDirs: [tools] });
  let openerPid;
  try {
    const opener = await until(() => fs.existsSync(path.join(tools, 'opener-pid')) &&
      fs.readFileSync(path.join(tools, 'opener-fds'), 'utf8'));
    openerPid = Number(fs.readFileSync(path.join(tools, 'opener-pid'), 'utf8'));
    assert.deepStrictEqual(extraDescriptors(opener), []);
    // reg.exe's standard output is the pipe that captures it; nothing else is ours.
    const reg = fs.readFileSync(path.join(tools, 'reg-fds'), 'utf8');
    assert.match(reg, /\b1 -> pipe:/);
    assert.deepStrictEqual(extraDescriptors(reg), []);
    assert.deepStrictEqual(zombieChildren(host.child.pid), []);

    assert.strictEqual((await host.post('exit')).status, 200);
    assert.strictEqual((await host.exited).code, 0);
    // The opener still runs, and yet the control address refuses connections.
    process.kill(openerPid, 0);
    const refused = await new Promise((resolve) => {
      const [h, p] = host.address.split(':');
      const s = net.connect(Number(p), h);
      s.on('connect', () => { s.destroy(); resolve(false); });
      s.on('error', (e) => resolve(e.code === 'ECONNREFUSED'));
    });
    assert.strictEqual(refused, true);
  } finally {
    host.child.kill('SIGKILL');
    if (openerPid) try { process.kill(openerPid, 'SIGKILL'); } catch { /* gone */ }
    fs.rmSync(tools, { recursive: true, force: true });
  }
});

test('the browser opener is reaped: no zombie child is left', {
  skip: windowsProgram && 'reaping is the Linux program\'s concern; a Windows child needs no reaping',
}, async () => {
  const host = await startHost();
  try {
    await until(() => fs.existsSync(path.join(host.browserDir, 'opened')));
    await sleep(300);
    assert.deepStrictEqual(zombieChildren(host.child.pid), []);
  } finally {
    host.child.kill('SIGKILL');
  }
});

test('large request headers: a megabyte of cookies is served, beyond the limit 431 with the security headers', async () => {
  const host = await startHost();
  try {
    const headers = { Origin: host.base, 'X-Kestrune': '1' };
    const big = await request(host, {
      method: 'POST', path: host.controlPath + 'state', headers: { ...headers, Cookie: 'a=' + 'x'.repeat(1 << 20) },
    });
    assert.strictEqual(big.status, 200);
    assert.strictEqual(JSON.parse(big.body).busy, false);

    const huge = await request(host, {
      method: 'POST', path: host.controlPath + 'state', headers: { ...headers, Cookie: 'a=' + 'x'.repeat(3 << 20) },
    });
    assert.strictEqual(huge.status, 431);
    assert.strictEqual(huge.headers['x-frame-options'], 'DENY');
    assert.strictEqual(huge.headers['cache-control'], 'no-store');
    assert.strictEqual(huge.headers['referrer-policy'], 'no-referrer');
    assert.match(huge.headers['content-security-policy'], /frame-ancestors 'none'/);
    assert.strictEqual(huge.headers.connection, 'close');
    // The server goes on serving.
    assert.strictEqual((await host.post('state')).status, 200);
  } finally {
    host.child.kill('SIGKILL');
  }
});
