#!/usr/bin/env node
// Threads, CPU and wake-ups of velocast idle and with 1, 4 and 16 viewers of
// one file (640x360 H.264 at 25 frames/s passed through, Opus audio), all
// started at the same moment. Velocast runs pinned to two cores, Chromium
// to others (taskset), so that the browser's decoding does not eat the
// server's share.
//
//   scripts/netns-run node bench/velocast_threads.js [window seconds] [counts]
//   VC_BUILD=build/x ... (default build/release); counts e.g. 0,1,4,16 (a
//   count above the build's session limit is skipped)
//
// Per count: velocast's threads (/proc/<pid>/status), its CPU (utime +
// stime of /proc/<pid>/stat over the window, % of one core, and per
// viewer), its wake-ups per second (voluntary and involuntary context
// switches of all its threads, /proc/<pid>/task/*/status), its RSS, and
// whether every viewer played.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));

const WINDOW_S = parseFloat(process.argv[2] || '10');
const COUNTS = (process.argv[3] || '0,1,4,16').split(',').map((n) => parseInt(n, 10));
const TICKS = 100;  // clock ticks per second (getconf CLK_TCK)
const SERVER_CORES = process.env.VC_BENCH_SERVER_CORES || '2,3';
const BROWSER_CORES = process.env.VC_BENCH_BROWSER_CORES || '4-13';
const CLIP = 'h264_360p.mp4';

function makeClip(dir, secs) {
  const out = path.join(dir, CLIP);
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=640x360:rate=25:duration=${secs}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${secs}`,
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '50', '-b:v', '1M',
    '-c:a', 'aac', '-shortest', out], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('ffmpeg failed');
}

function statusField(file, name) {
  const m = fs.readFileSync(file, 'utf8').match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'));
  return m ? parseInt(m[1], 10) : 0;
}

function cpuTicks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return parseInt(rest[11], 10) + parseInt(rest[12], 10);  // utime + stime
}

// Context switches of every thread now alive (threads that ended are lost,
// which a steady window does not have).
function switches(pid) {
  let n = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const f = `/proc/${pid}/task/${t}/status`;
      n += statusField(f, 'voluntary_ctxt_switches') + statusField(f, 'nonvoluntary_ctxt_switches');
    } catch (e) { /* the thread ended */ }
  }
  return n;
}

async function window(pid) {
  const c0 = cpuTicks(pid), s0 = switches(pid), t0 = Date.now();
  await E.sleep(WINDOW_S * 1000);
  const c1 = cpuTicks(pid), s1 = switches(pid), secs = (Date.now() - t0) / 1000;
  return {
    cpu: ((c1 - c0) / TICKS / secs) * 100,
    wakeups: (s1 - s0) / secs,
    threads: statusField(`/proc/${pid}/status`, 'Threads'),
    rss: statusField(`/proc/${pid}/status`, 'VmRSS') / 1024,
  };
}

async function measure(env, context, viewers) {
  const pages = await Promise.all(Array.from({ length: viewers },
    () => E.openPlayer(context, env, `myapp/${CLIP}?ae=OPUS`)));
  const ready = await Promise.all(pages.map((p) => E.waitStats(p, (s) => s.frames > 25, 40000)));
  const played = ready.filter((s) => s && s.frames > 25).length;
  await E.sleep(2000);
  const w = await window(env.vc.p.pid);
  for (const p of pages) await p.close({ runBeforeUnload: true });
  await E.waitSessions(env, (s) => s.length === 0, 10000);
  const per = viewers ? `, ${(w.cpu / viewers).toFixed(2)} % per viewer` : '';
  const wake = viewers ? `, ${((w.wakeups - env.idleWakeups) / viewers).toFixed(0)} per viewer` : '';
  console.log(`${String(viewers).padStart(2)} viewers: threads ${w.threads}, CPU ${w.cpu.toFixed(1)} % of a core${per}` +
    `, wake-ups ${w.wakeups.toFixed(0)}/s${wake}, RSS ${w.rss.toFixed(0)} MiB, played ${played}/${viewers}`);
  return w;
}

async function main() {
  const env = await E.makeEnv({ prefix: 'vc-threads-', loopNums: 50 });
  makeClip(env.dir, 60);
  const cfg = path.join(env.dir, 'velocast.cfg');
  fs.writeFileSync(cfg, fs.readFileSync(cfg, 'utf8').replace('<http_max_user>32', '<http_max_user>64'));
  env.mp = E.start(E.MEETPOINT, ['-c', 'meetpoint.cfg'], env.dir);
  if (!await E.waitFor(() => env.mp.out.includes('Signal server run at'), 10000)) throw new Error('meetpoint');
  env.vc = E.start('taskset', ['-c', SERVER_CORES, E.VELOCAST, '-c', 'velocast.cfg'], env.dir);
  if (!await E.waitFor(() => env.vc.out.includes('See the log file'), 20000)) throw new Error(env.vc.out);
  // Chromium through a wrapper that pins it.
  const chromium = path.join(env.dir, 'chromium-pinned');
  fs.writeFileSync(chromium, `#!/bin/sh\nexec taskset -c ${BROWSER_CORES} /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  const { context, close } = await E.launchBrowser([], { executablePath: chromium });
  env.idleWakeups = 0;
  console.log(`velocast on cores ${SERVER_CORES}, Chromium on ${BROWSER_CORES}, ${WINDOW_S} s windows, ${os.cpus().length} cores`);
  try {
    for (const n of COUNTS) {
      const w = await measure(env, context, n);
      if (n === 0) env.idleWakeups = w.wakeups;
    }
  } finally {
    await close();
    await E.stopServers(env);
  }
  E.finish(env);
}

main().catch((e) => { console.error(e); process.exit(1); });
