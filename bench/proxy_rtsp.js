#!/usr/bin/env node
// RTSP pass-through through the media proxy: the latency velocast adds
// (from the source's RTP packet that completes a video access unit to the
// SRTP packet that ends it towards a browser, captured on loopback with
// kernel time stamps; median and p99), and velocast's CPU for one 1080p25
// H.264 RTSP source (GStreamer's server, RTP over UDP) to 1 and to 4
// viewers in Chromium. CPU is velocast's user + system time over the
// window, as a share of one core.
//
//   scripts/netns-run node bench/proxy_rtsp.js [window seconds]
//   VC_BUILD=build/x-rel ... (default build/release)
//   VC_BENCH_SIZE=640x360 ... (the source's picture size, default 1920x1080)
'use strict';
const fs = require('fs');
const path = require('path');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));
const S = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'proxy_servers.js'));

const WINDOW_S = parseFloat(process.argv[2] || '10');
const TICKS = 100;  // clock ticks per second (getconf CLK_TCK)
const SIZE = process.env.VC_BENCH_SIZE || '1920x1080';  // picture size of the source

function cpuTicks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return parseInt(rest[11], 10) + parseInt(rest[12], 10);  // utime + stime
}

async function measure(env, context, viewers) {
  const pages = [];
  for (let i = 0; i < viewers; i++) pages.push(await E.openPlayer(context, env, 'myapp/cam'));
  const ready = await Promise.all(pages.map((p) => E.waitStats(p, (s) => s.frames > 25, 30000)));
  await E.sleep(1000);
  const sniff = E.start(S.PY, [path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'proxy_rtp_sniff.py'), '--skip', '0'],
    env.dir);
  await E.waitFor(() => sniff.out.includes('ready'), 5000);
  const pid = env.vc.p.pid;
  const a = await Promise.all(pages.map((p) => E.pageStats(p)));
  const t0 = Date.now();
  const c0 = cpuTicks(pid);
  await E.sleep(WINDOW_S * 1000);
  const c1 = cpuTicks(pid);
  const secs = (Date.now() - t0) / 1000;
  sniff.p.kill('SIGTERM');
  await E.exitWithin(sniff, 10000);
  const b = await Promise.all(pages.map((p) => E.pageStats(p)));
  const cpu = ((c1 - c0) / TICKS / secs) * 100;
  const fps = b.map((s, i) => ((s.frames - a[i].frames) / secs).toFixed(1));
  let lat = {};
  try { lat = JSON.parse(sniff.out.trim().split('\n').pop()); } catch (e) { lat = {}; }
  for (const p of pages) await p.close({ runBeforeUnload: true });
  await E.sleep(2000);
  const ok = ready.every((s) => s && s.frames > 25);
  console.log(`${SIZE} 25 fps RTSP H.264 passed through, ${viewers} viewer(s): velocast ${cpu.toFixed(1)} % of a core; ` +
    `(frames/s decoded per viewer: ${fps.join(', ')}${ok ? '' : '; NOT ALL PLAYED'})`);
  const f = lat.first || {};
  const l = lat.last || {};
  console.log(`  added latency, unit complete in -> its first packet out: median ${f.median_ms} ms, p99 ${f.p99_ms} ms, ` +
    `max ${f.max_ms} ms (${f.units} units)`);
  console.log(`  added latency, unit complete in -> its last packet out:  median ${l.median_ms} ms, p99 ${l.p99_ms} ms, ` +
    `max ${l.max_ms} ms`);
}

async function main() {
  const env = await E.makeEnv({ prefix: 'vc-prtsp-' });
  const srv = await S.startRtsp(env.dir, ['--size', SIZE, '--fps', '25']);
  S.writeProxyConfig(env, [{ suffix: 'cam', url: `rtsp://127.0.0.1:${srv.port}/h264-pcma`, transfer: 'UDP' }]);
  await E.startServers(env);
  const { context, close } = await E.launchBrowser();
  try {
    await E.sleep(3000);
    await measure(env, context, 1);
    await measure(env, context, 4);
  } finally {
    await close();
    await E.stopServers(env);
    await srv.stop();
  }
  console.log('goal: added latency under 5 ms');
  fs.rmSync(env.dir, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
