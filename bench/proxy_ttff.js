#!/usr/bin/env node
// Time to first frame for a viewer of a running RTMP proxy whose source
// has one key frame every 4 s: with the GOP cache (the viewer starts from
// the cached key frame) and without it (the viewer waits for the next key
// frame), median of 10 each. Measured in Chromium from the page's connect
// request to its first decoded frame shown; velocast's own figure is the
// time from DTLS done to the first frame sent.
//
//   scripts/netns-run node bench/proxy_ttff.js [runs]
//   VC_BUILD=build/x-rel ... (default build/release)
'use strict';
const path = require('path');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));
const S = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'proxy_servers.js'));

const RUNS = parseInt(process.argv[2] || '10', 10);
const WAIT_RE = /first video frame (\d+) ms after the connect: .*completed (\d+)/;

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN;
};

async function runCase(env, context, streamid) {
  const page = [];
  const server = [];
  for (let i = 0; i < RUNS; i++) {
    const before = S.logLines(env, WAIT_RE).length;
    const released = E.countLog(env, /rtc_sua_set_idle_sua, p_sua=/);
    const p = await E.openPlayer(context, env, streamid);
    await p.waitForFunction(() => window.__vc && window.__vc.t.frame !== undefined, null, { timeout: 30000 })
      .catch(() => {});
    const t = await p.evaluate(() => window.__vc.t);
    await E.waitFor(() => S.logLines(env, WAIT_RE).length > before, 3000);
    const lines = S.logLines(env, WAIT_RE);
    const m = WAIT_RE.exec(lines[lines.length - 1] || '');
    await p.close({ runBeforeUnload: true });
    if (t.frame === undefined) {
      console.log(`  run ${i + 1}: no frame`);
      continue;
    }
    page.push(t.frame - t.connect);
    if (m) server.push(parseInt(m[1], 10) - parseInt(m[2], 10));
    console.log(`  run ${i + 1}: ${(t.frame - t.connect).toFixed(0)} ms (first frame ${m ? parseInt(m[1], 10) - parseInt(m[2], 10) : '?'} ms after DTLS)`);
    await E.waitFor(() => E.countLog(env, /rtc_sua_set_idle_sua, p_sua=/) > released, 10000);
    await E.sleep(300 + Math.random() * 700);  // joins spread over the GOP
  }
  return { page: median(page), server: median(server), max: Math.max(...page) };
}

async function main() {
  const env = await E.makeEnv({ prefix: 'vc-pttff-', logLevel: 1 });
  const ng = await S.startNginx(env.dir);
  const pub = S.publishRtmp(ng, 'cam', { gop: 100, size: '1280x720', bitrate: '2M' });
  await S.waitPublished(ng, 'cam');
  const url = `rtmp://127.0.0.1:${ng.port}/live/cam`;
  S.writeProxyConfig(env, [{ suffix: 'cached', url }, { suffix: 'uncached', url, gop_cache: 0 }]);
  await E.startServers(env);
  const { context, close } = await E.launchBrowser();
  const res = {};
  try {
    await E.sleep(5000);  // both proxies connected and a GOP in the cache
    for (const name of ['cached', 'uncached']) {
      console.log(`${name} (720p25 H.264, key frame every 4 s):`);
      res[name] = await runCase(env, context, `myapp/${name}`);
    }
  } finally {
    await close();
    await E.stopServers(env);
    await pub.stop();
    await ng.stop();
  }
  for (const name of ['cached', 'uncached']) {
    const r = res[name];
    if (!r) continue;
    console.log(`${name}: median connect -> first frame shown ${r.page.toFixed(0)} ms (max ${r.max.toFixed(0)}), ` +
      `first frame sent ${r.server.toFixed(0)} ms after DTLS`);
  }
  console.log('goal: cached < 500 ms');
  require('fs').rmSync(env.dir, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
