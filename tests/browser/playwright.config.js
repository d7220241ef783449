'use strict';
// The control page in Debian's Chromium; no browser is ever downloaded.
const os = require('node:os');
const path = require('node:path');
const { defineConfig } = require('@playwright/test');

module.exports = defineConfig({
  testDir: __dirname,
  testMatch: '*.spec.js',
  workers: 1,  // the tests hold the game's fixed UDP port
  fullyParallel: false,
  timeout: 60000,
  reporter: [['list']],
  outputDir: path.join(os.tmpdir(), 'kestrune-playwright'),
  use: {
    browserName: 'chromium',
    launchOptions: {
      executablePath: '/usr/bin/chromium',
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    },
  },
});
