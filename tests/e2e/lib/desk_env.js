// Desktop peers for the desktop and camera stream tests: a private X server
// (Xvfb on a free display), a private PulseAudio server with a null sink
// "test" (described "Speakers"; its monitor records what is played) and a
// tone played into it, the small X client of desk_xclient.c, and page-side
// readers of the decoded picture and sound. Only velocast is given DISPLAY
// and PULSE_SERVER; Chromium runs headless without them.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const readline = require('readline');
const { spawn, spawnSync } = require('child_process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Children that must not outlive the test.
const children = new Set();
function track(p) {
  children.add(p);
  p.on('exit', () => children.delete(p));
  return p;
}
function killAll() {
  for (const p of children) {
    try {
      p.kill('SIGKILL');
    } catch (e) {
      // already gone
    }
  }
}
process.on('exit', killAll);

async function stopChild(p, ms = 3000) {
  if (!p || p.exitCode !== null || p.signalCode !== null) return;
  const gone = new Promise((r) => p.once('exit', r));
  p.kill('SIGTERM');
  if (await Promise.race([gone.then(() => true), sleep(ms).then(() => false)])) return;
  p.kill('SIGKILL');
  await gone;
}

// Xvfb picks a free display number itself (-displayfd) and listens on no
// TCP port. Resolves to { display, proc, stop }.
function startXvfb(screen = '1280x720x24', extra = []) {
  return new Promise((resolve, reject) => {
    const p = track(spawn('/usr/bin/Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp', '-noreset',
      ...extra], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] }));
    let num = '';
    let err = '';
    const timer = setTimeout(() => reject(new Error('Xvfb did not start: ' + err)), 10000);
    p.stderr.on('data', (d) => { err += d; });
    p.stdio[3].on('data', (d) => {
      num += d;
      if (!num.includes('\n')) return;
      clearTimeout(timer);
      const display = ':' + num.trim();
      resolve({ display, proc: p, stop: () => stopChild(p) });
    });
    p.on('exit', () => { clearTimeout(timer); reject(new Error('Xvfb ended: ' + err)); });
  });
}

function canConnect(sockPath) {
  return new Promise((resolve) => {
    const s = net.connect(sockPath, () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  });
}

// PulseAudio in a private runtime folder with the null sink "test".
// Resolves to { server, dir, playTone(hz, secs), stopTone(), stop() }.
async function startPulse() {
  const dir = fs.mkdtempSync('/tmp/vc-desk-pa-');
  const env = { PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir, HOME: dir, XDG_CONFIG_HOME: dir, PATH: '/usr/bin:/bin' };
  const log = fs.openSync(path.join(dir, 'server.log'), 'a');
  const p = track(spawn('/usr/bin/pulseaudio', ['--daemonize=no', '-n', '--use-pid-file=no', '--exit-idle-time=-1',
    '--load=module-native-protocol-unix',
    '--load=module-null-sink sink_name=test sink_properties=device.description=Speakers'],
  { env, stdio: ['ignore', log, log] }));
  fs.closeSync(log);
  const sock = path.join(dir, 'native');
  let up = false;
  for (let i = 0; i < 200 && !up; i++) {
    up = await canConnect(sock);
    if (!up) await sleep(50);
  }
  if (!up) throw new Error('pulseaudio did not start: ' + fs.readFileSync(path.join(dir, 'server.log'), 'utf8'));
  const server = 'unix:' + sock;
  let player = null;
  const pa = {
    server,
    dir,
    // A sine tone at half full scale into the sink, in the background.
    async playTone(hz, secs) {
      await pa.stopTone();
      const wav = path.join(dir, `tone-${hz}.wav`);
      const r = spawnSync('ffmpeg', ['-hide_banner', '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
        `sine=frequency=${hz}:sample_rate=48000:duration=${secs}`, '-af', 'volume=4', '-ac', '2', wav]);
      if (r.status !== 0) throw new Error('ffmpeg could not make the tone');
      player = track(spawn('/usr/bin/paplay', ['--server=' + server, '--device=test', wav], { stdio: 'ignore' }));
    },
    async stopTone() {
      await stopChild(player);
      player = null;
    },
    async stop() {
      await pa.stopTone();
      await stopChild(p);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  return pa;
}

// Builds desk_xclient.c into dir (once per folder).
function buildXClient(dir) {
  const out = path.join(dir, 'desk_xclient');
  if (fs.existsSync(out)) return out;
  const r = spawnSync('cc', ['-O2', '-o', out, path.join(__dirname, 'desk_xclient.c'), '-lX11'], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('cc could not build desk_xclient');
  return out;
}

// The X client on a display: cmd(line) resolves to "ok" or "error".
async function startXClient(dir, display) {
  const bin = buildXClient(dir);
  const p = track(spawn(bin, [], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] }));
  const lines = [];
  let waiter = null;
  readline.createInterface({ input: p.stdout }).on('line', (l) => {
    if (waiter) {
      const w = waiter;
      waiter = null;
      w(l);
    } else {
      lines.push(l);
    }
  });
  const next = (ms = 5000) => new Promise((resolve) => {
    if (lines.length) return resolve(lines.shift());
    const t = setTimeout(() => { waiter = null; resolve('timeout'); }, ms);
    waiter = (l) => { clearTimeout(t); resolve(l); };
  });
  if ((await next()) !== 'ready') throw new Error('the X client did not start');
  return {
    proc: p,
    cmd(line) {
      p.stdin.write(line + '\n');
      return next();
    },
    async stop() {
      p.stdin.end('quit\n');
      await stopChild(p);
    },
  };
}

// Layout of the clock the X client draws (desk_xclient.c).
const CLOCK_BITS = 22;
const CLOCK_BLOCKS = CLOCK_BITS + 2;

// Page side: the decoded picture of the page's video element drawn on a
// canvas. Returns [r, g, b] at (x, y) of the picture, or null.
async function pixelAt(page, x, y) {
  return page.evaluate(([px, py]) => {
    const v = document.getElementById('video');
    if (!v || !v.videoWidth) return null;
    const c = document.createElement('canvas');
    c.width = v.videoWidth;
    c.height = v.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true });
    g.drawImage(v, 0, 0);
    const d = g.getImageData(px, py, 1, 1).data;
    return [d[0], d[1], d[2]];
  }, [x, y]);
}

// Waits until the colour at (x, y) is near rgb (each channel within tol).
async function waitPixel(page, x, y, rgb, ms, tol = 40) {
  const end = Date.now() + ms;
  let last = null;
  while (Date.now() < end) {
    last = await pixelAt(page, x, y).catch(() => null);
    if (last && last.every((c, i) => Math.abs(c - rgb[i]) <= tol)) return last;
    await sleep(100);
  }
  return null;
}

// Page side: video frames and key pictures the page decoded.
async function videoKeys(page) {
  return page.evaluate(async () => {
    const pc = window.__vc && window.__vc.pcs[window.__vc.pcs.length - 1];
    const out = { frames: 0, keys: 0 };
    if (!pc) return out;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.frames = s.framesDecoded || 0;
        out.keys = s.keyFramesDecoded || 0;
      }
    });
    return out;
  });
}

// Page side: level and loudest frequency of the page's received audio over
// ms milliseconds, through an AnalyserNode on the audio element's stream.
async function audioLevel(page, ms) {
  return page.evaluate(async (span) => {
    const el = document.getElementById('audio');
    const stream = el && el.srcObject;
    if (!stream || !stream.getAudioTracks().length) return { rms: 0, hz: 0, rate: 0 };
    const ctx = new AudioContext();
    await ctx.resume();
    const src = ctx.createMediaStreamSource(stream);
    const an = ctx.createAnalyser();
    an.fftSize = 8192;
    src.connect(an);
    const time = new Float32Array(an.fftSize);
    const freq = new Float32Array(an.frequencyBinCount);
    let rms = 0;
    let hz = 0;
    const end = performance.now() + span;
    while (performance.now() < end) {
      await new Promise((r) => setTimeout(r, 100));
      an.getFloatTimeDomainData(time);
      let sum = 0;
      for (const s of time) sum += s * s;
      const r = Math.sqrt(sum / time.length);
      if (r > rms) {
        rms = r;
        an.getFloatFrequencyData(freq);
        let best = 0;
        for (let i = 1; i < freq.length; i++) if (freq[i] > freq[best]) best = i;
        hz = (best * ctx.sampleRate) / an.fftSize;
      }
    }
    const rate = ctx.sampleRate;
    await ctx.close();
    return { rms, hz, rate };
  }, ms);
}

// Page side: starts reading the X client's clock from every decoded frame
// (block size and place in picture pixels); the page collects the
// differences between its clock and the one in the picture, milliseconds.
async function startClockReader(page, x, y, block) {
  await page.evaluate(([x0, y0, b, bits, blocks]) => {
    const v = document.getElementById('video');
    const c = document.createElement('canvas');
    const g = c.getContext('2d', { willReadFrequently: true });
    window.__clock = { lat: [], bad: 0 };
    const mask = 2 ** bits;
    const onFrame = () => {
      const now = Date.now();
      if (v.videoWidth) {
        c.width = v.videoWidth;
        c.height = v.videoHeight;
        g.drawImage(v, 0, 0);
        const row = g.getImageData(x0, y0 + b / 2, b * blocks, 1).data;
        const lum = (i) => {
          const p = (i * b + b / 2) * 4;
          return (row[p] + row[p + 1] + row[p + 2]) / 3;
        };
        if (lum(0) > 160 && lum(1) < 96) {
          let value = 0;
          for (let i = 0; i < bits; i++) value = value * 2 + (lum(i + 2) > 128 ? 1 : 0);
          const diff = (((now % mask) - value) % mask + mask) % mask;
          window.__clock.lat.push(diff);
        } else {
          window.__clock.bad++;
        }
      }
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
  }, [x, y, block, CLOCK_BITS, CLOCK_BLOCKS]);
}

async function readClock(page) {
  return page.evaluate(() => ({ lat: window.__clock.lat.slice(), bad: window.__clock.bad }));
}

function percentile(values, p) {
  if (!values.length) return NaN;
  const s = [...values].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))];
}

// Runs velocast once with -l word under env; resolves to its output.
function listWith(bin, word, env, cwd) {
  const r = spawnSync(bin, ['-l', word], { cwd, env: { ...process.env, ...env }, encoding: 'utf8', timeout: 20000 });
  return { out: r.stdout || '', code: r.status };
}

// A copy of the velocast program in a folder of its own, without
// libframegrab.so beside it: the capture objects then use their paced
// thread.
function programWithoutLibrary(velocastBin) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vc-nolib-'));
  const out = path.join(dir, 'velocast');
  fs.copyFileSync(velocastBin, out);
  fs.chmodSync(out, 0o755);
  return { bin: out, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

module.exports = {
  startXvfb, startPulse, startXClient, buildXClient, pixelAt, waitPixel, videoKeys, audioLevel, startClockReader, readClock,
  percentile, listWith, programWithoutLibrary, stopChild, killAll, CLOCK_BITS, CLOCK_BLOCKS,
};
