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

test('the players panel: two friends arrive, one leaves while the game still sends to him, the narrow layout', async ({ page }) => {
  test.setTimeout(120000);  // a friend counts as gone only after 40 s of his own silence
  const seen = await watch(page);
  const errors = consoleErrors(page);
  const relayRequests = () => seen.requests.filter((r) => r.url().endsWith('/relay')).length;
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.waitForTimeout(2000);  // a poll while no room is live asks nothing of the relay
  expect(relayRequests()).toBe(0);
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  await expect(page.locator('#pcount')).toHaveText('等待朋友加入');
  await expect(page.locator('#uptime')).toHaveText('已中继不到 1 分钟 · 最长 6 小时');
  await expect(page.locator('#chart')).toBeHidden();
  // The invitation is said once, by the note under the address.
  await expect(page.locator('#live')).toContainText('请朋友按 F10 粘贴上方地址加入。');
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
    // Datagrams per second each way, from two successive replies: about ten.
    await expect(rows.nth(1).locator('.to')).toHaveText(/^↑([5-9]|1[0-5])(\.\d)?$/, { timeout: 5000 });
    await expect(rows.nth(1).locator('.from')).toHaveText(/^ ↓([5-9]|1[0-5])(\.\d)?$/);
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
      await expect(page.locator('#pstale')).toHaveText(/^无法获取最新数据/, { timeout: 10000 });
      await shoot(page, 'players-stale');
      await Promise.all(held.splice(0).map((r) => r.continue()));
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
    await expect(rows.nth(1).locator('.to')).toHaveText('↑0.0');
    await expect(rows.nth(1).locator('.from')).toHaveText(/^ ↓([5-9]|1[0-5])(\.\d)?$/);
    await expect(rows.nth(0)).toHaveAttribute('data-state', 'flow');
    expect(await rows.nth(1).locator('.dot').evaluate((d) => getComputedStyle(d).backgroundColor))
      .not.toBe(await rows.nth(0).locator('.dot').evaluate((d) => getComputedStyle(d).backgroundColor));
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'idle', { timeout: 12000 });
    await expect(rows.nth(1).locator('.pstate')).toHaveText(/^\d\d 秒无数据，可能已掉线$/);
    await expect(page.locator('#pcount')).toHaveText('已连接 2 位玩家');
    // Past the sweep's 40 s he is no longer counted as connected, and is listed last.
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'left', { timeout: 40000 });
    await expect(rows.nth(1).locator('.pstate')).toHaveText(/^(4\d 秒|1 分钟)无数据，可能已离开$/);
    await expect(rows.nth(1).locator('.pname')).toHaveText('玩家 2');
    await expect(page.locator('#pcount')).toHaveText('已连接 1 位玩家 · 1 位可能已离开');
    await expect(rows.nth(1).locator('.from')).toHaveText(/^ ↓([5-9]|1[0-5])(\.\d)?$/);
    await shoot(page, 'players-left');

    // Narrow: nothing wider than the screen, and no player's words cut short.
    await page.setViewportSize({ width: 360, height: 780 });
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(360);
    for (const box of await rows.evaluateAll((ls) => ls.map((l) => l.getBoundingClientRect().toJSON()))) {
      expect(box.right).toBeLessThanOrEqual(360);
      expect(box.height).toBeLessThan(72);
    }
    const cut = await page.locator('#plist li > span').evaluateAll((spans) =>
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
  await expect(async () => {
    await page.clock.runFor(1800);
    await expect(page.locator('#live')).toBeVisible({ timeout: 500 });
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
  room.expectDrawing = () => page.evaluate(() => {
    window.__drawn = new Promise((r) => new MutationObserver((_, o) => { o.disconnect(); r(); })
      .observe(document.getElementById('plist'), { childList: true }));
  });
  room.drawn = () => page.evaluate(() => window.__drawn);
  // Runs the clock by ms with reply as the relay's answer; waits for the rows to be drawn.
  room.step = async (reply, ms = 1800) => {
    room.reply = reply;
    await room.expectDrawing();
    const served = room.served;
    await page.clock.runFor(ms);
    await expect.poll(() => room.served).toBeGreaterThan(served);
    await room.drawn();
  };
  return room;
}

const friend = (number, toGame, fromGame = toGame, idleMs = 0) =>
  ({ number, toGame, fromGame, bytesToGame: toGame * 40, bytesFromGame: fromGame * 60, idleMs });
const relay = (seconds, players) => ({ live: true, seconds, players, dropped: 0 });
// The chart's polylines as [x, y] pairs: datagrams to the game, then the game's.
const chartPoints = (page) => page.locator('#chart polyline').evaluateAll((ls) =>
  ls.map((l) => l.getAttribute('points').split(' ').map((p) => p.split(',').map(Number))));

test('a stale panel: polls that hang or get a wrong answer, then the assistant gone', async ({ page }) => {
  const seen = await watch(page);
  const errors = consoleErrors(page);
  await goLive(page);
  const f = await player(await page.locator('#addr').inputValue());
  const talk = setInterval(() => f.send('hello'), 100);
  try {
    const row = page.locator('#plist li');
    await expect(async () => {
      await page.clock.runFor(1800);
      await expect(row).toHaveAttribute('data-state', 'flow', { timeout: 500 });
      await expect(row.locator('.to')).toHaveText(/^↑[1-9]/, { timeout: 500 });
    }).toPass();
    const polled = seen.requests.length;
    await page.clock.runFor(1800);  // a poll answered, so the panel's data is from now
    await expect.poll(() => seen.requests.slice(polled).filter((r) => r.url().endsWith('/relay') && r.response()).length)
      .toBeGreaterThan(0);
    const panel = page.locator('#players');
    const stale = page.locator('#pstale');
    await expect(stale).toBeHidden();

    const held = [];
    const faults = [
      ['the replies never come', (route) => { held.push(route); }, /^无法获取最新数据，下面是 [5-8] 秒前的情况。$/],
      ['something else answers', (route) => route.fulfill({ status: 404, contentType: 'text/plain', body: '404 page not found' }),
        /^无法获取最新数据，下面是 [5-8] 秒前的情况。$/],
    ];
    for (const [why, fault, says] of faults) {
      await test.step(why, async () => {
        await page.route(/\/(state|relay)$/, fault);
        await page.clock.runFor(3600);  // two polls: not stale yet
        await expect(panel).not.toHaveClass(/stale/);
        await page.clock.runFor(3600);
        await expect(stale).toHaveText(says);
        await expect(panel).toHaveClass(/stale/);
        await expect(row.locator('.rate')).toBeHidden();
        expect(await page.locator('#plist').evaluate((l) => getComputedStyle(l).filter)).toBe('grayscale(1)');
        await Promise.all(held.splice(0).map((r) => r.continue()));
        await page.unroute(/\/(state|relay)$/);
        await page.clock.runFor(1800);
        await expect(stale).toBeHidden();
        await expect(panel).not.toHaveClass(/stale/);
        await expect(row).toHaveAttribute('data-state', 'flow');
      });
    }

    // The assistant is gone: its port refuses, which only no program at all does.
    host.child.kill('SIGKILL');
    await host.exited;
    await page.clock.runFor(3600);
    await expect(page.locator('#err')).toHaveText('助手未连接，请重新打开程序。');
    await page.clock.runFor(3600);
    await expect(stale).toHaveText(/^助手已退出或无法连接，下面是 [5-8] 秒前的情况。$/);
    await expect(panel).toHaveClass(/stale/);
    await page.clock.runFor(60000);
    await expect(stale).toHaveText('助手已退出或无法连接，下面是 1 分钟前的情况。');
  } finally {
    clearInterval(talk);
    f.close();
  }
  expect(errors.filter((e) => !/Failed to load resource|404/.test(e))).toEqual([]);
  await clean(page, seen);
});

test('the chart: its label and axis from the room\'s own age, a burst, a reload of an old room', async ({ page }) => {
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

  // One burst of 2000 a second: labelled as the peak, while the ordinary
  // ten a second stay well clear of the baseline (54) for the two minutes after.
  await room.step(at(125, 3600));
  for (let s = 127; s < 160; s += 2) await room.step(at(s));
  await expect(label).toHaveText('近 2 分钟 · 峰值 2010 包/秒');
  for (const line of await chartPoints(page)) {
    const ordinary = line.filter((p, i) => i !== line.length - 18);
    expect(Math.max(...ordinary.map((p) => p[1]))).toBeLessThanOrEqual(44);
    expect(Math.min(...line.map((p) => p[1]))).toBeGreaterThanOrEqual(4);
  }

  // A reload of a room live for 5 h 59 min: the last two minutes at once.
  room.reply = relay(21540, [friend(7, 90000)]);
  const served = room.served;
  await page.reload();
  await expect(async () => {
    await page.clock.runFor(1800);
    await expect(page.locator('#live')).toBeVisible({ timeout: 500 });
  }).toPass();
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

test('rates: a reused number and replies that meet give no negative or giant rate', async ({ page }) => {
  const errors = consoleErrors(page);
  const room = await scriptedRoom(page, relay(8, [friend(7, 4982, 3982, 300)]));
  const to = page.locator('#plist li .to');
  const from = page.locator('#plist li .from');
  await room.step(relay(10, [friend(7, 5000, 4000, 300)]));
  await room.step(relay(12, [friend(7, 5018, 4018, 100)]));
  await expect(to).toHaveText('↑10');
  // The number's seat was given up and it came back on a new socket: its
  // counts start again.
  await room.step(relay(14, [friend(7, 9, 9, 100)]));
  await expect(to).toHaveText('↑–');
  await expect(from).toHaveText(' ↓–');
  await room.step(relay(16, [friend(7, 27, 27, 100)]));
  await expect(to).toHaveText('↑10');
  // A reply held until 10 ms before the next poll, whose reply then meets it.
  let release;
  room.hold = new Promise((r) => { release = r; });
  room.reply = relay(18, [friend(7, 63, 63, 100)]);
  const asked = room.asked;
  await page.clock.runFor(1800);
  await expect.poll(() => room.asked).toBeGreaterThan(asked);
  await page.clock.runFor(1790);
  room.hold = null;
  await room.expectDrawing();
  release();
  await room.drawn();
  await expect(to).toHaveText('↑10');  // 36 in 3.59 s
  await room.step(relay(18, [friend(7, 64, 64, 100)]), 10);
  await expect(to).toHaveText('↑10');
  await room.step(relay(20, [friend(7, 81, 81, 100)]));
  await expect(to).toHaveText('↑9.9');  // 18 in 1.81 s
  await expect(page.locator('#peak')).toHaveText('开始至今 · 峰值 10 包/秒');
  for (const line of await chartPoints(page)) for (const [, y] of line) expect(y).toBeGreaterThanOrEqual(4);

  // The wall clock jumps an hour ahead (a time sync, a laptop waking up):
  // rates and the panel's age go by performance.now(), which it does not move.
  await page.clock.setSystemTime(await page.evaluate(() => Date.now()) + 3600000);
  await room.step(relay(22, [friend(7, 99, 99, 100), friend(9, 5, 5, 3900000)]));
  await expect(to.first()).toHaveText('↑10');
  await expect(page.locator('#pstale')).toBeHidden();
  // And a friend silent for over an hour, in hours and minutes.
  await expect(page.locator('#pcount')).toHaveText('已连接 1 位玩家 · 1 位可能已离开');
  await expect(page.locator('#plist li').nth(1).locator('.pstate')).toHaveText('1 小时 5 分钟无数据，可能已离开');
  expect(errors).toEqual([]);
});
