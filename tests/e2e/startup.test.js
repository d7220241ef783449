'use strict';
// Start-up, the console, the browser start and the ways the program ends.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const {
  startHost, hostBinary, fakeBrowserDir, fakeProgram, childrenLeft, until, sleep, request, windowsProgram, linuxOnly, browserProgram,
  browserArguments, programPath,
} = require('./helpers');

test('start-up message, control address and browser start', async () => {
  const a = await startHost();
  const b = await startHost();
  try {
    assert.deepStrictEqual(a.startup.slice(0, 2), [
      'Kestrune 联机助手 · 请保持此窗口开启，按 Ctrl+C 退出。',
      '浏览器未打开时，请在本机访问以下地址（请勿分享此管理链接）：',
    ]);
    assert.match(a.controlPath, /^\/[0-9a-f]{36}\/$/);
    assert.strictEqual(a.controlPath.length, 38);
    assert.notStrictEqual(a.controlPath, b.controlPath);
    assert.strictEqual(a.url, a.base + a.controlPath);
    // The browser was started with exactly the control address.
    const opened = await until(() => {
      try { return fs.readFileSync(path.join(a.browserDir, 'opened'), 'utf8'); } catch { return ''; }
    });
    assert.strictEqual(opened, browserArguments(a.url));
    // Nothing else on the console.
    await sleep(200);
    assert.deepStrictEqual(a.lines, []);
    assert.strictEqual(a.stderr, '');
  } finally {
    a.child.kill('SIGKILL');
    b.child.kill('SIGKILL');
  }
});

test(`no browser on PATH, and a ${browserProgram} in the working folder is never run`, async () => {
  const cwd = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-cwd-'));
  fakeProgram(cwd, browserProgram, 'ran');
  const host = await startHost({ cwd, pathDirs: ['.', cwd === '' ? '/nonexistent' : '/nonexistent'] });
  try {
    const page = await request(host, { path: host.controlPath });
    assert.strictEqual(page.status, 200);
    await sleep(300);
    assert.strictEqual(fs.existsSync(path.join(cwd, 'ran')), false);
  } finally {
    host.child.kill('SIGKILL');
  }
});

test('"exit" answers first, then the process ends with status 0', async () => {
  const host = await startHost();
  const t0 = Date.now();
  const reply = await host.post('exit');
  assert.strictEqual(reply.status, 200);
  assert.strictEqual(JSON.parse(reply.body).active, null);
  // Still serving during the 300 ms delay.
  assert.strictEqual((await host.post('state')).status, 200);
  const { code } = await host.exited;
  const took = Date.now() - t0;
  assert.strictEqual(code, 0);
  assert.ok(took >= 250 && took < 3000, `exit took ${took} ms`);
  assert.deepStrictEqual(host.lines, []);
});

test('Ctrl+C ends the process with status 0 and nothing printed', async () => {
  const host = await startHost();
  host.interrupt();
  const { code, signal } = await host.exited;
  assert.strictEqual(signal, null);
  assert.strictEqual(code, 0);
  assert.deepStrictEqual(host.lines, []);
});

test('a listener that cannot be opened prints one line and exits 0', {
  skip: linuxOnly('a network namespace, which only Linux has') ||
    (windowsProgram && 'the sockets of a program under Wine live in the wineserver, outside any network namespace'),
}, (t) => {
  // In a network namespace of its own, with 127.0.0.1 taken off the loopback
  // interface, binding it fails.
  const browser = fakeBrowserDir();
  const r = spawnSync('unshare', ['--net', 'sh', '-c',
    'ip link set lo up && ip addr del 127.0.0.1/8 dev lo && exec "$0"', hostBinary], {
    env: { PATH: `${browser}:/usr/sbin:/usr/bin:/bin` }, encoding: 'utf8', timeout: 10000,
  });
  if (r.status !== 0 && r.stdout === '') {
    t.skip(`no private network namespace here: ${r.stderr.trim()}`);
    return;
  }
  assert.strictEqual(r.status, 0);
  assert.strictEqual(r.stdout, 'listen tcp4 127.0.0.1:0: Cannot assign requested address\n');
  assert.strictEqual(fs.existsSync(path.join(browser, 'opened')), false);
});

test('a mod next to the executable gives the version in the state', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-install-'));
  const copy = path.join(dir, path.basename(hostBinary));
  fs.copyFileSync(hostBinary, copy);
  fs.chmodSync(copy, 0o755);
  fs.mkdirSync(path.join(dir, 'mods', 'kestrune_lan'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'mods', 'kestrune_lan', 'main.gd'),
    'extends Node\n\nconst BUNDLE_VERSION := "2.98b"\nconst BUNDLE_VERSION := "0.1"\n');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-home-'));
  const host = await startHost({ binary: copy, env: { HOME: home } });
  try {
    assert.strictEqual((await host.state()).version, '2.98b');
  } finally {
    host.child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a Steam folder that reg.exe names, with Chinese characters in its path, gives the version', async () => {
  const steam = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-游戏-'));
  const game = path.join(steam, 'steamapps', 'common', 'Kestrune Demo', 'mods', 'kestrune_lan');
  fs.mkdirSync(game, { recursive: true });
  fs.writeFileSync(path.join(game, 'main.gd'), 'const BUNDLE_VERSION = "3.1 测试"\n');
  const bin = fakeBrowserDir();
  fakeProgram(bin, 'reg.exe', 'reg-args',
    `\r\r\nHKEY_CURRENT_USER\\Software\\Valve\\Steam\r\r\n    SteamPath    REG_SZ    ${programPath(steam)}\r\r\n\r\r\n`);
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-home-'));
  const host = await startHost({ pathDirs: [bin], env: { HOME: home } });
  try {
    assert.strictEqual((await host.state()).version, '3.1 测试');
    assert.strictEqual(fs.readFileSync(path.join(bin, 'reg-args'), 'utf8'),
      'query\nHKCU\\Software\\Valve\\Steam\n/v\nSteamPath\n');
    // Nothing of reg.exe reached the console.
    await sleep(200);
    assert.deepStrictEqual(host.lines, []);
  } finally {
    host.child.kill('SIGKILL');
    fs.rmSync(steam, { recursive: true, force: true });
  }
});

test('a reg.exe that never exits holds start-up no longer than the time limit of a child program', async () => {
  const bin = fakeBrowserDir();
  fakeProgram(bin, 'reg.exe', 'reg-args', undefined, { hang: true });
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-home-'));
  const t0 = Date.now();
  // startHost wants the first line within 10 s.
  const host = await startHost({ pathDirs: [bin], env: { HOME: home } });
  const took = Date.now() - t0;
  try {
    assert.strictEqual(fs.readFileSync(path.join(bin, 'reg-args'), 'utf8'),
      'query\nHKCU\\Software\\Valve\\Steam\n/v\nSteamPath\n');
    // It was waited for up to the limit (5 s), then ended and skipped.
    assert.ok(took >= 5000, `start-up took ${took} ms`);
    assert.deepStrictEqual(childrenLeft(bin), []);
    assert.strictEqual((await host.state()).version, '');
  } finally {
    host.child.kill('SIGKILL');
    fs.rmSync(bin, { recursive: true, force: true });
  }
});
