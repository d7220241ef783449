'use strict';
const { test, expect } = require('@playwright/test');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { startHost, startGame, startLobby, hostBinary, player } = require('../e2e/helpers');

const docs = path.resolve(__dirname, '..', '..', 'docs');
// Screenshots for the README, taken when KESTRUNE_SCREENSHOTS is set.
async function shoot(page, name) {
  if (!process.env.KESTRUNE_SCREENSHOTS) return;
  fs.mkdirSync(docs, { recursive: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: path.join(docs, `${name}-desktop.png`), fullPage: true });
  await page.setViewportSize({ width: 360, height: 780 });
  await page.screenshot({ path: path.join(docs, `${name}-narrow.png`), fullPage: true });
}
let lobby, game, host;

// Every request the page makes, and every CSP violation it reports.
async function watch(page) {
  const seen = { requests: [], violations: [] };
  page.on('request', (r) => seen.requests.push(r));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  page.on('console', (m) => { if (/Content Security Policy/i.test(m.text())) seen.violations.push(m.text()); });
  return seen;
}

// Console errors and uncaught exceptions of the page.
function consoleErrors(page) {
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(e.message));
  return errors;
}

async function clean(page, seen) {
  const origin = host.base;
  for (const r of seen.requests) expect(new URL(r.url()).origin).toBe(origin);
  expect(await page.evaluate(() => window.__violations)).toEqual([]);
  expect(seen.violations).toEqual([]);
}

test.beforeEach(async () => {
  lobby = await startLobby();
  game = await startGame();
  host = await startHost();
});
test.afterEach(async () => {
  host.child.kill('SIGKILL');
  await Promise.all([game.stop(), lobby.stop()]);
});

test('load, defaults and the first reply', async ({ page }) => {
  const seen = await watch(page);
  await page.route('**/state', async (route) => {
    await new Promise((r) => setTimeout(r, 3000));  // hold the first reply to see the load state
    await route.continue();
  }, { times: 1 });
  await page.goto(host.url);
  await expect(page).toHaveTitle('Kestrune · 房主助手');
  await expect(page.locator('#status')).toHaveText('正在检查游戏端口…');
  await expect(page.locator('#name')).toHaveValue('一起开黑');
  await expect(page.locator('#ver')).toHaveValue('');
  await expect(page.locator('#ver')).toHaveAttribute('placeholder', '例如 2.98');
  await expect(page.locator('#live')).toBeHidden();
  await expect(page.locator('.banner')).toHaveText('KESTRUNE  /  HOST');
  await expect(page.locator('#status')).toHaveText('● 已检测到端口占用，请确认是本次游戏。');
  await expect(page.locator('#hint')).toHaveText('未自动识别，请按整合包版本手动填写。');
  await expect(page.locator('#ver')).toHaveValue('');

  // The request body and headers the handler expects.
  const req = seen.requests.find((r) => r.url().endsWith('/state'));
  expect(req.method()).toBe('POST');
  expect(req.postData()).toBe('{"name":"一起开黑","version":"","hidden":false}');
  expect(req.headers()['content-type']).toBe('application/json');
  expect(req.headers()['x-kestrune']).toBe('1');
  await shoot(page, 'form');
  await clean(page, seen);
});

test('a detected version fills the field once; typed values survive polls', async ({ page }) => {
  host.child.kill('SIGKILL');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrune-install-'));
  fs.copyFileSync(hostBinary, path.join(dir, 'kestrune-host'));
  fs.chmodSync(path.join(dir, 'kestrune-host'), 0o755);
  fs.mkdirSync(path.join(dir, 'mods', 'kestrune_lan'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'mods', 'kestrune_lan', 'main.gd'), 'const BUNDLE_VERSION = "2.98"\n');
  host = await startHost({ binary: path.join(dir, 'kestrune-host'), env: { HOME: dir } });
  await page.goto(host.url);
  await expect(page.locator('#ver')).toHaveValue('2.98');
  await expect(page.locator('#hint')).toHaveText('已读到本机版本，请核对是否为本次使用的版本。');
  await page.locator('#ver').fill('3.1');
  await page.waitForTimeout(4000);  // two polls
  await expect(page.locator('#ver')).toHaveValue('3.1');
});

test('publish: connecting, then live, public and hidden', async ({ page }) => {
  const seen = await watch(page);
  await lobby.command('mode silent');
  await page.goto(host.url);
  await expect(page.locator('#status')).toHaveText('● 已检测到端口占用，请确认是本次游戏。');
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  await expect(page.locator('#start')).toBeDisabled();
  await expect(page.locator('#start')).toHaveText('正在连接…');
  await expect(page.locator('#form')).toBeVisible();
  // Exit stays available while connecting; ending the connection asks nothing.
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs++; d.dismiss(); });
  const resp = await host.post('stop');
  expect(resp.status).toBe(200);
  await expect(page.locator('#start')).toBeEnabled();
  await expect(page.locator('#start')).toHaveText('发布房间');

  await lobby.command('mode normal');
  await page.locator('#name').fill('周末开黑');
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  await expect(page.locator('#form')).toBeHidden();
  await expect(page.locator('#title')).toHaveText('周末开黑 · v2.98');
  await expect(page.locator('#mode')).toHaveText('已在网页大厅公开。');
  await expect(page.locator('#addr')).toHaveValue(/^127\.0\.0\.1:\d+$/);
  await shoot(page, 'live');

  await host.post('stop');
  await expect(page.locator('#form')).toBeVisible();
  await page.locator('#hide').check();
  await page.locator('#start').click();
  await expect(page.locator('#mode')).toHaveText('未在大厅列出，请私下分享地址。');
  expect(dialogs).toBe(0);
  await clean(page, seen);
});

test('copy: success, then the manual fallback', async ({ page, context }) => {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.base });
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  const addr = await page.locator('#addr').inputValue({ timeout: 10000 });
  await expect(page.locator('#addr')).not.toHaveValue('');
  await page.locator('#copy').click();
  await expect(page.locator('#copy')).toHaveText('已复制');
  expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(await page.locator('#addr').inputValue());
  await expect(page.locator('#copy')).toHaveText('复制游戏地址', { timeout: 3000 });
  void addr;

  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new Error('denied'));
  });
  await page.locator('#copy').click();
  await expect(page.locator('#copy')).toHaveText('请手动复制');
  const selected = await page.evaluate(() => {
    const a = document.getElementById('addr');
    return [a.selectionStart, a.selectionEnd, a.value.length, document.activeElement === a];
  });
  expect(selected[0]).toBe(0);
  expect(selected[1]).toBe(selected[2]);
  await page.waitForTimeout(2000);
  await expect(page.locator('#copy')).toHaveText('请手动复制');
});

test('end relay asks while live; declining sends nothing; exit without a room asks nothing', async ({ page }) => {
  const seen = await watch(page);
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  const questions = [];
  page.once('dialog', (d) => { questions.push(d.message()); d.dismiss(); });
  await page.locator('#stop').click();
  await page.waitForTimeout(300);
  expect(questions).toEqual(['将断开所有玩家，是否继续？']);
  expect(seen.requests.filter((r) => r.url().endsWith('/stop'))).toHaveLength(0);
  await expect(page.locator('#live')).toBeVisible();

  page.once('dialog', (d) => { questions.push(d.message()); d.accept(); });
  await page.locator('#stop').click();
  await expect(page.locator('#form')).toBeVisible();
  expect(seen.requests.filter((r) => r.url().endsWith('/stop'))).toHaveLength(1);

  await page.locator('#exit').click();
  await expect(page.locator('main')).toHaveText('助手已退出，可以关闭此页。');
  expect(questions).toHaveLength(2);
  expect((await host.exited).code).toBe(0);
  const count = seen.requests.length;
  await page.waitForTimeout(2500);  // the poll timer fires but sends nothing
  expect(seen.requests.length).toBe(count);
  await clean(page, seen);
});

test('the watchdog offline message; a lost host', async ({ page }) => {
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  game.send('close');
  await expect(page.locator('#err')).toHaveText('游戏端口已关闭，房间已下线。', { timeout: 16000 });
  await expect(page.locator('#form')).toBeVisible();
  await expect(page.locator('#status')).toHaveText('○ 等待游戏开房');
  host.child.kill('SIGKILL');
  await expect(page.locator('#err')).toHaveText('助手未连接，请重新打开程序。', { timeout: 5000 });
});

test('markup from the lobby shows as plain text', async ({ page }) => {
  const seen = await watch(page);
  await lobby.command('mode welcome ' + JSON.stringify({
    room: { name: '<b>粗</b>', version: '<i>1</i>', hidden: false, address: '<img src=x onerror=alert(1)>', created: 1 },
  }));
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  await expect(page.locator('#title')).toHaveText('<b>粗</b> · v<i>1</i>');
  await expect(page.locator('#addr')).toHaveValue('<img src=x onerror=alert(1)>');
  expect(await page.locator('#title b, img').count()).toBe(0);
  await clean(page, seen);
});

test('a poll that falls due while a button request is outstanding is skipped', async ({ page }) => {
  const seen = await watch(page);
  await lobby.command('mode silent');
  await page.goto(host.url);
  await expect(page.locator('#status')).toHaveText('● 已检测到端口占用，请确认是本次游戏。');
  await page.locator('#ver').fill('2.98');
  await page.route('**/start', async (route) => {
    await new Promise((r) => setTimeout(r, 4000));  // two poll periods
    await route.continue();
  });
  const before = seen.requests.length;
  await page.locator('#start').click();
  await page.waitForTimeout(3800);
  const during = seen.requests.slice(before).map((r) => new URL(r.url()).pathname.split('/').pop());
  expect(during).toEqual(['start']);
  await expect(page.locator('#start')).toHaveText('正在连接…');
  // Polling resumes once the reply is in.
  await page.waitForTimeout(2500);
  expect(seen.requests.slice(before).some((r) => r.url().endsWith('/state'))).toBe(true);
});

// The members of a live "relay" reply, each with the values it may hold.
const count = (v) => Number.isInteger(v) && v >= 0;
const msOrNull = (v) => v === null || count(v);
const relayMembers = {
  reply: {
    live: (v) => v === true, seconds: count, lobby: (v) => typeof v === 'object' && v !== null && !Array.isArray(v),
    gameSilent: (v) => typeof v === 'boolean', players: Array.isArray, dropped: count,
  },
  lobby: {
    rttMs: msOrNull, rttMedianMs: msOrNull, rttMaxMs: msOrNull, pingsSent: count, pingsLost: count,
    lostLastMinute: count, lostInRow: count, bytesUp: count, bytesDown: count, queuedBytes: count, queuedMs: count,
  },
  player: {
    number: count, order: (v) => Number.isInteger(v) && v >= 1, toGame: count, fromGame: count,
    bytesToGame: count, bytesFromGame: count, idleMs: count, gameIdleMs: msOrNull,
  },
};

// What a live reply lacks or holds wrong, in words; players are listed in order.
function relayFaults(r) {
  const faults = [];
  const check = (where, object, members) => {
    for (const [key, ok] of Object.entries(members)) {
      if (!(key in object)) faults.push(`${where}${key} missing`);
      else if (!ok(object[key])) faults.push(`${where}${key} is ${JSON.stringify(object[key])}`);
    }
  };
  check('', r, relayMembers.reply);
  if (relayMembers.reply.lobby(r.lobby)) check('lobby.', r.lobby, relayMembers.lobby);
  if (Array.isArray(r.players)) {
    r.players.forEach((p, i) => check(`players[${i}].`, p, relayMembers.player));
    const orders = r.players.map((p) => p.order);
    if (orders.some((o, i) => i > 0 && !(o > orders[i - 1]))) faults.push(`players out of order: ${orders.join(', ')}`);
  }
  return faults;
}

// Rows that pass the real program's replies through register here; each
// fails if one of its live replies lacked a member or held it wrong.
let relayChecks = [];
test.afterEach(() => {
  const faults = relayChecks.flatMap((c) => c.faults);
  relayChecks = [];
  expect(faults, 'the program\'s "relay" replies').toEqual([]);
});

// The "relay" reply of the real program, passed on to the page as it came.
// fill.lobby is laid over its line to the lobby, for the states a local lobby
// cannot produce within a few seconds (a slow or lost round trip, frames
// queued by a full upload); it may only set members the reply has.
async function realRelay(page) {
  const fill = { lobby: {}, faults: [] };
  relayChecks.push(fill);
  await page.route('**/relay', async (route) => {
    let response;
    try {
      response = await route.fetch();
    } catch {
      await route.abort('connectionrefused');  // the program is gone: the page sees what it would
      return;
    }
    const r = JSON.parse(await response.text());
    if (r.live) {
      const faults = relayFaults(r);
      if (faults.length === 0) {
        for (const key of Object.keys(fill.lobby)) {
          if (!(key in r.lobby)) faults.push(`lobby.${key} missing (laid over)`);
        }
        Object.assign(r.lobby, fill.lobby);
      }
      // Each fault once, however many replies had it.
      for (const f of faults) if (!fill.faults.includes(f)) fill.faults.push(f);
    }
    await route.fulfill({ response, body: JSON.stringify(r) + '\n' });
  });
  return fill;
}

// The text and dots of the live view whose contrast against what lies behind
// them is below 4.5:1 (text) or 3:1 (the players' dots), computed from the
// page's own styles: colours over their backgrounds, opacity and the stale
// panel's grey filter included. Disabled buttons are exempt, as WCAG has it.
const lowContrast = (page) => page.evaluate(() => {
  const parse = (c) => {
    const m = /rgba?\(([^)]*)\)/.exec(c || '');
    if (!m) return null;
    const v = m[1].split(/[\s,/]+/).filter(Boolean).map(Number);
    return [v[0], v[1], v[2], v.length > 3 ? v[3] : 1];
  };
  const over = (fg, bg) => [0, 1, 2].map((i) => fg[i] * fg[3] + bg[i] * (1 - fg[3]));
  const grey = (c) => { const y = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; return [y, y, y]; };
  const lum = (c) => {
    const f = (x) => { x /= 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(c[0]) + 0.7152 * f(c[1]) + 0.0722 * f(c[2]);
  };
  const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
  const behind = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c[3] > 0) layers.push(c);
      if (c && c[3] >= 1) break;
    }
    return layers.reduceRight((bg, c) => over(c, bg), [255, 255, 255]);
  };
  const seen = (fg, bg, el) => {
    let alpha = 1, gray = false;
    for (let e = el; e; e = e.parentElement) {
      const s = getComputedStyle(e);
      alpha *= Number(s.opacity);
      if (/grayscale\(1\)/.test(s.filter)) gray = true;
    }
    const f = over([...fg.slice(0, 3), fg[3] * alpha], bg);
    return gray ? [grey(f), grey(bg)] : [f, bg];
  };
  const low = [];
  const visible = (el) => getComputedStyle(el).visibility === 'visible' && el.getClientRects().length > 0;
  for (const el of document.querySelectorAll('#live *')) {
    if (!visible(el) || el.closest('svg') || (el.closest('button') && el.closest('button').disabled)) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('').trim() ||
      (el.tagName === 'TEXTAREA' ? el.value : '');
    if (!own) continue;
    const [f, b] = seen(parse(getComputedStyle(el).color), behind(el), el);
    const r = ratio(f, b);
    if (r < 4.5) low.push(`${own}: ${r.toFixed(2)}`);
  }
  for (const dot of document.querySelectorAll('#plist .dot')) {
    if (!visible(dot)) continue;
    const s = getComputedStyle(dot);
    const fill = parse(s.backgroundColor);
    const colour = fill && fill[3] > 0 ? fill : parse(s.boxShadow);
    const [f, b] = seen(colour, behind(dot.parentElement), dot);
    const r = ratio(f, b);
    if (r < 3) low.push(`dot ${dot.className}: ${r.toFixed(2)}`);
  }
  return low;
});

const replies = async (page) => Number(await page.locator('#players').getAttribute('data-replies') || 0);

test('the players panel: two friends arrive, one leaves while the game still sends to him, the narrow layout', async ({ page }) => {
  test.setTimeout(120000);  // a friend counts as gone only after 40 s of his own silence
  const seen = await watch(page);
  const errors = consoleErrors(page);
  const relayRequests = () => seen.requests.filter((r) => r.url().endsWith('/relay')).length;
  await realRelay(page);
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.waitForTimeout(2000);  // a poll while no room is live asks nothing of the relay
  expect(relayRequests()).toBe(0);
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  await expect(page.locator('#pcount')).toHaveText('等待朋友加入');
  await expect(page.locator('#uptime')).toHaveText('已中继不到 1 分钟 · 最长 6 小时');
  await expect(page.locator('#chart')).toBeHidden();
  // The invitation is said once, by the note right under the address and its button.
  await expect(page.locator('#live')).toContainText('请朋友按 F10 粘贴上方地址加入。');
  expect(await page.locator('#copy + .note').innerText()).toMatch(/^请朋友按 F10 粘贴上方地址加入。/);
  expect(await page.locator('#players').innerText()).not.toMatch(/地址|加入吧/);

  const address = await page.locator('#addr').inputValue();
  const friends = [await player(address), await player(address)];
  const words = ['friend 1', 'friend two'];
  const talk = friends.map((f, i) => setInterval(() => f.send(words[i]), 100));
  try {
    const rows = page.locator('#plist li');
    await expect(rows).toHaveCount(2, { timeout: 5000 });
    await expect(page.locator('#pcount')).toHaveText('已连接 2 位玩家');
    await expect(rows.locator('.pname')).toHaveText(['玩家 1', '玩家 2']);
    await expect(rows.nth(0)).toHaveAttribute('data-state', 'flow');
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'flow');
    // Bytes per second each way, about ten datagrams of 10 bytes to the game
    // and ten answers of 14 from it, over about 5 s: the host's upload
    // carries the game's answers.
    await expect(rows.nth(1).locator('.to')).toHaveText(/^↓([5-9]\d|1[0-4]\d) B\/s$/, { timeout: 5000 });
    await expect(rows.nth(1).locator('.from')).toHaveText(/^↑([7-9]\d|1\d\d) B\/s$/);
    await expect(rows.nth(1).locator('.rate')).toHaveAttribute('aria-label', /^上传 \d+ B\/s，下载 \d+ B\/s$/);
    // The line to the lobby, above the players.
    await expect(page.locator('#rtt')).toHaveAttribute('data-level', 'ok');
    await expect(page.locator('#rtt')).toHaveText(/^大厅延迟 \d+ ms$/);
    await expect(page.locator('#updown')).toHaveText(/^上传 \d+ B\/s · 下载 \d+ B\/s$/);
    await expect(page.locator('#queue')).toBeHidden();
    await expect(page.locator('#silent')).toBeHidden();
    const lines = page.locator('#chart polyline');
    await expect(lines).toHaveCount(2);
    await expect.poll(() => lines.evaluateAll((ls) => Math.min(...ls.map((l) => l.getAttribute('points').split(' ').length))))
      .toBeGreaterThanOrEqual(3);
    await expect(page.locator('#peak')).toHaveText(/^开始至今 · 峰值 \d+(\.\d)? 包\/秒$/);
    await shoot(page, 'players');
    if (process.env.KESTRUNE_SCREENSHOTS) {
      // The same room while the page gets no answer (the rows below check every way a panel goes stale).
      const held = [];
      await page.route(/\/(state|relay)$/, (route) => { held.push(route); });
      await expect(page.locator('#pstale')).toHaveText(/^无法获取最新状态/, { timeout: 10000 });
      await shoot(page, 'players-stale');
      await Promise.all(held.splice(0).map((r) => r.fallback()));
      await page.unroute(/\/(state|relay)$/);
      await expect(page.locator('#pstale')).toBeHidden();
    }

    // The second friend stops, but the game keeps sending to his socket: his
    // dot follows his own silence, and the game's datagrams still count.
    const port = Number(/^got (\d+) 10$/.exec(game.lines.find((l) => /^got \d+ 10$/.test(l)))[1]);
    clearInterval(talk[1]);
    game.send(`chatter ${port}`);
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'quiet', { timeout: 6000 });
    await expect(rows.nth(1).locator('.pstate')).toHaveText(/^\d 秒无数据$/);
    await expect(rows.nth(1).locator('.to')).toHaveText('↓0 B/s', { timeout: 8000 });
    await expect(rows.nth(1).locator('.from')).toHaveText(/^↑[2-5]\d B\/s$/);
    await expect(rows.nth(0)).toHaveAttribute('data-state', 'flow');
    expect(await rows.nth(1).locator('.dot').evaluate((d) => getComputedStyle(d).backgroundColor))
      .not.toBe(await rows.nth(0).locator('.dot').evaluate((d) => getComputedStyle(d).backgroundColor));
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'idle', { timeout: 12000 });
    await expect(rows.nth(1).locator('.pstate')).toHaveText(/^\d\d 秒无数据，可能掉线了（位置仍保留）$/);
    await expect(page.locator('#pcount')).toHaveText('已连接 2 位玩家');
    // Past the sweep's 40 s he is no longer counted as connected, and is
    // listed last; what that means is said in his row, not in a title.
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'left', { timeout: 40000 });
    await expect(rows.nth(1).locator('.pstate')).toHaveText(/^(4\d 秒|1 分钟)无数据，可能已离开（位置将让给下一位新朋友）$/);
    await expect(rows.nth(1).locator('.pstate')).toBeVisible();
    expect(await rows.nth(1).getAttribute('title')).toBeNull();
    await expect(rows.nth(1).locator('.pname')).toHaveText('玩家 2');
    await expect(page.locator('#pcount')).toHaveText('已连接 1 位玩家 · 1 位可能已离开');
    await expect(rows.nth(1).locator('.from')).toHaveText(/^↑[2-5]\d B\/s$/);
    await shoot(page, 'players-left');

    // Narrow: nothing wider than the screen, and no player's words cut short.
    await page.setViewportSize({ width: 360, height: 780 });
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(360);
    for (const box of await rows.evaluateAll((ls) => ls.map((l) => l.getBoundingClientRect().toJSON()))) {
      expect(box.right).toBeLessThanOrEqual(360);
      expect(box.height).toBeLessThan(90);
    }
    const cut = await page.locator('#plist li > span, #lobby span, #lobby p').evaluateAll((spans) =>
      spans.filter((el) => el.scrollWidth > el.clientWidth + 1 || el.getBoundingClientRect().right > 360)
        .map((el) => el.textContent));
    expect(cut).toEqual([]);
  } finally {
    game.send('hush');
    talk.forEach(clearInterval);
    friends.forEach((f) => f.close());
  }

  page.once('dialog', (d) => d.accept());
  await page.locator('#stop').click();
  await expect(page.locator('#form')).toBeVisible();
  const after = relayRequests();
  await page.waitForTimeout(4000);  // two polls: the relay is not asked once the room has ended
  expect(relayRequests()).toBe(after);
  expect(errors).toEqual([]);
  await clean(page, seen);
});

// Publishes a room on the page's paused clock, running it a poll at a time until the room is live.
async function goLive(page) {
  const t = Date.now();
  await page.clock.install({ time: t });
  await page.clock.pauseAt(t + 1000);
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  await pollUntil(page, () => expect(page.locator('#live')).toBeVisible({ timeout: 500 }));
}

// Runs the page's paused clock one poll at a time until check passes.
async function pollUntil(page, check) {
  await expect(async () => {
    await page.clock.runFor(1800);
    await check();
  }).toPass();
}

// A live room whose "relay" replies the test writes, one per poll, on the
// page's paused clock: each step is one poll period, and returns once the
// page has drawn the reply.
async function scriptedRoom(page, first) {
  const room = { reply: first, asked: 0, served: 0, hold: null };
  await page.route('**/relay', async (route) => {
    room.asked += 1;
    const body = JSON.stringify(room.reply);
    if (room.hold) await room.hold;
    await route.fulfill({ status: 200, contentType: 'application/json', body });
    room.served += 1;
  });
  await goLive(page);
  await expect(page.locator('#plist li')).toHaveCount(first.players.length);
  // Runs the clock by ms with reply as the relay's answer; waits for the page to draw it.
  room.step = async (reply, ms = 1800) => {
    room.reply = reply;
    const drawn = await replies(page);
    const served = room.served;
    await page.clock.runFor(ms);
    await expect.poll(() => room.served).toBeGreaterThan(served);
    await expect.poll(() => replies(page)).toBeGreaterThan(drawn);
  };
  return room;
}

const friend = (number, toGame, fromGame = toGame, idleMs = 0, order = number) =>
  ({ number, order, toGame, fromGame, bytesToGame: toGame * 40, bytesFromGame: fromGame * 60, idleMs, gameIdleMs: 0 });
const line = (over = {}) => ({
  rttMs: 40, rttMedianMs: 40, rttMaxMs: 60, pingsSent: 10, pingsLost: 0, lostLastMinute: 0, lostInRow: 0,
  bytesUp: 0, bytesDown: 0, queuedBytes: 0, queuedMs: 0, ...over,
});
const relay = (seconds, players, lobby = line(), gameSilent = false) =>
  ({ live: true, seconds, lobby, gameSilent, players, dropped: 0 });
// The chart's polylines, each as [x, y] pairs, by class: datagrams to the game, then the game's.
const chartRuns = (page) => page.locator('#chart polyline').evaluateAll((ls) => ['to', 'from'].map((cls) =>
  ls.filter((l) => l.getAttribute('class') === cls)
    .map((l) => l.getAttribute('points').split(' ').map((p) => p.split(',').map(Number)))));
// The same, each class's runs joined.
const chartPoints = async (page) => (await chartRuns(page)).map((runs) => runs.flat());

// A live room on the page's paused clock, with the real program's replies
// and one friend sending ten datagrams a second; stop() ends his sending.
async function liveWithFriend(page) {
  const seen = await watch(page);
  const errors = consoleErrors(page);
  await realRelay(page);
  await goLive(page);
  const f = await player(await page.locator('#addr').inputValue());
  const talk = setInterval(() => f.send('hello'), 100);
  return { seen, errors, stop: () => { clearInterval(talk); f.close(); } };
}

test('a stale panel: polls that hang or get a wrong answer make no claim about now; buttons stay', async ({ page }) => {
  const { seen, errors, stop } = await liveWithFriend(page);
  try {
    const row = page.locator('#plist li');
    await pollUntil(page, async () => {
      await expect(row).toHaveAttribute('data-state', 'flow', { timeout: 500 });
      await expect(row.locator('.to')).toHaveText(/^↓[1-9]/, { timeout: 500 });
    });
    const polled = seen.requests.length;
    await page.clock.runFor(1800);  // a poll answered, so the panel's data is from now
    await expect.poll(() => seen.requests.slice(polled).filter((r) => r.url().endsWith('/relay') && r.response()).length)
      .toBeGreaterThan(0);
    const panel = page.locator('#players');
    const stale = page.locator('#pstale');
    await expect(stale).toBeHidden();
    // The stale line is a live region from the start (the error line is the
    // other), so that what it later says is heard.
    await expect(page.getByRole('status')).toHaveCount(2);
    await expect(page.locator('#lobby')).toBeVisible();

    const held = [];
    const faults = [
      ['the replies never come', (route) => { held.push(route); }],
      ['something else answers', (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' })],
    ];
    for (const [why, fault] of faults) {
      await test.step(why, async () => {
        await page.route(/\/(state|relay)$/, fault);
        await page.clock.runFor(3600);  // two polls: not stale yet
        await expect(panel).not.toHaveClass(/stale/);
        await page.clock.runFor(3600);
        // Said in a live region, so that a screen reader hears it.
        await expect(page.getByRole('status').filter({ hasText: /^无法获取最新状态，以下为 [5-8] 秒前的数据。$/ }))
          .toBeVisible();
        await expect(panel).toHaveClass(/stale/);
        // No present-tense claim: no words for the dots, no rates, no line to the lobby, the count marked as old.
        await expect(row.locator('.rate')).toBeHidden();
        await expect(row.locator('.pstate')).toBeHidden();
        await expect(page.locator('#lobby')).toBeHidden();
        await expect(page.locator('#uptime')).toBeHidden();
        await expect(page.locator('#pcount')).toHaveText('当时已连接 1 位玩家');
        expect(await page.locator('#plist').evaluate((l) => getComputedStyle(l).filter)).toBe('grayscale(1)');
        // Not a lost program: the room and its buttons stay as they were.
        await expect(page.locator('#relaying')).toHaveText('● 正在中继');
        await expect(page.locator('#ended')).toBeHidden();
        await expect(page.locator('#copy')).toBeEnabled();
        await expect(page.locator('#stop')).toBeEnabled();
        await expect(page.locator('#mode')).toHaveText('已在网页大厅公开。');
        expect(await lowContrast(page)).toEqual([]);
        await Promise.all(held.splice(0).map((r) => r.fallback()));
        await page.unroute(/\/(state|relay)$/);
        await page.clock.runFor(1800);
        await expect(stale).toBeHidden();
        await expect(panel).not.toHaveClass(/stale/);
        await expect(row).toHaveAttribute('data-state', 'flow');
        await expect(row.locator('.pstate')).toHaveText('数据正常');
        await expect(page.locator('#pcount')).toHaveText('已连接 1 位玩家');
      });
    }
  } finally {
    stop();
  }
  expect(errors.filter((e) => !/Failed to load resource|404/.test(e))).toEqual([]);
  await clean(page, seen);
});

test('the program killed with a live room: within three polls the room reads offline, its address void', async ({ page }) => {
  const { seen, errors, stop } = await liveWithFriend(page);
  const failed = [];
  const open = new Set();
  page.on('request', (r) => open.add(r));
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => {
    open.delete(r);
    if (r.url().endsWith('/state')) failed.push(r);
  });
  try {
    await pollUntil(page, () => expect(page.locator('#plist li')).toHaveAttribute('data-state', 'flow', { timeout: 500 }));
    await page.clock.runFor(1800);
    await expect(page.locator('#pstale')).toBeHidden();
    // No request of the page's is under way when the program goes, so that
    // the polls that follow are the ones counted.
    await expect.poll(() => open.size).toBe(0);
    host.child.kill('SIGKILL');
    await host.exited;
    // Two refused polls: the error line, but no verdict yet.
    for (let n = 1; n <= 2; n++) {
      await page.clock.runFor(1800);
      await expect.poll(() => failed.length).toBe(n);
    }
    await expect(page.locator('#err')).toHaveText('助手未连接，请重新打开程序。');
    await expect(page.locator('#ended')).toBeHidden();
    await expect(page.locator('#copy')).toBeEnabled();
    // The third.
    await page.clock.runFor(1800);
    await expect.poll(() => failed.length).toBe(3);
    await expect(page.locator('#ended')).toBeVisible();
    await expect(page.locator('#ended')).toHaveText('○ 房间已下线');
    await expect(page.locator('#relaying')).toBeHidden();
    await expect(page.locator('#again')).toBeVisible();
    await expect(page.locator('#again')).toHaveText('助手已关闭，房间随之结束。重新打开助手并发布房间，会得到新的游戏地址，请把新地址发给朋友。');
    await expect(page.locator('#mode')).toBeHidden();
    await expect(page.locator('#invite')).toBeHidden();  // it would send friends to the dead address
    await expect(page.locator('#addr')).toHaveClass(/void/);
    await expect(page.locator('#addrvoid')).toBeVisible();
    await expect(page.locator('#addrvoid')).toHaveText('此地址已失效');
    await expect(page.locator('#copy')).toBeDisabled();
    await expect(page.locator('#stop')).toBeDisabled();
    await expect(page.getByRole('status').filter({ hasText: /^助手已关闭，房间已下线。以下为 [5-8] 秒前的数据。$/ })).toBeVisible();
    await expect(page.locator('#players')).toHaveClass(/stale/);
    await expect(page.locator('#lobby')).toBeHidden();
    await expect(page.locator('#plist li .pstate')).toBeHidden();
    await expect(page.locator('#err')).toHaveText('助手未连接，请重新打开程序。');
    expect(await lowContrast(page)).toEqual([]);
    await shoot(page, 'players-offline');
    await page.clock.runFor(60000);
    await expect(page.locator('#pstale')).toHaveText('助手已关闭，房间已下线。以下为 1 分钟前的数据。');
    await expect(page.locator('#copy')).toBeDisabled();
  } finally {
    stop();
  }
  expect(errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(e))).toEqual([]);
  await clean(page, seen);
});

test('every state in one tab: load, publishing, live, stale, offline and back, stop, exit; no script error', async ({ page }) => {
  const errors = consoleErrors(page);
  await realRelay(page);
  await lobby.command('mode silent');
  const t = Date.now();
  await page.clock.install({ time: t });
  await page.clock.pauseAt(t + 1000);
  let answer;
  const firstReply = new Promise((r) => { answer = r; });
  await page.route('**/state', async (route) => { await firstReply; await route.fallback(); }, { times: 1 });
  await page.goto(host.url);
  await expect(page.locator('#status')).toHaveText('正在检查游戏端口…');  // load
  answer();
  await pollUntil(page, () => expect(page.locator('#status')).toHaveText('● 已检测到端口占用，请确认是本次游戏。', { timeout: 500 }));
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  await expect(page.locator('#start')).toHaveText('正在连接…');  // publishing
  await host.post('stop');
  await pollUntil(page, () => expect(page.locator('#start')).toHaveText('发布房间', { timeout: 500 }));
  await lobby.command('mode normal');
  await page.locator('#start').click();
  await pollUntil(page, () => expect(page.locator('#live')).toBeVisible({ timeout: 500 }));  // live
  const f = await player(await page.locator('#addr').inputValue());
  const talk = setInterval(() => f.send('hello'), 100);
  const shown = async (visible) => {
    for (const sel of ['#lobby', '#plist li .rate', '#plist li .pstate', '#uptime']) {
      if (visible) await expect(page.locator(sel)).toBeVisible(); else await expect(page.locator(sel)).toBeHidden();
    }
  };
  try {
    await pollUntil(page, () => expect(page.locator('#plist li .to')).toHaveText(/^↓[1-9]/, { timeout: 500 }));
    await shown(true);
    // Stale: replies that hang.
    const held = [];
    await page.route(/\/(state|relay)$/, (route) => { held.push(route); });
    await page.clock.runFor(7200);
    await expect(page.locator('#pstale')).toHaveText(/^无法获取最新状态/);
    await shown(false);
    await expect(page.locator('#copy')).toBeEnabled();
    await Promise.all(held.splice(0).map((r) => r.fallback()));
    await page.unroute(/\/(state|relay)$/);
    await pollUntil(page, () => expect(page.locator('#pstale')).toBeHidden({ timeout: 500 }));
    await shown(true);
    // Offline: the port refuses three polls in a row; then a good reply after all.
    await page.route(/\/(state|relay)$/, (route) => route.abort('connectionrefused'));
    await pollUntil(page, () => expect(page.locator('#ended')).toBeVisible({ timeout: 500 }));
    await expect(page.locator('#copy')).toBeDisabled();
    await shown(false);
    await page.unroute(/\/(state|relay)$/);
    await pollUntil(page, () => expect(page.locator('#ended')).toBeHidden({ timeout: 500 }));
    await pollUntil(page, () => expect(page.locator('#pstale')).toBeHidden({ timeout: 500 }));
    await expect(page.locator('#relaying')).toBeVisible();
    await expect(page.locator('#addr')).not.toHaveClass(/void/);
    await expect(page.locator('#copy')).toBeEnabled();
    await expect(page.locator('#stop')).toBeEnabled();
    await expect(page.locator('#mode')).toBeVisible();
    await shown(true);
  } finally {
    clearInterval(talk);
    f.close();
  }
  // Stop, then exit, and polls after it.
  page.once('dialog', (d) => d.accept());
  await page.locator('#stop').click();
  await pollUntil(page, () => expect(page.locator('#form')).toBeVisible({ timeout: 500 }));
  await page.locator('#exit').click();
  await pollUntil(page, () => expect(page.locator('main')).toHaveText('助手已退出，可以关闭此页。', { timeout: 500 }));
  await page.clock.runFor(9000);
  expect(errors.filter((e) => !/Failed to load resource|ERR_CONNECTION_REFUSED/.test(e))).toEqual([]);
});

test('labels come from the program: alike after a reload; rows are updated in place', async ({ page }) => {
  const errors = consoleErrors(page);
  // Of four friends, the second was swept: the others keep their places.
  const three = (s, idle = 0) => relay(s, [friend(7, s * 10, s * 10, 0, 1), friend(12, s * 10, s * 10, idle, 3), friend(9, s * 10, s * 10, 0, 4)]);
  const room = await scriptedRoom(page, three(10));
  const names = page.locator('#plist li .pname');
  await expect(names).toHaveText(['玩家 1', '玩家 3', '玩家 4']);
  await page.evaluate(() => { window.__rows = [...document.querySelectorAll('#plist li')]; });
  await room.step(three(12));
  await room.step(three(14, 45000));  // 玩家 3 may have left: listed last, in his same row
  await expect(names).toHaveText(['玩家 1', '玩家 4', '玩家 3']);
  expect(await page.evaluate(() => {
    const now = [...document.querySelectorAll('#plist li')];
    return [now.length, window.__rows.every((r) => now.includes(r))];
  })).toEqual([3, true]);
  await page.reload();
  await pollUntil(page, () => expect(page.locator('#plist li')).toHaveCount(3, { timeout: 500 }));
  await expect(names).toHaveText(['玩家 1', '玩家 4', '玩家 3']);
  room.reply = three(16);
  await pollUntil(page, () => expect(names).toHaveText(['玩家 1', '玩家 3', '玩家 4'], { timeout: 500 }));
  expect(errors).toEqual([]);
});

test('the game address whole: 21 characters at 360 px, 40 at 1280 px, and the manual copy', async ({ page }) => {
  const cases = [
    [360, 'play-21.example:54321'],
    [360, '203.0.113.254:54321'],
    [1280, 'game-host-of-our-lobby.example.net:54321'],
    [1280, '203.0.113.254:54321'],
  ];
  for (const [width, address] of cases) {
    await test.step(`${address.length} characters at ${width} px`, async () => {
      await lobby.command('mode welcome ' + JSON.stringify({
        room: { name: '一起开黑', version: '2.98', hidden: false, address, created: 1 },
      }));
      await page.setViewportSize({ width, height: 800 });
      await page.goto(host.url);
      await page.locator('#ver').fill('2.98');
      await page.locator('#start').click();
      const addr = page.locator('#addr');
      await expect(addr).toHaveValue(address);
      const m = await addr.evaluate((a) => {
        const s = getComputedStyle(a);
        return { scroll: a.scrollWidth, width: a.clientWidth, scrollH: a.scrollHeight, height: a.clientHeight,
          font: parseFloat(s.fontSize), line: parseFloat(s.lineHeight) };
      });
      // All of it on one line, in type still easy to read.
      expect(m.scroll).toBeLessThanOrEqual(m.width);
      expect(m.scrollH).toBeLessThanOrEqual(m.height);
      expect(m.height).toBeLessThan(1.5 * m.line + 30);  // one line, its padding and border
      expect(m.font).toBeGreaterThanOrEqual(15);
      if (width === 1280 && address.length < 30) expect(m.font).toBe(24);
      await host.post('stop');
      await expect(page.locator('#form')).toBeVisible();
    });
  }
  expect(cases[2][1]).toHaveLength(40);
  expect(cases[0][1]).toHaveLength(21);
  // The manual copy selects the whole address.
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  await page.locator('#copy').click();
  await expect(page.locator('#copy')).toHaveText('请手动复制');
  expect(await page.evaluate(() => {
    const a = document.getElementById('addr');
    return [a.selectionStart, a.selectionEnd, a.value, document.activeElement === a];
  })).toEqual([0, 19, '203.0.113.254:54321', true]);
});

test('the line to the lobby: good, slow, lost, the upload sign, "game not answering"; each follows the stale rule', async ({ page }) => {
  test.setTimeout(90000);
  const errors = consoleErrors(page);
  const fill = await realRelay(page);
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  const friends = [await player(await page.locator('#addr').inputValue())];
  let word = 'hello';
  const talk = setInterval(() => friends[0].send(word), 100);
  const rtt = page.locator('#rtt');
  try {
    await expect(page.locator('#plist li')).toHaveCount(1, { timeout: 5000 });
    // Good: a local lobby answers within a few ms.
    await expect(rtt).toHaveAttribute('data-level', 'ok');
    await expect(rtt).toHaveText(/^大厅延迟 \d+ ms$/);
    const realRtt = Number(/(\d+) ms/.exec(await rtt.innerText())[1]);
    expect(realRtt).toBeLessThan(200);
    await expect(page.locator('#updown')).toHaveText(/^上传 \d+ B\/s · 下载 \d+ B\/s$/);
    // States a local lobby cannot produce in a few seconds, laid over the real reply.
    const cases = [
      ['far away but steady', { rttMs: 180, rttMedianMs: 170, lostLastMinute: 0, lostInRow: 0 }, 'ok', '大厅延迟 180 ms'],
      ['before the first pong', { rttMs: null, rttMedianMs: null, lostInRow: 0 }, 'wait', '大厅延迟：测量中'],
      ['slow: twice the usual and 50 ms more', { rttMs: 130, rttMedianMs: 60 }, 'slow', '大厅延迟 130 ms，平时约 60 ms'],
      ['twice the usual but under 50 ms more', { rttMs: 60, rttMedianMs: 25 }, 'ok', '大厅延迟 60 ms'],
      ['a ping lost in the last minute', { rttMs: 40, rttMedianMs: 40, lostLastMinute: 1 }, 'slow', '大厅延迟 40 ms，1 分钟内丢包 1 次'],
      ['the last three unanswered', { rttMs: 40, rttMedianMs: 40, lostLastMinute: 3, lostInRow: 3 }, 'lost', '大厅连续 3 次没有回应'],
    ];
    for (const [why, over, level, words] of cases) {
      await test.step(why, async () => {
        fill.lobby = { lostLastMinute: 0, lostInRow: 0, ...over };
        await expect(rtt).toHaveText(words, { timeout: 5000 });
        await expect(rtt).toHaveAttribute('data-level', level);
      });
    }
    const colour = (level) => page.evaluate((l) => {
      const probe = document.getElementById('rtt');
      probe.setAttribute('data-level', l);
      return getComputedStyle(probe).color;
    }, level);
    const colours = [await colour('ok'), await colour('slow'), await colour('lost')];
    expect(new Set(colours).size).toBe(3);
    // Frames that wait: the sign only past about 200 ms.
    fill.lobby = { rttMs: 40, rttMedianMs: 40, lostLastMinute: 0, lostInRow: 0, queuedBytes: 180000, queuedMs: 150 };
    await page.waitForTimeout(4000);
    await expect(page.locator('#queue')).toBeHidden();
    fill.lobby.queuedMs = 900;
    await expect(page.locator('#queue')).toBeVisible({ timeout: 5000 });
    await expect(page.locator('#queue')).toHaveText('⚠ 上传拥堵：176 KB 数据已排队 0.9 秒', { timeout: 5000 });
    fill.lobby = {};
    await expect(page.locator('#queue')).toBeHidden({ timeout: 5000 });
    await expect(rtt).toHaveAttribute('data-level', 'ok');

    // The game stops answering: datagrams it leaves unanswered.
    await expect(page.locator('#silent')).toBeHidden();
    word = 'noack';
    await expect(page.locator('#silent')).toBeVisible({ timeout: 12000 });
    await expect(page.locator('#silent')).toHaveText('⚠ 游戏没有响应：朋友在发数据，游戏已 5 秒没有回复任何人。');
    await expect(page.locator('#plist li .from')).toHaveText('↑0 B/s', { timeout: 6000 });
    await expect(page.locator('#plist li')).toHaveAttribute('data-state', 'flow');
    await shoot(page, 'players-silent');
    // Each follows the stale rule.
    fill.lobby = { queuedBytes: 50000, queuedMs: 900 };
    await expect(page.locator('#queue')).toBeVisible({ timeout: 5000 });
    const held = [];
    await page.route(/\/(state|relay)$/, (route) => { held.push(route); });
    await expect(page.locator('#pstale')).toHaveText(/^无法获取最新状态/, { timeout: 10000 });
    for (const sel of ['#rtt', '#updown', '#queue', '#silent']) await expect(page.locator(sel)).toBeHidden();
    await Promise.all(held.splice(0).map((r) => r.fallback()));
    await page.unroute(/\/(state|relay)$/);
    word = 'hello';
    fill.lobby = {};
    await expect(page.locator('#silent')).toBeHidden({ timeout: 8000 });
    await expect(rtt).toBeVisible();
  } finally {
    clearInterval(talk);
    friends.forEach((f) => f.close());
  }
  expect(errors).toEqual([]);
});

test('rates over about 5 s: friends who send alike read alike; bytes with units; the host\'s upload is the game\'s', async ({ page }) => {
  const errors = consoleErrors(page);
  // Two friends at one datagram a second, out of step with each other: a
  // poll's 1.8 s holds one or two of them in turn.
  const sentBy = (t, phase) => Math.floor(t - phase);
  const a = [], b = [];
  for (let i = 0; i < 12; i++) {
    a.push(sentBy(1.8 * (i + 1), 0.1) - sentBy(1.8 * i, 0.1));
    b.push(sentBy(1.8 * (i + 1), 0.95) - sentBy(1.8 * i, 0.95));
  }
  let ca = 10, cb = 10, up = 0, down = 0;
  const at = (s) => relay(s, [friend(7, ca, ca, 300, 1), friend(9, cb, cb, 300, 2)], line({ bytesUp: up, bytesDown: down }));
  const room = await scriptedRoom(page, at(10));
  const to = page.locator('#plist li .to');
  const from = page.locator('#plist li .from');
  const value = (t) => Number(/([\d.]+) B\/s/.exec(t)[1]);
  for (let i = 0; i < a.length; i++) {
    ca += a[i];
    cb += b[i];
    up += 250000 * 1.8;  // 250 kB/s up, 10 kB/s down
    down += 10000 * 1.8;
    await room.step(at(12 + 2 * i));
    if (i < 3) continue;  // about 5 s of replies
    const [ta, tb] = (await to.allInnerTexts()).map(value);
    expect(Math.max(ta, tb) / Math.min(ta, tb), `poll ${i}: ${ta} and ${tb}`).toBeLessThanOrEqual(1.25);
    const [fa, fb] = (await from.allInnerTexts()).map(value);
    expect(Math.max(fa, fb) / Math.min(fa, fb)).toBeLessThanOrEqual(1.25);
    expect(ta).toBeGreaterThanOrEqual(30);  // 40 bytes a second
    expect(ta).toBeLessThanOrEqual(50);
    await expect(page.locator('#updown')).toHaveText('上传 2.0 Mbit/s · 下载 9.8 KB/s');
  }
  await expect(page.locator('#plist li .rate').first()).toHaveAttribute('aria-label', /^上传 \d+ B\/s，下载 \d+ B\/s$/);
  await expect(page.locator('.legend .from')).toHaveText('↑ 上传：游戏发给朋友');
  await expect(page.locator('.legend .to')).toHaveText('↓ 下载：朋友发给游戏');
  expect(errors).toEqual([]);
});

test('the chart: its label and axis from the room\'s own age, a burst marked where it is cut, a reload of an old room', async ({ page }) => {
  const errors = consoleErrors(page);
  let sent = 0;
  const room = await scriptedRoom(page, relay(28, [friend(7, sent)]));
  const label = page.locator('#peak');
  // A young room: its life so far.
  const at = (seconds, extra = 0) => {
    sent += 18 + extra;  // ten a second, plus a burst
    return relay(seconds, [friend(7, sent)]);
  };
  await room.step(at(30));
  await room.step(at(32));
  await expect(label).toHaveText('开始至今 · 峰值 10 包/秒');
  await expect(page.locator('#chart')).toHaveAttribute('aria-label', '开始至今的流量');
  // Past its two minutes it says so, and each poll moves the points by the
  // same 1.8 s of a fixed 2-minute axis.
  await room.step(at(119));
  await room.step(at(121));
  await expect(label).toHaveText('近 2 分钟 · 峰值 10 包/秒');
  await room.step(at(123));
  const [to] = await chartPoints(page);
  expect(to.slice(-3).map((p) => p[0])).toEqual([232.8, 236.4, 240]);
  await expect(page.locator('#chart .cut')).toHaveCount(0);

  // One burst of 2000 a second: labelled as the peak, marked where the scale
  // cuts it, while the ordinary ten a second stay well clear of the baseline
  // (54) for the two minutes after.
  await room.step(at(125, 3600));
  await expect(page.locator('#chart .cut')).toHaveCount(1);
  const burstX = (await chartPoints(page))[0].slice(-1)[0][0];
  for (let s = 127; s < 160; s += 2) await room.step(at(s));
  await expect(label).toHaveText('近 2 分钟 · 峰值 2010 包/秒');
  await expect(page.locator('#chart')).toHaveAttribute('aria-label', '近 2 分钟的流量，高峰在顶部截平');
  const cut = page.locator('#chart .cut');
  await expect(cut).toHaveCount(1);
  const cx = await cut.evaluate((c) => (Number(c.getAttribute('x1')) + Number(c.getAttribute('x2'))) / 2);
  expect(cx).toBeCloseTo(burstX - 17 * 3.6, 0);
  for (const points of await chartPoints(page)) {
    const ordinary = points.filter((p, i) => i !== points.length - 18);
    expect(Math.max(...ordinary.map((p) => p[1]))).toBeLessThanOrEqual(44);
    expect(Math.min(...points.map((p) => p[1]))).toBeGreaterThanOrEqual(4);
  }

  // A reload of a room live for 5 h 59 min: the last two minutes at once.
  room.reply = relay(21540, [friend(7, 90000)]);
  const served = room.served;
  await page.reload();
  await pollUntil(page, () => expect(page.locator('#live')).toBeVisible({ timeout: 500 }));
  await expect.poll(() => room.served).toBeGreaterThan(served);
  await expect(page.locator('#plist li')).toHaveCount(1);
  await room.step(relay(21542, [friend(7, 90018)]));
  await expect(label).toHaveText('近 2 分钟 · 峰值 10 包/秒');
  await expect(page.locator('#uptime')).toHaveText('已中继 5 小时 59 分钟 · 最长 6 小时');
  const xs = (await chartPoints(page))[0].map((p) => p[0]);
  expect(xs[xs.length - 1]).toBe(240);
  for (let i = 1; i < xs.length; i++) if (xs[i] !== xs[i - 1]) expect(xs[i] - xs[i - 1]).toBeCloseTo(3.6, 5);
  expect(errors).toEqual([]);
});

test('a gap in the replies is drawn as a gap, and no rate spans it', async ({ page }) => {
  const errors = consoleErrors(page);
  let sent = 1000;
  const at = (s) => { sent += 18; return relay(s, [friend(7, sent)]); };
  const room = await scriptedRoom(page, at(10));
  for (let s = 12; s <= 20; s += 2) await room.step(at(s));
  expect((await chartRuns(page)).map((runs) => runs.length)).toEqual([1, 1]);
  // The replies hang for 32 s, then come again: what came in between was ten a second as before.
  let release;
  room.hold = new Promise((r) => { release = r; });
  const asked = room.asked;
  await page.clock.runFor(1800);
  await expect.poll(() => room.asked).toBeGreaterThan(asked);
  await page.clock.runFor(30600);
  await expect(page.locator('#pstale')).toBeVisible();
  sent += 320;
  room.reply = relay(54, [friend(7, sent)]);
  room.hold = null;
  const drawn = await replies(page);
  release();
  await expect.poll(() => replies(page)).toBeGreaterThan(drawn);
  await expect(page.locator('#pstale')).toBeHidden();
  await expect(page.locator('#plist li .to')).toHaveText('↓–');
  for (let s = 56; s <= 62; s += 2) await room.step(at(s));
  await expect(page.locator('#plist li .to')).toHaveText('↓400 B/s');
  const runs = await chartRuns(page);
  expect(runs.map((r) => r.length)).toEqual([2, 2]);
  for (const [before, after] of runs) {
    const end = Math.max(...before.map((p) => p[0]));
    const start = Math.min(...after.map((p) => p[0]));
    // 32.4 s of a young room's axis (its 62 s) with nothing drawn.
    expect(start - end).toBeGreaterThan(240 * 30 / 62);
  }
  expect(errors).toEqual([]);
});

test('rates: a reused number and replies that meet give no negative or giant rate', async ({ page }) => {
  const errors = consoleErrors(page);
  const room = await scriptedRoom(page, relay(8, [friend(7, 4982, 3982, 300)]));
  const to = page.locator('#plist li .to');
  const from = page.locator('#plist li .from');
  await room.step(relay(10, [friend(7, 5000, 4000, 300)]));
  await room.step(relay(12, [friend(7, 5018, 4018, 100)]));
  await expect(to).toHaveText('↓400 B/s');
  await expect(from).toHaveText('↑600 B/s');
  // The number's seat was given up and it came back on a new socket: its
  // counts start again.
  await room.step(relay(14, [friend(7, 9, 9, 100)]));
  await expect(to).toHaveText('↓–');
  await expect(from).toHaveText('↑–');
  await room.step(relay(16, [friend(7, 27, 27, 100)]));
  await expect(to).toHaveText('↓400 B/s');
  // A reply held until 10 ms before the next poll, whose reply then meets it.
  let release;
  room.hold = new Promise((r) => { release = r; });
  room.reply = relay(18, [friend(7, 63, 63, 100)]);
  const asked = room.asked;
  await page.clock.runFor(1800);
  await expect.poll(() => room.asked).toBeGreaterThan(asked);
  await page.clock.runFor(1790);
  room.hold = null;
  const drawn = await replies(page);
  release();
  await expect.poll(() => replies(page)).toBeGreaterThan(drawn);
  const near400 = /^↓(3[89]\d|4[01]\d) B\/s$/;
  await expect(to).toHaveText(near400);
  await room.step(relay(18, [friend(7, 64, 64, 100)]), 10);
  await expect(to).toHaveText(near400);
  await room.step(relay(20, [friend(7, 81, 81, 100)]));
  await expect(to).toHaveText(near400);
  await expect(page.locator('#peak')).toHaveText('开始至今 · 峰值 10 包/秒');
  for (const points of await chartPoints(page)) for (const [, y] of points) expect(y).toBeGreaterThanOrEqual(4);

  // The wall clock jumps an hour ahead (a time sync, a laptop waking up):
  // rates and the panel's age go by performance.now(), which it does not move.
  await page.clock.setSystemTime(await page.evaluate(() => Date.now()) + 3600000);
  await room.step(relay(22, [friend(7, 99, 99, 100), friend(9, 5, 5, 3900000)]));
  await expect(to.first()).toHaveText(near400);
  await expect(page.locator('#pstale')).toBeHidden();
  // And a friend silent for over an hour, in hours and minutes.
  await expect(page.locator('#pcount')).toHaveText('已连接 1 位玩家 · 1 位可能已离开');
  await expect(page.locator('#plist li').nth(1).locator('.pstate')).toHaveText('1 小时 5 分钟无数据，可能已离开（位置将让给下一位新朋友）');
  expect(errors).toEqual([]);
});

test('contrast of the panel\'s words and dots, live, stale and offline', async ({ page }) => {
  const errors = consoleErrors(page);
  const players = (s) => [friend(1, s * 10, s * 10, 0, 1), friend(2, s, s, 5000, 2), friend(3, s, s, 20000, 3), friend(4, s, s, 50000, 4)];
  const room = await scriptedRoom(page, relay(10, players(10), line({ rttMs: 300, rttMedianMs: 40 }), true));
  await room.step(relay(12, players(12), line({ rttMs: 300, rttMedianMs: 40, queuedMs: 900, queuedBytes: 9000 }), true));
  expect(await page.locator('#plist li').evaluateAll((ls) => ls.map((l) => l.getAttribute('data-state'))))
    .toEqual(['flow', 'quiet', 'idle', 'left']);
  await expect(page.locator('#silent')).toBeVisible();
  expect(await lowContrast(page)).toEqual([]);
  await room.step(relay(14, players(14), line({ lostInRow: 3, lostLastMinute: 3 })));
  await expect(page.locator('#rtt')).toHaveAttribute('data-level', 'lost');
  expect(await lowContrast(page)).toEqual([]);
  // Stale.
  let release;
  room.hold = new Promise((r) => { release = r; });
  const held = [];
  await page.route('**/state', (route) => { held.push(route); });
  await page.clock.runFor(7200);
  await expect(page.locator('#pstale')).toBeVisible();
  expect(await lowContrast(page)).toEqual([]);
  release();
  room.hold = null;
  // Offline.
  await page.unroute('**/state');
  await Promise.all(held.map((r) => r.abort('connectionrefused')));
  await page.route(/\/(state|relay)$/, (route) => route.abort('connectionrefused'));
  await pollUntil(page, () => expect(page.locator('#ended')).toBeVisible({ timeout: 500 }));
  expect(await lowContrast(page)).toEqual([]);
  void errors;
});
