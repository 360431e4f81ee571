#!/usr/bin/env node
// Side by side: velocast and Janus's streaming plugin serve the same clip
// (30 s 720p25 H.264 Constrained Baseline, key frame every 2 s, Opus) to
// headless Chromium on this machine. For each server: the time to first
// frame (connect request to the first decoded frame, the first viewer after
// the server started and the median of the next runs) and the server
// process's CPU seconds per viewer over a window of steady play with 1 and
// 4 viewers. Only the server process counts: Janus's ffmpeg feed is left
// out, while velocast reads and demuxes the file once per session itself.
//
//   bench/peers/run [--runs 5] [--window 20] [--repeat 1] [--only velocast|janus]
// (run inside the rig's namespace; bench/peers/run sets it up).
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const E = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));
const { startJanus, MOUNTS } = require('./janus.js');
const { makeClip, cpuTicks, pageServer, CLIP } = require('./rig.js');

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
  const pages = [];
  for (let i = 0; i < viewers; i++) pages.push(await E.openPlayer(context, env, streamid));
  const ready = await Promise.all(pages.map((p) => E.waitStats(p, (s) => s.frames > 25, 30000)));
  await E.sleep(2000);
  const a = await Promise.all(pages.map((p) => E.pageStats(p)));
  const perf = perfName ? startPerf(pid, perfName) : null;
  const t0 = Date.now();
  const c0 = cpuTicks(pid);
  await E.sleep(WINDOW_S * 1000);
  const c1 = cpuTicks(pid);
  await stopPerf(perf);
  const secs = (Date.now() - t0) / 1000;
  const b = await Promise.all(pages.map((p) => E.pageStats(p)));
  for (const p of pages) await p.close({ runBeforeUnload: true });
  const fps = b.map((s, i) => (s.frames - a[i].frames) / secs);
  const ok = ready.every((s) => s && s.frames > 25) && fps.every((f) => f > 20);
  const cpuS = (c1 - c0) / TICKS * (WINDOW_S / secs);  // CPU seconds over exactly the window
  return { perViewer: cpuS / viewers, fps, ok, audio: b[0].audioCodec, video: b[0].videoCodec };
}

// ---- velocast ---------------------------------------------------------------

async function runVelocast(clip) {
  const env = await E.makeEnv({ prefix: 'rig-vc-', logLevel: 1, loopNums: 1000 });
  fs.symlinkSync(clip, path.join(env.dir, CLIP));
  await E.startServers(env);
  const { context, close } = await E.launchBrowser();
  const sid = `myapp/${CLIP}${VC_PARAMS}`;
  const released = () => E.countLog(env, /rtc_sua_set_idle_sua, p_sua=/);
  const waitRelease = async (n) => { await E.waitFor(() => released() > n, 10000); };
  const r = {};
  try {
    let n = released();
    r.first = await ttffOnce(context, env, sid);
    await waitRelease(n);
    await E.sleep(500);
    const runs = [];
    for (let i = 0; i < RUNS; i++) {
      n = released();
      runs.push(await ttffOnce(context, env, sid));
      await waitRelease(n);
      await E.sleep(500);
    }
    r.ttff = runs;
    r.cpu1 = await cpuPerViewer(context, env, sid, 1, env.vc.p.pid);
    await E.sleep(2000);
    r.cpu4 = await cpuPerViewer(context, env, sid, 4, env.vc.p.pid, 'velocast');
  } finally {
    await close();
    await E.stopServers(env);
  }
  fs.rmSync(env.dir, { recursive: true, force: true });
  return r;
}

// ---- Janus ------------------------------------------------------------------

async function runJanus(clip) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rig-janus-'));
  const jp = await startJanus({ dir, clip, ip: JANUS_IP, iface: process.env.RIG_IFACE || 'rig0', httpPort: await E.freePort() });
  const srv = await pageServer(jp.base);
  const env = { httpPort: srv.address().port };
  const { context, close } = await E.launchBrowser();
  const r = {};
  try {
    await E.sleep(1000);  // the feed's first key frame
    r.first = await ttffOnce(context, env, String(MOUNTS.plain.id));
    await E.sleep(500);
    r.ttff = await ttffRuns(context, env, String(MOUNTS.plain.id));
    r.ttffKf = await ttffRuns(context, env, String(MOUNTS.keyframe.id));
    r.cpu1 = await cpuPerViewer(context, env, String(MOUNTS.plain.id), 1, jp.janus.p.pid);
    await E.sleep(2000);
    r.cpu4 = await cpuPerViewer(context, env, String(MOUNTS.plain.id), 4, jp.janus.p.pid, 'janus');
  } finally {
    await close();
    srv.close();
    await jp.stop();
  }
  fs.rmSync(dir, { recursive: true, force: true });
  return r;
}

// ---- report -----------------------------------------------------------------

const ms = (v) => (Number.isFinite(v) ? `${v.toFixed(0)} ms` : '-');
const cs = (c) => (c ? `${c.perViewer.toFixed(3)} CPU-s${c.ok ? '' : ' (NOT ALL PLAYED)'}` : '-');

function report(v, j) {
  console.log(`\nCPU-s per viewer over ${WINDOW_S} s (server process only), time to first frame (connect request to first decoded frame):`);
  const row = (name, a, b, ratio) => console.log(`  ${name.padEnd(44)}${String(a).padStart(22)}${String(b).padStart(22)}${String(ratio).padStart(10)}`);
  row('', 'velocast', 'janus', 'ratio');
  const ratio = (a, b) => (Number.isFinite(a) && Number.isFinite(b) && b > 0 ? (a / b).toFixed(2) : '-');
  if (v && j) {
    row('CPU per viewer, 1 viewer', cs(v.cpu1), cs(j.cpu1), ratio(v.cpu1.perViewer, j.cpu1.perViewer));
    row('CPU per viewer, 4 viewers', cs(v.cpu4), cs(j.cpu4), ratio(v.cpu4.perViewer, j.cpu4.perViewer));
    row(`first frame, median of ${RUNS}`, ms(median(v.ttff)), ms(median(j.ttff)), ratio(median(v.ttff), median(j.ttff)));
    row(`first frame, median of ${RUNS}, janus videobufferkf`, ms(median(v.ttff)), ms(median(j.ttffKf)), ratio(median(v.ttff), median(j.ttffKf)));
    row('first frame, first viewer after start', ms(v.first), ms(j.first), ratio(v.first, j.first));
  }
  for (const [name, r] of [['velocast', v], ['janus', j]]) {
    if (!r) continue;
    console.log(`  ${name}: first frame runs ${r.ttff.map((x) => x.toFixed(0)).join(' ')} ms` +
      (r.ttffKf ? `; with videobufferkf ${r.ttffKf.map((x) => x.toFixed(0)).join(' ')} ms` : '') +
      `; first after start ${ms(r.first)}`);
    console.log(`  ${name}: 1 viewer ${cs(r.cpu1)}, 4 viewers ${cs(r.cpu4)}; received ${r.cpu4.video} + ${r.cpu4.audio}` +
      `; frames/s ${r.cpu4.fps.map((x) => x.toFixed(1)).join(', ')}`);
  }
}

async function main() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'rig-clip-'));
  const clip = makeClip(work);
  for (let i = 0; i < REPEAT; i++) {
    if (REPEAT > 1) console.log(`\n=== round ${i + 1} of ${REPEAT}`);
    const v = ONLY === 'janus' ? null : await runVelocast(clip);
    const j = ONLY === 'velocast' ? null : await runJanus(clip);
    report(v, j);
  }
  fs.rmSync(work, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
