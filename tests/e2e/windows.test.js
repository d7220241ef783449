'use strict';
// What only Windows itself can confirm, each row as Microsoft documents the
// system's side of it. The rows run in the Windows mode (Windows Node) on
// Windows; under Wine each is skipped with what Wine shows instead, found
// by asking Wine itself (ntdll's wine_get_version), never by a setting.
const { test } = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
  startHost, startLobby, startGame, selfCheck, player, until, sleep, udpSockets, fakeBrowserDir, fakeProgram,
  childrenLeft, rootDir, onlyWindows, windowsBuildNumber, windowsMode,
} = require('./helpers');

const room = { name: 'windows', version: '1.0', hidden: false };

async function publish(host) {
  const reply = JSON.parse((await host.post('start', room)).body);
  assert.strictEqual(reply.busy, true);
  return until(async () => (await host.state()).active, 15000);
}

// TLS 1.3 in SChannel: Windows 11 and Windows Server 2022 (build 20348) on
// ("Protocols in TLS/SSL (Schannel SSP)"). After a TLS 1.3 handshake the
// server's NewSessionTicket reaches DecryptMessage, which answers
// SEC_I_RENEGOTIATE and wants the record passed to InitializeSecurityContext
// ("DecryptMessage (Schannel)"); the lobby line counts those.
const tls13Skip = onlyWindows('SChannel offers TLS 1.0 to 1.2 (GnuTLS priority): a lobby that speaks only ' +
  'TLS 1.3 fails the handshake, and no session ticket ever arrives') ||
  (windowsBuildNumber() < 20348 && `Windows build ${windowsBuildNumber()}: SChannel has TLS 1.3 from build 20348 on`);
test('TLS 1.3 with a lobby that speaks only TLS 1.3, and its session tickets after the handshake', {
  skip: tls13Skip,
}, async () => {
  const lobby = await startLobby(undefined, { tlsVersion: 'TLSv1.3' });
  const game = await startGame();
  let host;
  try {
    const r = await selfCheck();
    const { tls, lobby: line } = r.checks;
    assert.strictEqual(r.code, 0, r.out);
    assert.deepStrictEqual([tls.status, tls.facts.protocol, tls.facts.verified], ['ok', 'TLS1.3', 'yes'], r.out);
    assert.strictEqual(line.status, 'ok', r.out);
    assert.ok(Number(line.facts['tls.renegotiate']) >= 1, r.out);
    // A room goes live over the same TLS 1.3.
    host = await startHost();
    await publish(host);
    assert.ok(lobby.lines.some((l) => l.startsWith('create ')), lobby.lines.join('\n'));
  } finally {
    host?.child.kill('SIGKILL');
    await Promise.all([game.stop(), lobby.stop()]);
  }
});

// The credentials disable every protocol below TLS 1.2 (SCH_CREDENTIALS,
// TLS_PARAMETERS.grbitDisabledProtocols), and SChannel then does not offer
// or accept TLS 1.1: the handshake fails inside SChannel, so the tls line
// names no protocol (tls.test.js has the program's own floor, which is all
// that refuses it under Wine).
test('a lobby that speaks only TLS 1.1 is refused inside SChannel\'s handshake', {
  skip: onlyWindows('SChannel ignores the protocols SCH_CREDENTIALS disables (fixme:secur32:get_enabled_protocols) ' +
    'and completes TLS 1.1; the program\'s own floor refuses it after the handshake'),
}, async () => {
  const lobby = await startLobby(undefined, { tlsVersion: 'TLSv1.1' });
  const game = await startGame();
  try {
    const r = await selfCheck();
    const { tls } = r.checks;
    assert.strictEqual(r.code, 1, r.out);
    assert.strictEqual(tls.status, 'fail', r.out);
    assert.ok(!('protocol' in tls.facts), r.out);
    assert.strictEqual(tls.facts.error, 'tls', r.out);
    assert.strictEqual(r.checks.lobby.status, 'skip', r.out);
    assert.ok(!lobby.lines.some((l) => l.startsWith('create ')), lobby.lines.join('\n'));
  } finally {
    await Promise.all([game.stop(), lobby.stop()]);
  }
});

// With SIO_UDP_CONNRESET off, a datagram refused by a closed port (ICMP port
// unreachable) no longer fails the socket's next receive with WSAECONNRESET
// ("Winsock IOCTLs", SIO_UDP_CONNRESET): the player's socket to the game
// lives on while the game reopens its port, and its answers come back
// through it.
test('a player\'s socket is kept across a game that closes its port for a while and opens it again', {
  skip: onlyWindows('SIO_UDP_CONNRESET changes nothing: the refused datagram ends the player\'s socket, ' +
    'and the answers come back through a fresh one'),
}, async () => {
  const lobby = await startLobby();
  const game = await startGame();
  const host = await startHost();
  let p;
  try {
    const active = await publish(host);
    const idle = udpSockets(host.child.pid);
    p = await player(active.address);
    p.send('before');
    const first = await game.waitFor('got ');
    await until(() => p.replies.includes('ack:before'), 5000);
    assert.strictEqual(udpSockets(host.child.pid), idle + 1);

    game.send('close');
    await game.waitFor('closed');
    for (let i = 0; i < 3; i++) {
      p.send(`while-closed ${i}`);
      await sleep(300);
    }
    game.send('open');
    await sleep(300);
    p.send('after');
    const again = await game.waitFor('got ');
    await until(() => p.replies.includes('ack:after'), 5000);
    // The same socket (same source port towards the game), and no other.
    assert.strictEqual(again.split(' ')[1], first.split(' ')[1]);
    assert.strictEqual(udpSockets(host.child.pid), idle + 1);
    assert.strictEqual((await host.state()).active?.address, active.address);
  } finally {
    p?.close();
    host.child.kill('SIGKILL');
    await Promise.all([game.stop(), lobby.stop()]);
  }
});

// Ctrl+Break in the program's console is CTRL_BREAK_EVENT
// (GenerateConsoleCtrlEvent, group 0: every process of the console), which
// the C runtime raises as SIGBREAK; the program ends as on Ctrl+C.
test('Ctrl+Break ends the program with status 0 and nothing printed', {
  skip: onlyWindows('GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT) ends the process that sends it (status 1) ' +
    'and reaches no other process of the console'),
}, async () => {
  const host = await startHost();
  host.interruptBreak();
  const { code, signal } = await host.exited;
  assert.deepStrictEqual([code, signal], [0, null]);
  assert.deepStrictEqual(host.lines, []);
});

// An unhandled exception in a child ends it; Windows Error Reporting may hold
// it for a report or a dialog ("WER settings": DontShowUI), which the
// program, reading reg.exe's answer at start-up, would wait out to its 5 s
// limit. A crashing reg.exe must end at once, leaving nothing running. Wine
// ends such a process at once too (measured under Wine 10), so the row runs
// there as well; only Windows has the error reporting it is about.
test('a reg.exe that crashes ends at once, without a dialog, and start-up goes on', {
  skip: !windowsMode && 'a row of the Windows mode (Windows Node on Windows)',
}, async () => {
  const bin = fakeBrowserDir();
  fakeProgram(bin, 'reg.exe', 'reg-args', undefined, { crash: true });
  const t0 = Date.now();
  const host = await startHost({ pathDirs: [bin] });
  const took = Date.now() - t0;
  try {
    assert.strictEqual(fs.readFileSync(path.join(bin, 'reg-args'), 'utf8'),
      'query\nHKCU\\Software\\Valve\\Steam\n/v\nSteamPath\n');
    assert.ok(took < 3000, `start-up took ${took} ms`);
    assert.deepStrictEqual(childrenLeft(bin), []);
    assert.strictEqual((await host.state()).version, '');
  } finally {
    host.child.kill('SIGKILL');
    fs.rmSync(bin, { recursive: true, force: true });
  }
});

// Edge as Windows installs it ("Microsoft Edge" is part of Windows 10 and 11
// and of Windows Server 2022 and 2025 images, in Program Files (x86)), driven
// by Playwright's CDP client, never a downloaded browser; the page's
// Chinese text in Microsoft YaHei, the font the page names after Segoe UI.
const edgePath = path.join(process.env['ProgramFiles(x86)'] || 'C:\\Program Files (x86)',
  'Microsoft', 'Edge', 'Application', 'msedge.exe');
test('the control page in the system\'s Edge, its Chinese in Microsoft YaHei, with a screenshot', {
  skip: onlyWindows(`no Microsoft Edge where Windows installs it (${edgePath})`),
}, async () => {
  assert.ok(fs.existsSync(edgePath), `no Edge at ${edgePath}`);
  const { chromium } = require('playwright-core');
  const host = await startHost();
  const browser = await chromium.launch({ executablePath: edgePath, headless: true });
  try {
    const page = await browser.newPage({ viewport: { width: 1100, height: 800 } });
    await page.goto(host.url);
    await page.waitForSelector('form');
    const fonts = await page.evaluate(() => {
      // A font is present when text set in it is as wide whatever the fallback.
      const ctx = document.createElement('canvas').getContext('2d');
      const width = (family) => { ctx.font = `32px ${family}`; return ctx.measureText('联机助手 Kestrune 房间').width; };
      return {
        body: getComputedStyle(document.body).fontFamily,
        yahei: width('"Microsoft YaHei", serif') === width('"Microsoft YaHei", monospace'),
        title: document.title,
      };
    });
    assert.match(fonts.body, /"?Microsoft YaHei"?/);
    assert.strictEqual(fonts.yahei, true, JSON.stringify(fonts));
    const out = path.join(rootDir, 'test-results', 'windows');
    fs.mkdirSync(out, { recursive: true });
    const file = path.join(out, `edge-control-page-${os.release()}.png`);
    await page.screenshot({ path: file, fullPage: true });
    assert.ok(fs.statSync(file).size > 10000);
  } finally {
    await browser.close();
    host.child.kill('SIGKILL');
  }
});
