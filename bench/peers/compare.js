#!/usr/bin/env node
// Side by side: velocast and Janus's streaming plugin serve the same clip
// (30 s 720p25 H.264 Constrained Baseline, key frame every 2 s, Opus) to
// headless Chromium on this machine. For each server: the time to first
// frame (connect request to the first decoded frame, the first viewer after
// the server started and the median of the next runs) and, for each viewer
// count (1, 4, 16), the server process's CPU seconds per viewer over a window
// of steady play, its threads and its resident memory. Only the server
// process counts: Janus's ffmpeg feed is left out, while velocast reads and
// demuxes the file once per session itself. With --starts N, velocast alone:
// N rounds of 16 viewers started at the same moment, how many rounds all
// played.
//
//   bench/peers/run [--runs 5] [--window 20] [--repeat 1] [--only velocast|janus]
//                   [--counts 1,4,16] [--light-from 16] [--starts 10]
// (run inside the rig's namespace; bench/peers/run sets it up and pins
// Chromium and the servers to separate cores).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const E = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));
const { startJanus, MOUNTS } = require('./janus.js');
const { makeClip, cpuTicks, pageServer, CLIP, LIGHT_CLIP } = require('./rig.js');

function arg(name, dflt) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : dflt;
}
const RUNS = parseInt(arg('runs', '5'), 10);
const WINDOW_S = parseFloat(arg('window', '20'));
const REPEAT = parseInt(arg('repeat', '1'), 10);
const ONLY = arg('only', '');
const VC_PARAMS = arg('params', '');  // e.g. "?ae=OPUS"
// With --perf DIR, the 4-viewer window of each server is profiled
// (perf record, cpu-clock, call graphs) into DIR/<server>.data; the CPU
// figures of such a run include perf's own cost.
const PERF_DIR = arg('perf', '');
const JANUS_IP = process.env.RIG_IP || '10.99.0.1';
const COUNTS = arg('counts', '1,4,16').split(',').map((x) => parseInt(x, 10)).filter((x) => x > 0);
// Viewer counts from this one on play the lighter clip (0: never).
const LIGHT_FROM = parseInt(arg('light-from', '0'), 10);
const STARTS = parseInt(arg('starts', '0'), 10);
// Cores of the servers (velocast, meetpoint, Janus, its feed); Chromium and
// this script keep the others (bench/peers/run starts them there).
const SERVER_CPUS = process.env.RIG_SERVER_CPUS || '';
const TICKS = 100;

const median = (a) => {
  const s = a.filter(Number.isFinite).sort((x, y) => x - y);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN;
};


// ---- one viewer's time to first frame --------------------------------------

async function ttffOnce(context, env, streamid) {
  const p = await E.openPlayer(context, env, streamid);
  await p.waitForFunction(() => window.__vc && window.__vc.t.frame !== undefined, null, { timeout: 20000 }).catch(() => {});
  const t = await p.evaluate(() => window.__vc.t).catch(() => ({}));
  await p.close({ runBeforeUnload: true });
  return t.frame !== undefined && t.connect !== undefined ? t.frame - t.connect : NaN;
}

async function ttffRuns(context, env, streamid, afterEach) {
  const out = [];
  for (let i = 0; i < RUNS; i++) {
    out.push(await ttffOnce(context, env, streamid));
    if (afterEach) await afterEach();
    await E.sleep(500);
  }
  return out;
}

// ---- threads, memory, cores -------------------------------------------------

function pin(pid) {
  if (!SERVER_CPUS || !pid) return;
  // Every thread, and the ones it makes later (they inherit it).
  spawnSync('taskset', ['-a', '-p', '-c', SERVER_CPUS, String(pid)], { stdio: 'ignore' });
}

const figures = (pid) => E.procFigures(pid);

// ---- CPU per viewer ---------------------------------------------------------

function startPerf(pid, name) {
  if (!PERF_DIR) return null;
  fs.mkdirSync(PERF_DIR, { recursive: true });
  const out = path.resolve(PERF_DIR, `${name}.data`);
  const p = spawn('perf', ['record', '-e', 'cpu-clock', '-F', '999', '-g', '-p', String(pid), '-o', out], { stdio: 'ignore' });
  return p;
}

async function stopPerf(p) {
  if (!p) return;
  const done = new Promise((resolve) => p.on('exit', resolve));
  p.kill('SIGINT');
  await done;
}

async function cpuPerViewer(context, env, streamid, viewers, pid, perfName) {
  const idle = figures(pid);
  const pages = [];
  for (let i = 0; i < viewers; i++) pages.push(await E.openPlayer(context, env, streamid));
  const ready = await Promise.all(pages.map((p) => E.waitStats(p, (s) => s.frames > 25, 45000)));
  await E.sleep(2000);
  const a = await Promise.all(pages.map((p) => E.pageStats(p)));
  const perf = perfName ? startPerf(pid, perfName) : null;
  const t0 = Date.now();
  const c0 = cpuTicks(pid);
  await E.sleep(WINDOW_S * 1000);
  const c1 = cpuTicks(pid);
  const busy = figures(pid);
  await stopPerf(perf);
  const secs = (Date.now() - t0) / 1000;
  const b = await Promise.all(pages.map((p) => E.pageStats(p)));
  for (const p of pages) await p.close({ runBeforeUnload: true });
  const fps = b.map((s, i) => (s.frames - a[i].frames) / secs);
  const ok = ready.every((s) => s && s.frames > 25) && fps.every((f) => f > 20);
  const cpuS = (c1 - c0) / TICKS * (WINDOW_S / secs);  // CPU seconds over exactly the window
  return { perViewer: cpuS / viewers, fps, ok, audio: b[0].audioCodec, video: b[0].videoCodec, idle, busy, viewers };
}

// The CPU window at every viewer count, the lighter clip from LIGHT_FROM on.
async function cpuCounts(context, env, sid, sidLight, pid, name, settle) {
  const out = {};
  for (const n of COUNTS) {
    const light = LIGHT_FROM > 0 && n >= LIGHT_FROM;
    out[n] = await cpuPerViewer(context, env, light ? sidLight : sid, n, pid, n === 4 ? name : null);
    out[n].light = light;
    await settle();
  }
  return out;
}

// Rounds of 16 viewers started at the same moment: those in which all 16
// played.
async function startRounds(context, env, sid) {
  let good = 0;
  const detail = [];
  for (let i = 0; i < STARTS; i++) {
    const pages = await Promise.all(Array.from({ length: 16 }, () => E.openPlayer(context, env, sid)));
    const st = await Promise.all(pages.map((p) => E.waitStats(p, (s) => s.frames > 5, 30000)));
    const played = st.filter((s) => s && s.frames > 5).length;
    const list = await E.waitSessions(env, (l) => l.length === 16 && l.every((x) => x.state === 'media'), 5000);
    detail.push(played);
    if (played === 16 && list) good++;
    await Promise.all(pages.map((p) => p.close({ runBeforeUnload: true })));
    await E.waitSessions(env, (l) => l.length === 0, 10000);
    await E.sleep(500);
  }
  return { good, detail };
}

// ---- velocast ---------------------------------------------------------------

async function runVelocast(clip, light) {
  const env = await E.makeEnv({ prefix: 'rig-vc-', logLevel: 1, loopNums: 1000,
    vcExtra: '<max_sessions>16</max_sessions>' });
  fs.symlinkSync(clip, path.join(env.dir, CLIP));
  fs.symlinkSync(light, path.join(env.dir, LIGHT_CLIP));
  await E.startServers(env);
  pin(env.vc.p.pid);
  pin(env.mp.p.pid);
  const { context, close } = await E.launchBrowser();
  const sid = `myapp/${CLIP}${VC_PARAMS}`;
  const sidLight = `myapp/${LIGHT_CLIP}${VC_PARAMS}`;
  const waitRelease = () => E.waitSessions(env, (l) => l.length === 0, 10000);
  const r = {};
  try {
    r.first = await ttffOnce(context, env, sid);
    await waitRelease();
    await E.sleep(500);
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      runs.push(await ttffOnce(context, env, sid));
      await waitRelease();
      await E.sleep(500);
    }
    r.ttff = runs;
    r.cpu = await cpuCounts(context, env, sid, sidLight, env.vc.p.pid, 'velocast', async () => {
      await waitRelease();
      await E.sleep(2000);
    });
    if (STARTS > 0) r.starts = await startRounds(context, env, sidLight);
  } finally {
    await close();
    await E.stopServers(env);
  }
  fs.rmSync(env.dir, { recursive: true, force: true });
  return r;
}

// ---- Janus ------------------------------------------------------------------

// One Janus with its feed of clip: the first-frame runs (with ttff), then
// the CPU window at each of counts.
async function janusWith(clip, counts, ttff) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rig-janus-'));
  const jp = await startJanus({ dir, clip, ip: JANUS_IP, iface: process.env.RIG_IFACE || 'rig0', httpPort: await E.freePort() });
  pin(jp.janus.p.pid);
  pin(jp.feed.p.pid);
  const srv = await pageServer(jp.base);
  const env = { httpPort: srv.address().port };
  const { context, close } = await E.launchBrowser();
  const r = { cpu: {} };
  try {
    await E.sleep(1000);  // the feed's first key frame
    if (ttff) {
      r.first = await ttffOnce(context, env, String(MOUNTS.plain.id));
      await E.sleep(500);
      r.ttff = await ttffRuns(context, env, String(MOUNTS.plain.id));
      r.ttffKf = await ttffRuns(context, env, String(MOUNTS.keyframe.id));
    }
    for (const n of counts) {
      r.cpu[n] = await cpuPerViewer(context, env, String(MOUNTS.plain.id), n, jp.janus.p.pid, n === 4 ? 'janus' : null);
      await E.sleep(3000);
    }
  } finally {
    await close();
    srv.close();
    await jp.stop();
  }
  fs.rmSync(dir, { recursive: true, force: true });
  return r;
}

async function runJanus(clip, light) {
  const isLight = (n) => LIGHT_FROM > 0 && n >= LIGHT_FROM;
  const r = await janusWith(clip, COUNTS.filter((n) => !isLight(n)), true);
  const heavy = COUNTS.filter(isLight);
  if (heavy.length) {
    const l = await janusWith(light, heavy, false);
    for (const n of heavy) r.cpu[n] = { ...l.cpu[n], light: true };
  }
  return r;
}

// ---- report -----------------------------------------------------------------

const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : '-');
const cs = (c) => (c ? `${c.perViewer.toFixed(3)} CPU-s${c.ok ? '' : ' (NOT ALL PLAYED)'}` : '-');
const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;

function report(v, j) {
  console.log(`\nPer viewer count: CPU-s per viewer over ${WINDOW_S} s (server process only), the server's threads and ` +
    'resident memory while they play (idle before them); time to first frame (connect request to first decoded frame):');
  const row = (name, a, b, ratio) => console.log(`  ${name.padEnd(44)}${String(a).padStart(24)}${String(b).padStart(24)}${String(ratio).padStart(10)}`);
  row('', 'velocast', 'janus', 'ratio');
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) : '-');
  const get = (r, n) => (r && r.cpu ? r.cpu[n] : null);
  for (const n of COUNTS) {
    const a = get(v, n);
    const b = get(j, n);
    const clip = (a || b) && (a || b).light ? ' (360p)' : '';
    row(`CPU per viewer, ${n} viewer${n > 1 ? 's' : ''}${clip}`, cs(a), cs(b), ratio(a && a.perViewer, b && b.perViewer));
    row(`  threads, ${n} (idle)`, a ? `${a.busy.threads} (${a.idle.threads})` : '-', b ? `${b.busy.threads} (${b.idle.threads})` : '-', '');
    row(`  RSS, ${n} (idle)`, a ? `${mib(a.busy.rssKiB)} (${mib(a.idle.rssKiB)})` : '-',
      b ? `${mib(b.busy.rssKiB)} (${mib(b.idle.rssKiB)})` : '-', '');
  }
  for (const [name, r] of [['velocast', v], ['janus', j]]) {
    if (!r || !r.cpu) continue;
    const ns = COUNTS.filter((n) => r.cpu[n] && !r.cpu[n].light);
    if (ns.length > 1) {
      const lo = r.cpu[ns[0]];
      const hi = r.cpu[ns[ns.length - 1]];
      console.log(`  ${name}: RSS per added viewer (${ns[0]} to ${ns[ns.length - 1]}, same clip) ` +
        `${((hi.busy.rssKiB - lo.busy.rssKiB) / 1024 / (hi.viewers - lo.viewers)).toFixed(2)} MiB`);
    }
  }
  if (v && j) {
    row(`first frame, median of ${RUNS}`, ms(median(v.ttff)), ms(median(j.ttff)), ratio(median(v.ttff), median(j.ttff)));
    row(`first frame, median of ${RUNS}, janus videobufferkf`, ms(median(v.ttff)), ms(median(j.ttffKf)), ratio(median(v.ttff), median(j.ttffKf)));
    row('first frame, first viewer after start', ms(v.first), ms(j.first), ratio(v.first, j.first));
  }
  for (const [name, r] of [['velocast', v], ['janus', j]]) {
    if (!r) continue;
    console.log(`  ${name}: first frame runs ${r.ttff.map((x) => x.toFixed(0)).join(' ')} ms` +
      (r.ttffKf ? `; with videobufferkf ${r.ttffKf.map((x) => x.toFixed(0)).join(' ')} ms` : '') +
      `; first after start ${ms(r.first)}`);
    for (const n of COUNTS) {
      const c = r.cpu[n];
      if (c) console.log(`  ${name}: ${n} viewers ${cs(c)}; received ${c.video} + ${c.audio}; frames/s ${c.fps.map((x) => x.toFixed(1)).join(', ')}`);
    }
    if (r.starts) console.log(`  ${name}: 16 viewers started at once all played in ${r.starts.good} of ${STARTS} rounds (played: ${r.starts.detail.join(', ')})`);
  }
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'rig-clip-'));
  const clip = makeClip(work);
  const light = makeClip(work, 'light');
  if (SERVER_CPUS) console.log(`servers on cores ${SERVER_CPUS}, Chromium on ${process.env.RIG_BROWSER_CPUS || 'the rest'}`);
  for (let i = 0; i < REPEAT; i++) {
    if (REPEAT > 1) console.log(`\n=== round ${i + 1} of ${REPEAT}`);
    const v = ONLY === 'janus' ? null : await runVelocast(clip, light);
    const j = ONLY === 'velocast' ? null : await runJanus(clip, light);
    report(v, j);
  }
  fs.rmSync(work, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
