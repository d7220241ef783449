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

test('the players panel: two friends arrive, one goes quiet, the chart, the narrow layout', async ({ page }) => {
  const seen = await watch(page);
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(e.message));
  const relayRequests = () => seen.requests.filter((r) => r.url().endsWith('/relay')).length;
  await page.goto(host.url);
  await page.locator('#ver').fill('2.98');
  await page.waitForTimeout(2000);  // a poll while no room is live asks nothing of the relay
  expect(relayRequests()).toBe(0);
  await page.locator('#start').click();
  await expect(page.locator('#live')).toBeVisible();
  await expect(page.locator('#pcount')).toHaveText('等待朋友加入');
  await expect(page.locator('#pempty')).toHaveText('地址已就绪，正在等朋友加入。把上方地址发给他们吧！');
  await expect(page.locator('#uptime')).toHaveText('已中继 不到 1 分钟 · 上限 6 小时');
  await expect(page.locator('#chart')).toBeHidden();

  const address = await page.locator('#addr').inputValue();
  const friends = [await player(address), await player(address)];
  const talk = friends.map((f, i) => setInterval(() => f.send(`friend ${i}`), 100));
  try {
    const rows = page.locator('#plist li');
    await expect(rows).toHaveCount(2, { timeout: 5000 });
    await expect(page.locator('#pcount')).toHaveText('已连接 2 位玩家');
    await expect(page.locator('#pempty')).toBeHidden();
    await expect(rows.locator('.pname')).toHaveText(['玩家 1', '玩家 2']);
    await expect(rows.nth(0)).toHaveAttribute('data-state', 'flow');
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'flow');
    // Datagrams per second each way, from two successive replies: about ten.
    await expect(rows.nth(1).locator('.to')).toHaveText(/^↑([5-9]|1[0-5])(\.\d)?$/, { timeout: 5000 });
    await expect(rows.nth(1).locator('.from')).toHaveText(/^ ↓([5-9]|1[0-5])(\.\d)?$/);

    // The second friend goes quiet: its dot turns amber, the first stays green.
    clearInterval(talk[1]);
    await expect(rows.nth(1)).toHaveAttribute('data-state', 'quiet', { timeout: 6000 });
    await expect(rows.nth(1).locator('.pstate')).toHaveText(/^安静 \d+ 秒$/);
    await expect(rows.nth(1).locator('.to')).toHaveText('↑0.0');
    await expect(rows.nth(0)).toHaveAttribute('data-state', 'flow');
    expect(await rows.nth(1).locator('.dot').evaluate((d) => getComputedStyle(d).backgroundColor))
      .not.toBe(await rows.nth(0).locator('.dot').evaluate((d) => getComputedStyle(d).backgroundColor));

    // The chart: both directions drawn from the page's own points, the peak named.
    const lines = page.locator('#chart polyline');
    await expect(lines).toHaveCount(2);
    const points = await lines.evaluateAll((ls) => ls.map((l) => l.getAttribute('points').split(' ').length));
    expect(Math.min(...points)).toBeGreaterThanOrEqual(3);
    await expect(page.locator('#peak')).toHaveText(/^开始至今 · 峰值 \d+(\.\d)? 包\/秒$/);
    await shoot(page, 'players');

    // Narrow: nothing wider than the screen, each player on one line.
    await page.setViewportSize({ width: 360, height: 780 });
    expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(360);
    for (const box of await rows.evaluateAll((ls) => ls.map((l) => l.getBoundingClientRect().toJSON()))) {
      expect(box.right).toBeLessThanOrEqual(360);
      expect(box.height).toBeLessThan(48);
    }
  } finally {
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
