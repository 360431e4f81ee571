#!/usr/bin/env node
// Glass-to-glass latency of a desktop stream: a small X client on Xvfb
// (1280x720x24) draws the wall clock as a row of black and white blocks
// (milliseconds, 22 bits) whenever the millisecond changes; headless
// Chromium plays myapp/screenlive and, for every frame it presents, reads
// the blocks back from the decoded picture (canvas drawImage and
// getImageData) and subtracts them from its own clock (same machine).
// Reports the median and the 95th percentile, with libframegrab.so beside
// the program and with the paced thread (a copy of the program without the
// library). Goal: a median under 100 ms.
//
//   scripts/netns-run node bench/desktop_latency.js [seconds] [fps]
//   VC_BUILD=build/x-rel ... (default build/release)
'use strict';
const path = require('path');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));
const D = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'desk_env.js'));

const SECONDS = parseInt(process.argv[2] || '20', 10);
const FPS = parseInt(process.argv[3] || '25', 10);
const BLOCK = 40;

async function measure(context, x, bin, label) {
  const env = await E.makeEnv({ prefix: 'vc-bench-lat-', logLevel: 3 });
  await E.startServers(env, { DISPLAY: x.display }, bin);
  try {
    const page = await E.openPlayer(context, env, `myapp/screenlive?fps=${FPS}`);
    const st = await E.waitStats(page, (s) => s.frames > 10, 20000);
    if (!st || st.frames <= 10) throw new Error(`${label}: no picture`);
    await D.startClockReader(page, 0, 0, BLOCK);
    await E.sleep(SECONDS * 1000);
    const c = await D.readClock(page);
    const end = await E.pageStats(page);
    await page.close({ runBeforeUnload: true });
    const n = c.lat.length;
    console.log(`${label.padEnd(34)} frames ${String(n).padStart(5)} (${(n / SECONDS).toFixed(1)}/s, unread ${c.bad})` +
      `  median ${D.percentile(c.lat, 50)} ms  p95 ${D.percentile(c.lat, 95)} ms` +
      `  min ${Math.min(...c.lat)} ms  max ${Math.max(...c.lat)} ms  decoded ${end.frames}`);
    return { median: D.percentile(c.lat, 50), p95: D.percentile(c.lat, 95) };
  } finally {
    await E.stopServers(env);
    require('fs').rmSync(env.dir, { recursive: true, force: true });
  }
}

async function main() {
  const x = await D.startXvfb('1280x720x24');
  const scratch = await E.makeEnv({ prefix: 'vc-bench-x-' });
  const xc = await D.startXClient(scratch.dir, x.display);
  if ((await xc.cmd(`clock 0 0 ${BLOCK}`)) !== 'ok') throw new Error('the X client cannot draw the clock');
  const { context, close } = await E.launchBrowser();
  const nolib = D.programWithoutLibrary(E.VELOCAST);
  console.log(`glass-to-glass latency, 1280x720 desktop at ${FPS} fps, ${SECONDS} s each`);
  try {
    await measure(context, x, E.VELOCAST, 'libframegrab.so');
    await measure(context, x, nolib.bin, 'paced thread (no library)');
  } finally {
    await close();
    nolib.remove();
    await xc.stop();
    await x.stop();
    require('fs').rmSync(scratch.dir, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
