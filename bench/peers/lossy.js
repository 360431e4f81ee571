#!/usr/bin/env node
// The lossy run of the side-by-side rig: velocast and Janus's streaming
// plugin serve the same clip (30 s 720p25 H.264 Constrained Baseline, key
// frame every 2 s, Opus) to two headless Chromium pages viewed at once, while
// nftables drops a share of the servers' RTP to the browser on arrival
// (RTCP, STUN, DTLS and signaling untouched): 0 %, 1 %, 3 %, and 1 % with
// 100 ms one-way delay (policy routing through a tun device and a user-space
// delayer, the kernel here has no netem). For each: decoded frames per second
// and seconds stopped over the window, side by side, with velocast's CPU per
// viewer. Stopped is what Chromium itself counts as frozen or paused
// (totalFreezesDuration: a frame shown more than three frame times and
// 150 ms after the one before; totalPausesDuration: 5 s or more). With --perf DIR the 3 % window of velocast is profiled and the
// share of its samples in the packet history and the retransmissions is
// printed.
//
//   bench/peers/run --lossy [--window 30] [--repeat 1] [--perf DIR] [--plain] [--cases 0,1,3,1d]
// (--plain adds a third page: velocast with rtcp_feedback 0, as before.)
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const E = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));
const N = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'lib', 'lossy_net.js'));
const W = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'lib', 'playback_watch.js'));
const Delay = require('./delay.js');
const { startJanus, MOUNTS } = require('./janus.js');
const { makeClip, cpuTicks, pageServer, CLIP } = require('./rig.js');

function arg(name, dflt) {
  const i = process.argv.indexOf('--' + name);
  return i > 0 && i + 1 < process.argv.length ? process.argv[i + 1] : dflt;
}
const WINDOW_S = parseFloat(arg('window', '30'));
const PERF_DIR = arg('perf', '');
const PLAIN = process.argv.includes('--plain');
const REPEAT = parseInt(arg('repeat', '1'), 10);
const SERVER_IP = process.env.RIG_IP || '10.99.0.1';
const TICKS = 100;
// The page's own 100 ms samples: a stretch without a new decoded frame
// longer than this is shown too.
const STOP_MS = 200;

const ALL_CASES = {
  0: { name: '0 %', loss: 0, delay: 0 },
  1: { name: '1 %', loss: 1, delay: 0 },
  3: { name: '3 %', loss: 3, delay: 0 },
  '1d': { name: '1 % with 100 ms one-way delay', loss: 1, delay: 100 },
};
const CASES = arg('cases', '0,1,3,1d').split(',').map((k) => ALL_CASES[k]).filter(Boolean);

// ---- the servers ------------------------------------------------------------

async function startVelocast(clip, extra) {
  const env = await E.makeEnv({ prefix: 'rig-vc-', logLevel: 1, loopNums: 1000, vcExtra: extra });
  fs.symlinkSync(clip, path.join(env.dir, CLIP));
  await E.startServers(env);
  return env;
}

async function startJanusSide(clip) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'rig-janus-'));
  const jp = await startJanus({ dir, clip, ip: SERVER_IP, iface: process.env.RIG_IFACE || 'rig0',
    httpPort: await E.freePort() });
  const srv = await pageServer(jp.base);
  return { dir, jp, srv, env: { httpPort: srv.address().port } };
}

// ---- one viewer -------------------------------------------------------------

// Stretches without a new frame longer than STOP_MS, in seconds, between
// two page times (from the page's 100 ms samples of frames decoded).
async function stoppedSeconds(page, from, to) {
  const samples = await page.evaluate(() => (window.__watch ? window.__watch.samples : []));
  const inside = samples.filter(([t]) => t >= from && t <= to);
  if (inside.length < 2) return (to - from) / 1000;
  let stopped = 0;
  let since = inside[0][0];
  const add = (t) => {
    if (t - since > STOP_MS) stopped += t - since;
    since = t;
  };
  for (let i = 1; i < inside.length; i++) {
    if (inside[i][1] !== inside[i - 1][1]) add(inside[i][0]);
  }
  add(inside[inside.length - 1][0]);
  return stopped / 1000;
}

function viewerResult(a, b, sampled) {
  const secs = (b.t - a.t) / 1000;
  return {
    fps: (b.frames - a.frames) / secs,
    stopped: b.freezeSecs - a.freezeSecs + b.pauseSecs - a.pauseSecs,
    sampled,
    lost: b.lost - a.lost,
    retransmitted: b.retransmitted - a.retransmitted,
    nacks: b.nacks - a.nacks,
    plis: b.plis - a.plis,
    packets: b.packets - a.packets,
    jb: (b.jbDelay - a.jbDelay) / Math.max(1, b.jbCount - a.jbCount),
    jbTarget: (b.jbTarget - a.jbTarget) / Math.max(1, b.jbCount - a.jbCount),
  };
}

// ---- profile ----------------------------------------------------------------

function startPerf(pid, name) {
  if (!PERF_DIR) return null;
  fs.mkdirSync(PERF_DIR, { recursive: true });
  const out = path.resolve(PERF_DIR, `${name}.data`);
  return { out, p: spawn('perf', ['record', '-e', 'cpu-clock', '-F', '999', '-g', '-p', String(pid), '-o', out],
    { stdio: 'ignore' }) };
}

async function stopPerf(perf) {
  if (!perf) return;
  const done = new Promise((resolve) => perf.p.on('exit', resolve));
  perf.p.kill('SIGINT');
  await done;
}

// Share of the samples whose call chain passes through the packet history
// or the resend path (the feedback's reading included), and the split by
// what it holds.
const FEEDBACK_FUNCTIONS = {
  history: /^rtp_history_put/,
  resend: /^(pc_handle_feedback|pc_resend|rtcp_read_feedback)/,
};

function profileShare(file) {
  const r = spawnSync('perf', ['script', '-i', file, '-F', 'ip,sym'], { encoding: 'utf8', maxBuffer: 1 << 30 });
  if (r.status !== 0) return null;
  const out = { samples: 0, history: 0, resend: 0 };
  for (const block of r.stdout.split(/\n\s*\n/)) {
    const frames = block.split('\n').map((l) => l.trim().split(/\s+/)[1] || '').filter(Boolean);
    if (!frames.length) continue;
    out.samples++;
    for (const [k, re] of Object.entries(FEEDBACK_FUNCTIONS)) {
      if (frames.some((f) => re.test(f))) out[k]++;
    }
  }
  return out;
}

// ---- one case -----------------------------------------------------------------

async function runCase(context, sides, c) {
  N.loss(c.loss);
  const endDelay = c.delay ? await Delay.start(c.delay) : null;
  try {
    const pages = [];
    for (const s of sides) pages.push(await E.openPlayer(context, s.env, s.streamid));
    const ready = await Promise.all(pages.map((p) => E.waitStats(p, (st) => st.frames > 25, 30000)));
    await E.sleep(2000);
    for (const p of pages) await W.start(p);
    await E.sleep(500);
    const a = await Promise.all(pages.map((p) => W.inbound(p)));
    const vc = sides[0].env.vc.p.pid;
    const perf = c.loss === 3 && !c.delay ? startPerf(vc, 'velocast-3') : null;
    const c0 = cpuTicks(vc);
    const t0 = Date.now();
    await E.sleep(WINDOW_S * 1000);
    const c1 = cpuTicks(vc);
    const secs = (Date.now() - t0) / 1000;
    await stopPerf(perf);
    const b = await Promise.all(pages.map((p) => W.inbound(p)));
    const out = [];
    for (let i = 0; i < pages.length; i++) {
      const sampled = await stoppedSeconds(pages[i], a[i].t, b[i].t);
      out.push({ ...viewerResult(a[i], b[i], sampled), played: !!(ready[i] && ready[i].frames > 25) });
    }
    const sessions = await E.getSessions(sides[0].env);
    for (const p of pages) await p.close({ runBeforeUnload: true });
    await E.waitSessions(sides[0].env, (l) => l.length === 0, 10000);
    return { case: c, viewers: out, cpu: (c1 - c0) / TICKS * (WINDOW_S / secs), perf: perf && profileShare(perf.out),
      session: sessions && sessions[0] };
  } finally {
    if (endDelay) endDelay();
    N.loss(0);
  }
}

// ---- report -----------------------------------------------------------------

function report(results, names) {
  console.log(`\nlossy run: decoded frames/s and seconds stopped (Chromium's freezes and pauses) over ${WINDOW_S} s, ` +
    'viewed at once');
  const cols = names.flatMap((n) => [`${n} fps`, `${n} stopped`]);
  const row = (first, cells) => {
    console.log(`  ${first.padEnd(32)}${cells.map((x) => String(x).padStart(17)).join('')}`);
  };
  row('loss on the media path', [...cols, 'vc fps/janus', 'vc CPU-s']);
  for (const r of results) {
    const cells = r.viewers.flatMap((v) => [v.played ? v.fps.toFixed(1) : 'NOT PLAYED', `${v.stopped.toFixed(1)} s`]);
    const ratio = r.viewers[1].fps > 0 ? (r.viewers[0].fps / r.viewers[1].fps).toFixed(2) : '-';
    row(r.case.name, [...cells, ratio, r.cpu.toFixed(3)]);
  }
  for (const r of results) {
    for (let i = 0; i < names.length; i++) {
      const v = r.viewers[i];
      console.log(`  ${r.case.name}, ${names[i]}: lost ${v.lost} of ${v.packets + v.lost}, retransmissions ` +
        `received ${v.retransmitted}, NACKs sent ${v.nacks}, PLIs sent ${v.plis}, stretches over ${STOP_MS} ms ` +
        `without a new frame ${v.sampled.toFixed(1)} s, jitter buffer ${(v.jb * 1000).toFixed(0)} ms ` +
        `(target ${(v.jbTarget * 1000).toFixed(0)} ms)`);
    }
    const s = r.session || {};
    console.log(`  ${r.case.name}, velocast session: nacks_received ${s.nacks_received}, packets_retransmitted ` +
      `${s.packets_retransmitted}, retransmit_misses ${s.retransmit_misses}, plis_received ${s.plis_received}, ` +
      `remb_bps ${s.remb_bps}, send_errors ${s.send_errors}, rtt_ms ${s.rtt_ms}`);
    if (r.perf) {
      const p = r.perf;
      const pct = (n) => (p.samples ? (100 * n / p.samples).toFixed(1) : '-');
      console.log(`  ${r.case.name}, velocast profile: ${p.samples} samples; packet history ${p.history} ` +
        `(${pct(p.history)} %), NACK handling and resends ${p.resend} (${pct(p.resend)} %); together ` +
        `${pct(p.history + p.resend)} % of velocast's CPU`);
    }
  }
}

// The goal, case by case: velocast decodes at least 95 % of Janus's frames
// per second and stops no longer than Janus (summed over the rounds).
function goal(rounds) {
  console.log('\ngoal (velocast >= 95 % of Janus\'s fps, stopped <= Janus\'s), over all rounds:');
  for (let k = 0; k < CASES.length; k++) {
    const runs = rounds.map((r) => r[k]);
    const sum = (i, f) => runs.reduce((acc, r) => acc + r.viewers[i][f], 0);
    const fpsRatio = sum(0, 'fps') / sum(1, 'fps');
    const vs = sum(0, 'stopped');
    const js = sum(1, 'stopped');
    const met = fpsRatio >= 0.95 && vs <= js;
    console.log(`  ${CASES[k].name.padEnd(32)}fps ${(100 * fpsRatio).toFixed(0)} % of Janus's, stopped ` +
      `${vs.toFixed(1)} s against ${js.toFixed(1)} s: ${met ? 'met' : 'NOT met'}`);
  }
}

async function main() {
  // velocast's host candidate goes where the default route does (the rig's
  // veth end, which Janus gathers on too).
  spawnSync('ip', ['route', 'add', 'default', 'dev', process.env.RIG_IFACE || 'rig0']);
  N.setupRules();
  Delay.setup(SERVER_IP);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'rig-clip-'));
  const clip = makeClip(work);
  const vc = await startVelocast(clip, '');
  const plain = PLAIN ? await startVelocast(clip, '<rtcp_feedback>0</rtcp_feedback>') : null;
  const janus = await startJanusSide(clip);
  const { context, close } = await E.launchBrowser();
  const sides = [{ env: vc, streamid: `myapp/${CLIP}` }, { env: janus.env, streamid: String(MOUNTS.plain.id) }];
  if (plain) sides.push({ env: plain, streamid: `myapp/${CLIP}` });
  const names = ['velocast', 'janus', ...(plain ? ['vc plain'] : [])];
  const rounds = [];
  try {
    await E.sleep(1000);  // the feed's first key frame
    for (let i = 0; i < REPEAT; i++) {
      const results = [];
      for (const c of CASES) {
        results.push(await runCase(context, sides, c));
        await E.sleep(1000);
      }
      rounds.push(results);
    }
  } finally {
    await close();
    janus.srv.close();
    await janus.jp.stop();
    await E.stopServers(vc);
    if (plain) await E.stopServers(plain);
  }
  rounds.forEach((results, i) => {
    if (REPEAT > 1) console.log(`\n=== round ${i + 1} of ${REPEAT}`);
    report(results, names);
  });
  goal(rounds);
  for (const d of [work, janus.dir, vc.dir, ...(plain ? [plain.dir] : [])]) {
    fs.rmSync(d, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
