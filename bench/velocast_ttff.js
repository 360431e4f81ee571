#!/usr/bin/env node
// Time to first frame: from the browser's connect request to the first video
// frame decoded and shown in Chromium, for a pass-through file and a recoded
// file, median of 10 each. Where the time goes comes from the page (offer
// received, own gathering, ICE, DTLS, first frame) and from velocast's debug
// line for the session (source opened, key and certificate, offer sent,
// answer applied, DTLS-SRTP done, first frame sent).
//
//   scripts/netns-run node bench/velocast_ttff.js [runs]
//   VC_BUILD=build/x-rel ... (default build/release)
'use strict';
const path = require('path');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));

const RUNS = parseInt(process.argv[2] || '10', 10);
const CASES = [
  { name: 'pass-through (H.264 CB 720p25)', clip: 'h264_720p.mp4' },
  { name: 'recoded (H.264 High + B-frames 720p25)', clip: 'h264_720p_high.mp4' },
];
const TIMES = /first video frame (\d+) ms after the connect: media (\d+), peer connection (\d+), offer (\d+), answer (\d+), completed (\d+)(?: \(DTLS (\d+)\))?/g;

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN;
};
const fmt = (v) => (Number.isFinite(v) ? v.toFixed(0).padStart(6) : '     -');

async function runCase(env, context, c) {
  const page = [];
  const server = [];
  for (let i = 0; i < RUNS; i++) {
    const before = E.readLog(env).match(TIMES) || [];
    const released = E.countLog(env, /rtc_sua_set_idle_sua, p_sua=/);
    const p = await E.openPlayer(context, env, `myapp/${c.clip}`);
    await p.waitForFunction(() => window.__vc && window.__vc.t.frame !== undefined, null, { timeout: 30000 })
      .catch(() => {});
    const t = await p.evaluate(() => window.__vc.t);
    await p.close({ runBeforeUnload: true });
    const line = await E.waitFor(() => {
      const all = [...E.readLog(env).matchAll(TIMES)];
      return all.length > before.length ? all[all.length - 1] : null;
    }, 5000);
    if (t.frame === undefined || t.connect === undefined) {
      console.log(`  run ${i + 1}: no frame`);
      continue;
    }
    const r = {
      total: t.frame - t.connect, offer: t.invite - t.connect, gathered: t.gathered - t.connect,
      ice: t.ice - t.connect, dtls: t.dtls - t.connect,
    };
    page.push(r);
    if (line) {
      const n = line.slice(1).map((x) => (x === undefined ? NaN : parseInt(x, 10)));
      server.push({ first: n[0], media: n[1], peer: n[2], offer: n[3], answer: n[4], completed: n[5], dtls: n[6] });
    }
    console.log(`  run ${i + 1}: ${r.total.toFixed(0)} ms`);
    await E.waitFor(() => E.countLog(env, /rtc_sua_set_idle_sua, p_sua=/) > released, 10000);
  }
  return { page, server };
}

function report(c, res) {
  const m = (arr, k) => median(arr.map((x) => x[k]));
  console.log(`\n${c.name}: median of ${res.page.length} runs`);
  console.log(`  connect -> first frame shown in Chromium      ${fmt(m(res.page, 'total'))} ms`);
  console.log('  browser side (from its connect request):');
  console.log(`    offer received                              ${fmt(m(res.page, 'offer'))} ms`);
  console.log(`    own gathering complete (answer sent)        ${fmt(m(res.page, 'gathered'))} ms`);
  console.log(`    ICE connected                               ${fmt(m(res.page, 'ice'))} ms`);
  console.log(`    DTLS connected                              ${fmt(m(res.page, 'dtls'))} ms`);
  console.log('  velocast side (from its connect request):');
  console.log(`    source opened (demuxer, codecs)             ${fmt(m(res.server, 'media'))} ms`);
  console.log(`    peer connection (key, certificate)          ${fmt(m(res.server, 'peer'))} ms`);
  console.log(`    offer sent (gathering)                      ${fmt(m(res.server, 'offer'))} ms`);
  console.log(`    answer applied                              ${fmt(m(res.server, 'answer'))} ms`);
  console.log(`    DTLS-SRTP done (handshake ${fmt(m(res.server, 'dtls')).trim()} ms)           ${fmt(m(res.server, 'completed'))} ms`);
  console.log(`    first video frame sent                      ${fmt(m(res.server, 'first'))} ms`);
  return m(res.page, 'total');
}

async function main() {
  const env = await E.makeEnv({ prefix: 'vc-ttff-', logLevel: 1 });
  for (const c of CASES) E.makeClip(env.dir, c.clip, 30);
  await E.startServers(env);
  const { context, close } = await E.launchBrowser();
  const totals = [];
  try {
    // One warm-up session: the first start of a codec loads its libraries.
    const w = await E.openPlayer(context, env, `myapp/${CASES[0].clip}`);
    await w.waitForFunction(() => window.__vc && window.__vc.t.frame !== undefined, null, { timeout: 30000 }).catch(() => {});
    await w.close({ runBeforeUnload: true });
    await E.sleep(1000);
    for (const c of CASES) {
      console.log(c.name);
      const res = await runCase(env, context, c);
      totals.push(report(c, res));
    }
  } finally {
    await close();
    await E.stopServers(env);
  }
  console.log(`\nsummary: pass-through ${totals[0].toFixed(0)} ms, recoded ${totals[1].toFixed(0)} ms (goal: pass-through < 1000 ms)`);
  require('fs').rmSync(env.dir, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
