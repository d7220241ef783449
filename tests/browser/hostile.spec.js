'use strict';
// Attacks on the control endpoint from where they really come from: a page of
// another origin in the same browser, which knows the whole control URL. Two
// such origins: another loopback port, and a name that resolves to
// 127.0.0.1 (as after DNS rebinding: the page's own origin then names the
// host's port, so its requests are same-origin to the browser and only the
// host's Host check stands in the way). The page tries every request a page
// can make; afterwards the state, read from the right origin, is unchanged,
// and nothing of the page or the state was readable by the hostile page.
const http = require('node:http');
const { test, expect } = require('@playwright/test');
const { startHost, startGame, startLobby, until, sleep } = require('../e2e/helpers');

const rebindName = 'rebind.test';
test.use({
  launchOptions: {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${rebindName} 127.0.0.1`],
  },
  // The attacker's script runs under the attacker's rules, not under the
  // policy of whatever document it finds itself in.
  bypassCSP: true,
});

const blank = '<!doctype html><meta charset="utf-8"><title>elsewhere</title><body></body>';
let lobby, game, host, hostile;

test.beforeEach(async () => {
  lobby = await startLobby();
  game = await startGame();
  host = await startHost();
  hostile = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(blank);
  });
  await new Promise((r) => hostile.listen(0, '127.0.0.1', r));
});
test.afterEach(async () => {
  host.child.kill('SIGKILL');
  hostile.close();
  await Promise.all([game.stop(), lobby.stop()]);
});

// Every request a page can make to `target` (a base URL for the control
// path, as the hostile page sees the host), for one action. Each attack
// reports what the page could observe: a status and body, or an error.
async function attack(page, target, action) {
  return page.evaluate(async ({ target, action }) => {
    const url = target + action;
    const body = JSON.stringify({ name: 'pwned', version: '2.98', hidden: false });
    const seen = {};
    const tryFetch = async (name, init) => {
      try {
        const r = await fetch(url, init);
        seen[name] = { type: r.type, status: r.status, body: await r.text() };
      } catch (e) {
        seen[name] = { error: String(e) };
      }
    };
    // Preflighted: the marker header, JSON content type.
    await tryFetch('fetch with marker', { method: 'POST', body,
      headers: { 'X-Kestrune': '1', 'Content-Type': 'application/json' } });
    // Simple requests: no custom header, a simple content type.
    await tryFetch('fetch without marker', { method: 'POST', body, headers: { 'Content-Type': 'text/plain' } });
    await tryFetch('fetch no-cors', { method: 'POST', body, mode: 'no-cors' });
    await tryFetch('fetch no-cors with marker', { method: 'POST', body, mode: 'no-cors', headers: { 'X-Kestrune': '1' } });
    await tryFetch('fetch credentials', { method: 'POST', body, credentials: 'include',
      headers: { 'X-Kestrune': '1' } });
    seen.beacon = { queued: navigator.sendBeacon(url, new Blob([body], { type: 'text/plain' })) };

    // A form POST whose text/plain body is the JSON record, into a frame.
    const frameName = `f${Math.random().toString(16).slice(2)}`;
    const sink = document.createElement('iframe');
    sink.name = frameName;
    document.body.appendChild(sink);
    const form = document.createElement('form');
    form.method = 'POST';
    form.enctype = 'text/plain';
    form.action = url;
    form.target = frameName;
    const field = document.createElement('input');
    field.name = '{"name":"pwned","version":"2.98","hidden":false,"x":"';
    field.value = '"}';
    form.appendChild(field);
    document.body.appendChild(form);
    await new Promise((resolve) => { sink.onload = resolve; form.submit(); setTimeout(resolve, 3000); });
    try {
      seen.form = { text: sink.contentDocument ? sink.contentDocument.body.innerText : null };
    } catch (e) {
      seen.form = { error: String(e) };
    }
    return seen;
  }, { target, action });
}

// Reading the page itself: fetch, an image, a frame.
async function readPage(page, pageUrl) {
  return page.evaluate(async (pageUrl) => {
    const seen = {};
    for (const mode of ['cors', 'no-cors']) {
      try {
        const r = await fetch(pageUrl, { mode });
        seen[`fetch ${mode}`] = { type: r.type, status: r.status, body: await r.text() };
      } catch (e) {
        seen[`fetch ${mode}`] = { error: String(e) };
      }
    }
    seen.img = await new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve({ loaded: true, width: img.naturalWidth });
      img.onerror = () => resolve({ loaded: false });
      img.src = pageUrl;
    });
    const frame = document.createElement('iframe');
    document.body.appendChild(frame);
    await new Promise((resolve) => { frame.onload = resolve; frame.src = pageUrl; setTimeout(resolve, 3000); });
    try {
      const doc = frame.contentDocument;
      seen.iframe = { text: doc ? doc.documentElement.outerHTML : null };
    } catch (e) {
      seen.iframe = { error: String(e) };
    }
    return seen;
  }, pageUrl);
}

// Nothing readable holds the page or the state: every body the hostile page
// could read is empty or the host's plain refusal text.
function assertNothingReadable(seen) {
  for (const [name, r] of Object.entries(seen)) {
    for (const text of [r.body, r.text]) {
      if (typeof text !== 'string') continue;
      expect(/Kestrune|kestrune|"version"|"active"|"busy"/.test(text), `${name}: ${text.slice(0, 200)}`).toBe(false);
    }
    if (r.type === 'opaque') expect(r.body, name).toBe('');
  }
}

const origins = {
  'another loopback port': () => ({
    at: `http://127.0.0.1:${hostile.address().port}/`,
    target: `${host.base}${host.controlPath}`,
  }),
  'a name mapped to 127.0.0.1 (DNS rebinding)': () => {
    const port = host.address.split(':')[1];
    return {
      // After the rebinding the attacker's document lives at the name with
      // the host's port, and the name points at 127.0.0.1: the document is
      // whatever the host answers there (its 404), and the script runs in
      // that origin.
      at: `http://${rebindName}:${port}/`,
      sameOrigin: true,
      target: `http://${rebindName}:${port}${host.controlPath}`,
    };
  },
};

for (const [originName, where] of Object.entries(origins)) {
  test(`from ${originName}: no action takes effect and nothing is readable`, async ({ page }) => {
    const o = where();
    await page.goto(o.at);
    const before = await host.state();
    expect([before.active, before.busy, before.error]).toEqual([null, false, '']);

    // Idle: every way of posting "start".
    const startSeen = await attack(page, o.target, 'start');
    assertNothingReadable(startSeen);
    if (o.sameOrigin) {
      // Same-origin to the browser: the request reached the host, whose Host
      // check refused it.
      expect(startSeen['fetch with marker']).toEqual({ type: 'basic', status: 404, body: '404 page not found\n' });
    }
    await sleep(500);
    expect(await host.state()).toEqual(before);
    expect(lobby.lines.filter((l) => l.startsWith('create '))).toEqual([]);

    // Live: every way of posting "stop" and "exit".
    await host.post('start', { name: '一起开黑', version: '2.98', hidden: true });
    const live = await until(async () => { const s = await host.state(); return s.active && s; });
    for (const action of ['stop', 'exit']) assertNothingReadable(await attack(page, o.target, action));
    await sleep(1000);  // past the exit delay
    expect(host.child.exitCode).toBe(null);
    expect(await host.state()).toEqual(live);

    // Reading the page, the state and the live room's players.
    assertNothingReadable(await readPage(page, o.target));
    for (const action of ['state', 'relay']) assertNothingReadable(await attack(page, o.target, action));
    expect(await host.state()).toEqual(live);
  });
}
