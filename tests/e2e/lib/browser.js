// Launches the Debian Chromium headless with the flags WebRTC needs inside a
// loopback-only network namespace.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const { chromium } = require(path.join(__dirname, '..', '..', 'node_modules', 'playwright-core'));

async function launchBrowser(extraArgs = [], options = {}) {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vc-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
      '--use-fake-device-for-media-stream', '--autoplay-policy=no-user-gesture-required',
      ...extraArgs,
    ],
    ...options,
  });
  const close = async () => {
    await context.close().catch(() => {});
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  // Ends the browser at once, as a crash or a lost machine would: nothing
  // it would send on a close goes out.
  const kill = () => spawnSync('pkill', ['-KILL', '-f', userDataDir]);
  return { context, close, kill };
}

module.exports = { launchBrowser };
