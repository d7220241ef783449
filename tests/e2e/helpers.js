'use strict';
// Helpers for the black-box tests: the real kestrune-host (built against the
// local lobby URL), lobby.js, game.js, and plain HTTP requests whose every
// header the test controls.
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const dgram = require('node:dgram');
const readline = require('node:readline');
const { makeCerts } = require('../peers/make_certs');

const testsDir = path.resolve(__dirname, '..');
const rootDir = path.resolve(testsDir, '..');

// Three ways to run, by who runs this file:
// - Linux Node, by default: the Linux program as it is.
// - Linux Node with KESTRUNE_E2E_RUNNER=wine: the Windows program (from the
//   windows-test build) under Wine, driven from Linux, with the fake
//   rundll32.exe and reg.exe and the stand-in game (game.exe) built beside
//   it. Which Wine: KESTRUNE_WINE names its loader (the machine's Wine 8 by
//   default; tools/wine10-chroot.sh sets Wine 10's), and the wineserver
//   beside it serves WINEPREFIX.
// - Windows Node (the Windows mode): the same Windows program and its
//   stand-ins, with this runner, the lobby, the players and the proxy all
//   Windows processes, as on a player's PC: on Windows itself, or under Wine
//   with every program in the one prefix. Ctrl+C is a console event
//   (winprobe.exe); rows that need what only Linux has (/proc, ss,
//   namespaces, nftables, the Python peers) skip with the reason.
const windowsMode = process.platform === 'win32';
const underWine = !windowsMode && process.env.KESTRUNE_E2E_RUNNER === 'wine';
const windowsProgram = windowsMode || underWine;  // the program under test is kestrune-host.exe
// A row's skip reason in the Windows mode, for a row that needs Linux.
const linuxOnly = (reason) => windowsMode && `Windows mode: ${reason}`;
const windowsBuild = path.join(rootDir, 'build-windows-test');
const hostBinary = process.env.KESTRUNE_HOST_BIN ||
  (windowsProgram ? path.join(windowsBuild, 'kestrune-host.exe') : path.join(rootDir, 'build-e2e', 'kestrune-host'));
const wineLoader = process.env.KESTRUNE_WINE || '/usr/lib/wine/wine64';
const wine = {
  loader: wineLoader,  // the loader itself, so that signals reach the program's own process
  server: path.join(path.dirname(wineLoader), 'wineserver'),
  prefix: process.env.WINEPREFIX || path.join(windowsBuild, 'wineprefix'),
  fakes: path.join(windowsBuild, 'e2e-fakes'),
  game: path.join(windowsBuild, 'e2e-peers', 'game.exe'),
  probe: path.join(windowsBuild, 'e2e-peers', 'winprobe.exe'),
};
// One of winprobe.exe's answers (fakes/win_probe.cpp), in the Windows mode.
function probe(...args) {
  const r = spawnSync(wine.probe, args, { encoding: 'utf8', windowsHide: true, timeout: 20000 });
  return { status: r.status, out: r.stdout || '', err: (r.stderr || '') + (r.error ? String(r.error) : '') };
}
// Wine's version when the Windows mode runs under Wine, asked of Wine itself
// (ntdll's wine_get_version); null on Windows and on Linux.
let wineVersionSeen;
function wineVersion() {
  if (wineVersionSeen === undefined) {
    wineVersionSeen = null;
    if (windowsMode) {
      const r = probe('wine');
      if (r.status === 0) wineVersionSeen = r.out.trim();
    }
  }
  return wineVersionSeen;
}
// What a Windows process needs from its parent's environment: the system's
// folders (Winsock needs SystemRoot), the user's, and the locale by which
// Wine maps Unix file names.
function windowsEnv(extra) {
  const keep = ['SystemRoot', 'SystemDrive', 'windir', 'TEMP', 'TMP', 'USERPROFILE', 'APPDATA', 'LOCALAPPDATA',
    'ComSpec', 'PATHEXT', 'LANG', 'LC_ALL'];
  const env = {};
  for (const k of keep) if (process.env[k] !== undefined) env[k] = process.env[k];
  return { ...env, ...extra };
}
// The skip of a row that only Windows itself can confirm: it runs in the
// Windows mode on Windows; under Wine it says what Wine shows instead, as
// Wine itself tells that it is Wine.
function onlyWindows(wineShows) {
  if (!windowsMode) return 'a row of the Windows mode (Windows Node on Windows)';
  const version = wineVersion();
  return version ? `Wine: ${wineShows} (wine ${version})` : false;
}
// The system's build number (10.0.BUILD), as Windows reports it to Node.
const windowsBuildNumber = () => Number(os.release().split('.')[2]);
// Whether SChannel offers TLS 1.3 to the program: Windows from build 20348
// (Server 2022, Windows 11) does; neither Wine does.
const schannelTls13 = () => windowsMode && !wineVersion() && windowsBuildNumber() >= 20348;
const systemFolders = () => [path.join(process.env.SystemRoot || 'C:\\Windows', 'System32'),
  process.env.SystemRoot || 'C:\\Windows'];
// The first Windows program of a wineserver starts Wine's own services, which
// keep the standard handles they were started with: start them here, on
// nothing, so that they hold no pipe of a test's program open.
if (underWine) {
  execFileSync(wine.loader, ['cmd.exe', '/c', 'exit'], {
    stdio: 'ignore', env: { WINEPREFIX: wine.prefix, WINEDEBUG: '-all', PATH: process.env.PATH },
  });
}

// A path as the program sees it: under Wine, Z: is the Unix root; relative paths stay as they are.
const programPath = (p) => (underWine && p.startsWith('/') ? 'Z:' + p.replace(/\//g, '\\') : p);
const browserProgram = windowsProgram ? 'rundll32.exe' : 'xdg-open';
const lobbyPort = 24777;  // the e2e build's KESTRUNE_LOBBY_URL names it
const gamePort = 24650;

let certDir;
function certs() {
  if (!certDir) {
    // Windows has no user ids; its temporary folder is the user's own.
    certDir = path.join(os.tmpdir(), `kestrune-e2e-tls-certs-${windowsMode ? 'win' : process.getuid()}`);
    makeCerts(certDir);
  }
  return certDir;
}

// A child process whose standard output is read line by line.
class Proc {
  constructor(cmd, args, options = {}) {
    this.child = spawn(cmd, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w(line));
    });
    this.stderr = '';
    this.child.stderr.on('data', (d) => { this.stderr += d; });
  }
  // Resolves with the first line (already seen or yet to come) that starts with prefix.
  waitFor(prefix, timeoutMs = 10000) {
    const seen = this.lines.findIndex((l) => l.startsWith(prefix));
    if (seen >= 0) return Promise.resolve(this.lines.splice(seen, 1)[0]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out waiting for "${prefix}"`)), timeoutMs);
      this.waiters.push((line) => {
        if (!line.startsWith(prefix)) return false;
        clearTimeout(timer);
        this.lines.splice(this.lines.indexOf(line), 1);
        resolve(line);
        return true;
      });
    });
  }
  send(line) { this.child.stdin.write(line + '\n'); }
  // Ctrl+C: SIGINT, or in the Windows mode the console event, as a key press
  // in the program's console window makes it.
  interrupt() { consoleEvent(this.child, 'ctrl-c', 'SIGINT'); }
  // Ctrl+Break: the Windows mode only.
  interruptBreak() { consoleEvent(this.child, 'ctrl-break'); }
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const t = setTimeout(() => this.child.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(t);
    }
  }
}

function consoleEvent(child, event, signal) {
  if (!windowsMode) {
    if (!signal) throw new Error(`no ${event} outside the Windows mode`);
    child.kill(signal);
    return;
  }
  const r = probe(event, String(child.pid));
  if (r.status !== 0) throw new Error(`winprobe ${event} ${child.pid}: status ${r.status} ${r.err}`);
}

// A Node peer (tests/peers) as a process of its own, by the Node that runs
// these tests.
const nodePeer = (script, args = [], options = {}) =>
  new Proc(process.execPath, [path.join(testsDir, 'peers', script), ...args], options);

// A Windows program started directly; with every standard handle a pipe, it
// gets a console of its own (no window), as a program started from
// Explorer has one: console events then reach it and nobody else.
const windowsProc = (program, args, { env = {}, ...options } = {}) =>
  new Proc(program, args, { windowsHide: true, ...options, env: windowsEnv(env) });

// The lobby with the test CA's certificate, or with the key and certificate
// in certDir; tlsVersion: the one TLS version it speaks (lobby.js).
async function startLobby(certDir = certs(), { tlsVersion } = {}) {
  const lobby = nodePeer('lobby.js', [certDir, String(lobbyPort), ...(tlsVersion ? [tlsVersion] : [])]);
  await lobby.waitFor('{"port"');
  lobby.command = async (line) => { lobby.send(line); await lobby.waitFor('ok '); };
  return lobby;
}

// bind: how the stand-in holds the port (game.js lists the ways); quiet: no
// line per datagram. For the Windows program the stand-in is a Windows program, as the
// game is: Wine 10, like Windows, lists only Windows programs' sockets in
// its endpoint table. game.pid is its process id as the system it runs on
// counts them.
async function startGame(port = gamePort, bind = 'loopback', { quiet = false } = {}) {
  const args = [String(port), bind, ...(quiet ? ['quiet'] : [])];
  const stay = process.env.KESTRUNE_PEER_STAY ? { KESTRUNE_PEER_STAY: '1' } : {};
  const game = windowsMode ? windowsProc(wine.game, args, { env: stay }) : underWine
    ? new Proc(wine.loader, [wine.game, ...args], {
      env: {
        WINEPREFIX: wine.prefix, WINEDEBUG: '-all', PATH: '/nonexistent', ...stay,
      },
    })
    : nodePeer('game.js', args);
  const ready = await game.waitFor('ready');
  game.pid = Number(ready.split(' ')[2]);
  return game;
}

// Puts a fake program in dir that appends its arguments, one per line, to
// dir/<file>, and writes output (if any) to its standard output: a shell
// script on Linux, a copy of the fake built for Windows under Wine. With
// hang, it then never exits (on Linux it also starts a child that holds its
// output, and lists both ids in dir/<file>.pids for childrenLeft); with
// crash (the Windows fake only), it crashes once it has written them.
function fakeProgram(dir, name, file, output, { hang = false, crash = false } = {}) {
  if (windowsProgram) {
    const base = name.replace(/\.exe$/, '');
    fs.copyFileSync(path.join(wine.fakes, base + '.exe'), path.join(dir, name));
    if (output !== undefined) fs.writeFileSync(path.join(dir, base + '.out'), output);
    if (hang) fs.writeFileSync(path.join(dir, base + '.sleep'), 'child');
    if (crash) fs.writeFileSync(path.join(dir, base + '.crash'), 'crash');
    // The fake writes next to itself, into the file that <base>.record names.
    fs.writeFileSync(path.join(dir, base + '.record'), file);
    return;
  }
  const out = output === undefined ? '' : `cat '${dir}/${name}.out'\n`;
  if (output !== undefined) fs.writeFileSync(path.join(dir, `${name}.out`), output);
  const sleep = hang ? `echo $$ >> '${dir}/${file}.pids'\nsleep 600 &\necho $! >> '${dir}/${file}.pids'\nwait\n` : '';
  fs.writeFileSync(path.join(dir, name), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dir}/${file}'\n${out}${sleep}`,
    { mode: 0o755 });
}

// The processes of hanging fakes (fakeProgram's hang) that still run, as
// "pid: command line"; one that ended and waits to be reaped counts as gone.
// Linux: the ids the fakes in dir listed. Under Wine, whose process ids are
// not Linux's: the processes whose command line names dir, and those of
// prefix (a copy of the test prefix, if given) running a cmd.exe or reg.exe.
function childrenLeft(dir, prefix) {
  const describe = (pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      if (stat[stat.lastIndexOf(')') + 2] === 'Z') return null;
      return { cmdline: fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').replace(/\0/g, ' ').trim(),
        env: fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0') };
    } catch { return null; }  // gone
  };
  if (windowsMode) {
    // The processes whose program lies in dir, as the system lists them.
    const r = probe('procs', dir);
    if (r.status !== 0) throw new Error(`winprobe procs: status ${r.status} ${r.err}`);
    return r.out.split(/\r?\n/).filter(Boolean);
  }
  if (!underWine) {
    return fs.readdirSync(dir).filter((f) => f.endsWith('.pids'))
      .flatMap((f) => fs.readFileSync(path.join(dir, f), 'utf8').split('\n').filter(Boolean))
      .map((pid) => [pid, describe(pid)]).filter(([, p]) => p).map(([pid, p]) => `${pid}: ${p.cmdline}`);
  }
  const windowsDir = programPath(dir);
  return fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid)).map((pid) => [pid, describe(pid)])
    .filter(([, p]) => p && (p.cmdline.includes(windowsDir) ||
      (prefix && p.env.includes(`WINEPREFIX=${prefix}`) && /\\(cmd|reg)\.exe\b/i.test(p.cmdline))))
    .map(([pid, p]) => `${pid}: ${p.cmdline}`);
}

// A folder for a fake browser, which records its arguments in dir/opened.
function fakeBrowserDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-browser-'));
  fakeProgram(dir, browserProgram, 'opened');
  return dir;
}

// What the fake browser records when the program opens url.
const browserArguments = (url) => (windowsProgram ? `url.dll,FileProtocolHandler\n${url}\n` : `${url}\n`);

// Starts kestrune-host; resolves once its start-up message is complete.
// args: the command line after the program's name (it takes none).
async function startHost({ binary = hostBinary, cwd = os.tmpdir(), pathDirs = [fakeBrowserDir()], env = {},
  retryQuietEnd = true, args = [] } = {}) {
  const host = windowsMode
    ? windowsProc(binary, args, {
      cwd,
      env: {
        // Put first on PATH, before the system's folders.
        PATH: [...pathDirs, ...systemFolders()].join(';'),
        KESTRUNE_CA_FILE: path.join(certs(), 'ca.pem'),
        ...env,
      },
    })
    : underWine
    ? new Proc(wine.loader, [binary, ...args], {
      cwd,
      env: {
        WINEPREFIX: wine.prefix,
        WINEDEBUG: '-all',
        // Wine maps Unix file names through the locale's character set.
        LC_ALL: 'C.UTF-8',
        // Put first on the Windows PATH, before Wine's own folders.
        WINEPATH: pathDirs.map(programPath).join(';'),
        // No Linux browser for Wine's own rundll32.exe to reach.
        PATH: '/nonexistent',
        KESTRUNE_CA_FILE: programPath(path.join(certs(), 'ca.pem')),
        ...env,
      },
    })
    : new Proc(binary, args, {
      cwd,
      env: {
        HOME: process.env.HOME || os.tmpdir(),
        PATH: [...pathDirs, '/usr/bin', '/bin'].join(':'),
        SSL_CERT_FILE: path.join(certs(), 'ca.pem'),
        ...env,
      },
    });
  host.browserDir = pathDirs[0];
  const startup = [];
  const t0 = Date.now();
  let endedAfterMs = null;
  host.exited.then(() => { endedAfterMs = Date.now() - t0; });
  try {
    startup.push(await host.waitFor('', 10000));
    startup.push(await host.waitFor('', 5000));
    startup.push(await host.waitFor('http://', 5000));
    host.startup = startup;
  } catch (e) {
    // A host that never came up must not outlive the test that started it.
    const endedByItself = endedAfterMs !== null;
    host.child.kill('SIGKILL');
    const ended = await host.exited;
    const what = `${e.message} from the starting host (printed ${JSON.stringify([...startup, ...host.lines])}, ` +
      `stderr ${JSON.stringify(host.stderr)}, ended ${JSON.stringify(ended)}` +
      `${endedByItself ? ` by itself after ${endedAfterMs} ms` : ' when killed'})`;
    // Now and then a start under Wine prints nothing and Wine's loader ends
    // with status 1 and no word on stderr, before the program's first line
    // (in two of four full runs of these tests under Wine, 2026-12-17; never
    // in 210 starts in a row alone, never on Linux). Such a start is tried
    // once more, and said so on stderr.
    if (underWine && retryQuietEnd && endedByItself && ended.code === 1 && startup.length === 0 && host.stderr === '') {
      console.error(`# startHost: ${what}; starting it once more`);
      return startHost({ binary, cwd, pathDirs, env, retryQuietEnd: false, args });
    }
    throw new Error(what);
  }
  const url = host.startup[2];
  const m = /^http:\/\/(127\.0\.0\.1:\d+)(\/[0-9a-f]{36}\/)$/.exec(url);
  if (!m) throw new Error(`unexpected control URL ${url}`);
  host.url = url;
  host.address = m[1];
  host.base = `http://${m[1]}`;
  host.controlPath = m[2];
  host.post = (action, body = {}, headers = {}) => request(host, {
    method: 'POST', path: host.controlPath + action, body: typeof body === 'string' ? body : JSON.stringify(body),
    headers: { Origin: host.base, 'X-Kestrune': '1', 'Content-Type': 'application/json', ...headers },
  });
  host.state = async () => JSON.parse((await host.post('state')).body);
  host.relay = async () => JSON.parse((await host.post('relay')).body);
  return host;
}

// One HTTP request on a fresh connection; resolves with status, headers (raw
// pairs, in order) and body.
function request(host, { method = 'GET', path: p = '/', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const [hostname, port] = host.address.split(':');
    const req = http.request({
      hostname, port: Number(port), method, path: p, agent: false,
      headers: { Host: host.address, ...headers },
      setHost: false,
    }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, raw: res.rawHeaders, body: data }));
    });
    req.on('error', reject);
    if (body !== undefined) req.end(body); else req.end();
  });
}

function openDescriptors(pid) {
  return fs.readdirSync(`/proc/${pid}/fd`).length;
}

// Under Wine the sockets of every Windows program live in the wineserver of
// its prefix, whose working folder is named after the prefix's device and
// inode. It leaves that folder for a moment whenever it opens a file by a
// relative name, so the folder is also found among its open descriptors,
// which keep it open for the server's whole life.
function wineserverPid() {
  const st = fs.statSync(wine.prefix);
  const dir = `server-${st.dev.toString(16)}-${st.ino.toString(16)}`;
  const inDir = (link) => path.basename(link) === dir;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('wineserver')) continue;
      if (inDir(fs.readlinkSync(`/proc/${pid}/cwd`)) ||
          fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
            try { return inDir(fs.readlinkSync(`/proc/${pid}/fd/${fd}`)); } catch { return false; }
          })) return Number(pid);
    } catch { /* gone, or not ours */ }
  }
  throw new Error('no wineserver for ' + wine.prefix);
}

function udpSockets(pid) {
  if (windowsMode) {
    // The system's endpoint table (Wine 10 builds it from the wineserver's
    // sockets, as Windows does from its own).
    const r = probe('udp', String(pid));
    if (r.status !== 0) throw new Error(`winprobe udp: status ${r.status} ${r.err}`);
    return Number(r.out.trim());
  }
  if (underWine) pid = wineserverPid();
  // Sockets of the process that the kernel lists as UDP.
  const inodes = new Set(fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try { return /socket:\[(\d+)\]/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1]; } catch { return undefined; }
  }).filter(Boolean));
  const table = fs.readFileSync('/proc/net/udp', 'utf8').split('\n').slice(1);
  return table.filter((l) => l.trim() && inodes.has(l.trim().split(/\s+/)[9])).length;
}

// A remote player: a UDP socket that sends to a room's address and collects replies.
function player(address) {
  const [h, p] = address.split(':');
  const sock = dgram.createSocket('udp4');
  const replies = [];
  sock.on('message', (m) => replies.push(m.toString()));
  return new Promise((resolve) => sock.bind(0, '127.0.0.1', () => resolve({
    replies,
    port: sock.address().port,
    send: (text) => sock.send(text, Number(p), h),
    close: () => sock.close(),
  })));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The established TCP connections to a port on this machine, as ss lists
// them, each with the seconds until its keepalive probe (null: no keepalive).
function keepAliveTimers(port) {
  const lines = execFileSync('ss', ['-tnoH', 'state', 'established', `( dport = :${port} )`], { encoding: 'utf8' })
    .split('\n').filter((l) => l.trim());
  return lines.map((line) => {
    const m = /timer:\(keepalive,([\d.]+)(ms|sec|min)/.exec(line);
    return { line, seconds: m ? Number(m[1]) * { ms: 0.001, sec: 1, min: 60 }[m[2]] : null };
  });
}

async function until(fn, timeoutMs = 10000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not reached in time');
    await sleep(everyMs);
  }
}

// One line of the report: "[STATUS] 中文 name: key=value ...", values bare or
// double-quoted with \" \\ and \xHH escapes.
function parseCheckLine(line) {
  const m = /^\[(ok|fail|skip)\] \S+ ([a-z-]+):(.*)$/.exec(line);
  if (!m) return null;
  const facts = {};
  for (const f of m[3].matchAll(/ ([a-z0-9.+-]+)=("(?:[^"\\]|\\.)*"|[^ "]+)/g)) {
    let v = f[2];
    if (v.startsWith('"')) {
      v = v.slice(1, -1).replace(/\\x([0-9A-F]{2})|\\(.)/g, (_, h, c) => (h ? String.fromCharCode(parseInt(h, 16)) : c));
    }
    facts[f[1]] = v;
  }
  return { status: m[1], name: m[2], facts };
}

// Runs the self-check with the test CA trusted (and env added to its
// environment); resolves with the exit code, the raw output and the checks
// by name.
function selfCheck({ binary = hostBinary, env = {} } = {}) {
  const ca = path.join(certs(), 'ca.pem');
  const child = windowsMode
    ? spawn(binary, ['--self-check'], {
      cwd: os.tmpdir(), windowsHide: true,
      env: windowsEnv({ PATH: systemFolders().join(';'), KESTRUNE_CA_FILE: ca, ...env }),
    })
    : underWine
    ? spawn(wine.loader, [binary, '--self-check'], {
      cwd: os.tmpdir(),
      env: {
        WINEPREFIX: wine.prefix, WINEDEBUG: '-all', LC_ALL: 'C.UTF-8', PATH: '/nonexistent',
        KESTRUNE_CA_FILE: programPath(ca), ...env,
      },
    })
    : spawn(binary, ['--self-check'], {
      cwd: os.tmpdir(),
      env: { HOME: os.tmpdir(), PATH: '/usr/bin:/bin', SSL_CERT_FILE: ca, ...env },
    });
  let out = '';
  let err = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { err += d; });
  const killer = setTimeout(() => child.kill('SIGKILL'), 60000);
  // 'close', not 'exit': the report's last lines may still be in the pipe
  // when the process has ended (seen with Windows pipes).
  return new Promise((resolve) => child.on('close', (code) => {
    clearTimeout(killer);
    const lines = out.split(/\r?\n/).filter((l) => l !== '');
    const checks = {};
    for (const line of lines) {
      const parsed = parseCheckLine(line);
      if (parsed) checks[parsed.name] = parsed;
    }
    resolve({ code, out, err, lines, checks });
  }));
}

module.exports = {
  hostBinary, gamePort, lobbyPort, certs, Proc, nodePeer, startLobby, startGame, startHost, fakeBrowserDir, fakeProgram, childrenLeft,
  request,
  openDescriptors, udpSockets, keepAliveTimers, player, sleep, until, rootDir, underWine, programPath, browserProgram, browserArguments,
  wine, selfCheck, parseCheckLine, windowsMode, windowsProgram, linuxOnly, wineVersion, windowsEnv, systemFolders,
  onlyWindows, windowsBuildNumber, schannelTls13,
};
