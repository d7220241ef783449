'use strict';
// Helpers for the black-box tests: the real kestrune-host (built against the
// local lobby URL), lobby.js, game.js, and plain HTTP requests whose every
// header the test controls.
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const dgram = require('node:dgram');
const readline = require('node:readline');

const testsDir = path.resolve(__dirname, '..');
const rootDir = path.resolve(testsDir, '..');
const hostBinary = process.env.KESTRUNE_HOST_BIN || path.join(rootDir, 'build-e2e', 'kestrune-host');
const lobbyPort = 24777;  // the e2e build's KESTRUNE_LOBBY_URL names it
const gamePort = 24650;

let certDir;
function certs() {
  if (!certDir) {
    certDir = path.join(os.tmpdir(), `kestrune-e2e-certs-${process.getuid()}`);
    execFileSync(path.join(testsDir, 'peers', 'make_certs.sh'), [certDir]);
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
  async stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const t = setTimeout(() => this.child.kill('SIGKILL'), 3000);
      await this.exited;
      clearTimeout(t);
    }
  }
}

async function startLobby() {
  const lobby = new Proc('node', [path.join(testsDir, 'peers', 'lobby.js'), certs(), String(lobbyPort)]);
  await lobby.waitFor('{"port"');
  lobby.command = async (line) => { lobby.send(line); await lobby.waitFor('ok '); };
  return lobby;
}

async function startGame(port = gamePort) {
  const game = new Proc('node', [path.join(testsDir, 'peers', 'game.js'), String(port)]);
  await game.waitFor('ready');
  return game;
}

// A folder for a fake browser: an executable xdg-open that records its arguments.
function fakeBrowserDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-browser-'));
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${dir}/opened'\n`, { mode: 0o755 });
  return dir;
}

// Starts kestrune-host; resolves once its start-up message is complete.
async function startHost({ binary = hostBinary, cwd = os.tmpdir(), pathDirs = [fakeBrowserDir()], env = {} } = {}) {
  const host = new Proc(binary, [], {
    cwd,
    env: {
      HOME: process.env.HOME || os.tmpdir(),
      PATH: [...pathDirs, '/usr/bin', '/bin'].join(':'),
      SSL_CERT_FILE: path.join(certs(), 'ca.pem'),
      ...env,
    },
  });
  host.browserDir = pathDirs[0];
  const line1 = await host.waitFor('', 10000);
  const line2 = await host.waitFor('', 5000);
  const url = await host.waitFor('http://', 5000);
  host.startup = [line1, line2, url];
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

function udpSockets(pid) {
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
    send: (text) => sock.send(text, Number(p), h),
    close: () => sock.close(),
  })));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(fn, timeoutMs = 10000, everyMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('condition not reached in time');
    await sleep(everyMs);
  }
}

module.exports = {
  hostBinary, gamePort, lobbyPort, certs, Proc, startLobby, startGame, startHost, fakeBrowserDir, request,
  openDescriptors, udpSockets, player, sleep, until, rootDir,
};
