#!/usr/bin/env node
// Velocast's CPU for proxied sources: one RTMP 720p25 H.264 source (passed
// through; its AAC recoded to Opus once) to 1 and to 4 viewers, and one
// 720p25 H.265 source over SRT recoded to H.264 (one recoder) to 4
// viewers. CPU is velocast's user + system time (/proc/<pid>/stat) over a
// window of steady play, as a share of one core. The ffmpeg publishers
// and Chromium run on the same machine.
//
//   scripts/netns-run node bench/proxy_cpu.js [window seconds]
//   VC_BUILD=build/x-rel ... (default build/release)
'use strict';
const fs = require('fs');
const path = require('path');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));
const S = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'proxy_servers.js'));

const WINDOW_S = parseFloat(process.argv[2] || '10');
const TICKS = 100;  // clock ticks per second (getconf CLK_TCK)

function cpuTicks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return parseInt(rest[11], 10) + parseInt(rest[12], 10);  // utime + stime
}

async function measure(env, context, name, streamid, viewers) {
  const pages = [];
  for (let i = 0; i < viewers; i++) pages.push(await E.openPlayer(context, env, streamid));
  const ready = await Promise.all(pages.map((p) => E.waitStats(p, (s) => s.frames > 25, 30000)));
  await E.sleep(2000);
  const pid = env.vc.p.pid;
  const a = await Promise.all(pages.map((p) => E.pageStats(p)));
  const t0 = Date.now();
  const c0 = cpuTicks(pid);
  await E.sleep(WINDOW_S * 1000);
  const c1 = cpuTicks(pid);
  const secs = (Date.now() - t0) / 1000;
  const b = await Promise.all(pages.map((p) => E.pageStats(p)));
  const cpu = ((c1 - c0) / TICKS / secs) * 100;
  const fps = b.map((s, i) => ((s.frames - a[i].frames) / secs).toFixed(1));
  for (const p of pages) await p.close({ runBeforeUnload: true });
  await E.sleep(2000);
  const ok = ready.every((s) => s && s.frames > 25);
  console.log(`${name}: velocast ${cpu.toFixed(1)} % of a core` +
    ` (frames/s decoded per viewer: ${fps.join(', ')}${ok ? '' : '; NOT ALL PLAYED'})`);
}

async function main() {
  const env = await E.makeEnv({ prefix: 'vc-pcpu-' });
  const ng = await S.startNginx(env.dir);
  const pub = S.publishRtmp(ng, 'cam', { gop: 50, size: '1280x720', bitrate: '2M' });
  await S.waitPublished(ng, 'cam');
  const srt = await S.startSrt(env.dir, { streamid: 'live/hevc' });
  S.writeProxyConfig(env, [
    { suffix: 'rtmp720', url: `rtmp://127.0.0.1:${ng.port}/live/cam` },
    { suffix: 'hevc720', url: `srt://127.0.0.1:${srt.port}?streamid=live/hevc`, ondemand: 1 },
  ]);
  await E.startServers(env);
  const { context, close } = await E.launchBrowser();
  let feed = null;
  try {
    await measure(env, context, 'RTMP 720p25 H.264 passed through, 1 viewer', 'myapp/rtmp720', 1);
    await measure(env, context, 'RTMP 720p25 H.264 passed through, 4 viewers', 'myapp/rtmp720', 4);
    await pub.stop();  // its encoder would compete with the H.265 one
    feed = srt.feed({ codec: 'h265', gop: 50, size: '1280x720' });
    await E.sleep(3000);
    await measure(env, context, 'SRT 720p25 H.265 recoded to H.264, 4 viewers', 'myapp/hevc720', 4);
  } finally {
    await close();
    await E.stopServers(env);
    await pub.stop();
    if (feed) await feed.stop();
    await srt.stop();
    await ng.stop();
  }
  fs.rmSync(env.dir, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
