'use strict';
// The guide's picture of a self-check report: the real program's report
// (against the local lobby, with a stand-in game on its port), shown as a
// console window shows it, in Chromium. The guide shows a report in which
// every check passed; with KESTRUNE_SCREENSHOTS set the test refreshes
// docs/self-check.png. Taken with KESTRUNE_E2E_RUNNER=wine, the report is the
// Windows program's.
const { test, expect } = require('@playwright/test');
const path = require('node:path');
const { startGame, startLobby, selfCheck } = require('../e2e/helpers');

const docs = path.resolve(__dirname, '..', '..', 'docs');
const columns = 120;  // a console window of Windows Terminal's usual width

const escapeHtml = (s) => s.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

test('a self-check report in a console window', async ({ page }) => {
  const lobby = await startLobby();
  const game = await startGame(undefined, 'any4');
  let report;
  try {
    report = await selfCheck();
  } finally {
    await Promise.all([game.stop(), lobby.stop()]);
  }
  expect(report.code, report.out).toBe(0);
  expect(Object.values(report.checks).map((c) => `${c.name}:${c.status}`), report.out).toEqual(
    ['system', 'port-rule', 'game', 'bundle', 'network', 'tls', 'lobby', 'keepalive', 'close'].map((n) => `${n}:ok`));
  // As the window shows it after the last line: cmd's own pause prompt.
  const shown = [...report.lines, '', '请按任意键继续. . .'];
  await page.setContent(`<!doctype html><meta charset="utf-8"><style>
    body { margin: 0; background: #1e1e1e; }
    .title { background: #2d2d2d; color: #ddd; font: 13px "Microsoft YaHei", "Noto Sans CJK SC", sans-serif;
             padding: 8px 12px; }
    pre { margin: 0; padding: 10px 12px; color: #ccc; width: ${columns}ch; white-space: pre-wrap; word-break: break-all;
          font: 14px/1.35 "Noto Sans Mono CJK SC", "DejaVu Sans Mono", monospace; }
  </style><div class="title">C:\\Windows\\System32\\cmd.exe - 自检.cmd</div><pre>${escapeHtml(shown.join('\n'))}</pre>`);
  if (process.env.KESTRUNE_SCREENSHOTS) {
    await page.setViewportSize({ width: 1100, height: 400 });
    await page.screenshot({ path: path.join(docs, 'self-check.png'), fullPage: true });
  }
});
