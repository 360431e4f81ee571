#!/usr/bin/env node
// Velocast's CPU per viewer: a 720p25 H.264 file passed through (packetizer,
// SRTP, sockets) to 1 and to 4 viewers, and a 720p25 file recoded (decoder
// and encoder per session) to 1 viewer. CPU is velocast's user + system
// time (/proc/<pid>/stat) over a window of steady play, as a share of one
// core.
//
//   scripts/netns-run node bench/velocast_cpu.js [window seconds]
//   VC_BUILD=build/x-rel ... (default build/release)
'use strict';
const fs = require('fs');
const path = require('path');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));

const WINDOW_S = parseFloat(process.argv[2] || '10');
const TICKS = 100;  // clock ticks per second (getconf CLK_TCK)
const CASES = [
  { name: 'pass-through 720p25, 1 viewer', clip: 'h264_720p.mp4', viewers: 1 },
  { name: 'pass-through 720p25, 4 viewers', clip: 'h264_720p.mp4', viewers: 4 },
  { name: 'recoded 720p25 (High, B-frames), 1 viewer', clip: 'h264_720p_high.mp4', viewers: 1 },
];

function cpuTicks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return parseInt(rest[11], 10) + parseInt(rest[12], 10);  // utime + stime
}

async function measure(env, context, c) {
  const pages = [];
  for (let i = 0; i < c.viewers; i++) pages.push(await E.openPlayer(context, env, `myapp/${c.clip}?ae=OPUS`));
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
  await E.sleep(1500);
  const ok = ready.every((s) => s && s.frames > 25);
  console.log(`${c.name}: velocast ${cpu.toFixed(1)} % of a core, ${(cpu / c.viewers).toFixed(1)} % per viewer` +
    ` (frames/s decoded per viewer: ${fps.join(', ')}${ok ? '' : '; NOT ALL PLAYED'})`);
  return cpu;
}

async function main() {
  const env = await E.makeEnv({ prefix: 'vc-cpu-' });
  for (const c of CASES) E.makeClip(env.dir, c.clip, 60);
  await E.startServers(env);
  const { context, close } = await E.launchBrowser();
  try {
    for (const c of CASES) await measure(env, context, c);
  } finally {
    await close();
    await E.stopServers(env);
  }
  fs.rmSync(env.dir, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
