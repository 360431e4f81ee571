// Shared set-up of the end-to-end tests that play media through velocast:
// a working folder with configurations and clips made by ffmpeg, the real
// meetpoint and velocast on loopback, headless Chromium pages on the player
// page with a probe that exposes the page's peer connection, its timings and
// its statistics.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const http = require('http');
const { spawn, spawnSync } = require('child_process');
const { launchBrowser } = require('./browser.js');

const build = process.env.VC_BUILD || path.resolve(__dirname, '..', '..', '..', 'build', 'release');
const src = process.env.VC_SRC || path.resolve(__dirname, '..', '..', '..');
const VELOCAST = path.join(build, 'velocast', 'velocast');
const MEETPOINT = path.join(build, 'signaling', 'meetpoint', 'meetpoint');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let failures = 0;
function check(cond, what) {
  console.log((cond ? 'ok   ' : 'FAIL ') + what);
  if (!cond) failures++;
  return !!cond;
}
const failed = () => failures;

// A free port for a server of the test, taken below the kernel's ephemeral
// range (and below the RTSP client's UDP ports from 30000): a peer that
// binds port 0 meanwhile cannot be handed the same one.
function freePort() {
  const tryPort = (port) => new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(0));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(port)));
  });
  return (async () => {
    for (;;) {
      const port = await tryPort(10000 + Math.floor(Math.random() * 20000));
      if (port) return port;
    }
  })();
}

async function waitFor(fn, ms, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await sleep(step);
  }
}

function start(bin, args, cwd, env) {
  const p = spawn(bin, args, { cwd, env: { ...process.env, ...(env || {}) } });
  const proc = { p, out: '', code: undefined };
  p.stdout.on('data', (d) => { proc.out += d; });
  p.stderr.on('data', (d) => { proc.out += d; });
  proc.exited = new Promise((resolve) => p.on('exit', (code, sig) => { proc.code = code; resolve(code === null ? sig : code); }));
  return proc;
}

async function exitWithin(proc, ms) {
  const t = await Promise.race([proc.exited, sleep(ms).then(() => 'timeout')]);
  if (t === 'timeout') proc.p.kill('SIGKILL');
  return t;
}

// Clips made at test time. Each entry: ffmpeg arguments after the inputs.
const CLIPS = {
  // H.264 Constrained Baseline + AAC.
  'h264_aac.mp4': (secs) => ['-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${secs}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${secs}`,
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '25',
    '-c:a', 'aac', '-b:a', '64k', '-shortest'],
  // H.264 High with B-frames: recoded.
  'h264_bframes.mp4': (secs) => ['-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${secs}`,
    '-f', 'lavfi', '-i', `sine=frequency=330:sample_rate=48000:duration=${secs}`,
    '-c:v', 'libx264', '-profile:v', 'high', '-bf', '3', '-pix_fmt', 'yuv420p', '-g', '50',
    '-c:a', 'aac', '-shortest'],
  // H.265: recoded.
  'h265.mp4': (secs) => ['-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${secs}`,
    '-f', 'lavfi', '-i', `sine=frequency=550:sample_rate=48000:duration=${secs}`,
    '-c:v', 'libx265', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p', '-tag:v', 'hvc1',
    '-c:a', 'aac', '-shortest'],
  // Audio only.
  'audio_only.m4a': (secs) => ['-f', 'lavfi', '-i', `sine=frequency=660:sample_rate=44100:duration=${secs}`,
    '-c:a', 'aac'],
  // 720p25 H.264 Constrained Baseline (the pass-through benchmark).
  'h264_720p.mp4': (secs) => ['-f', 'lavfi', '-i', `testsrc2=size=1280x720:rate=25:duration=${secs}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${secs}`,
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '50', '-b:v', '2M',
    '-c:a', 'aac', '-shortest'],
  // 720p25 H.264 High with B-frames (the recoding benchmark).
  'h264_720p_high.mp4': (secs) => ['-f', 'lavfi', '-i', `testsrc2=size=1280x720:rate=25:duration=${secs}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${secs}`,
    '-c:v', 'libx264', '-profile:v', 'high', '-bf', '2', '-pix_fmt', 'yuv420p', '-g', '50', '-b:v', '2M',
    '-c:a', 'aac', '-shortest'],
};

function makeClip(dir, name, secs) {
  const out = path.join(dir, name);
  if (fs.existsSync(out)) return out;
  const args = ['-hide_banner', '-loglevel', 'error', '-y', ...CLIPS[name](secs), out];
  const r = spawnSync('ffmpeg', args, { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('ffmpeg failed for ' + name);
  return out;
}

// The working folder: configurations, html, clips. opts: loopNums,
// logLevel (velocast), httpMaxUser (32), meetpointIce (ICE server URLs for meetpoint),
// vcExtra and mpExtra (more XML for velocast's and meetpoint's config).
async function makeEnv(opts = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), opts.prefix || 'vc-play-'));
  const mpPort = await freePort();
  const httpPort = await freePort();
  const ice = (opts.meetpointIce || []).map((u) => `<url>${u}</url>`).join('');
  fs.writeFileSync(path.join(dir, 'meetpoint.cfg'), `<config><http_enable>1</http_enable>
<http_server_ip>127.0.0.1</http_server_ip><http_port>${mpPort}</http_port><log_enable>0</log_enable>
${ice ? `<ice_servers>${ice}</ice_servers>` : ''}${opts.mpExtra || ''}</config>`);
  fs.writeFileSync(path.join(dir, 'velocast.cfg'), `<config><http_enable>1</http_enable>
<http_server_ip>127.0.0.1</http_server_ip><http_port>${httpPort}</http_port><http_max_user>${opts.httpMaxUser || 32}</http_max_user>
<loop_nums>${opts.loopNums || 1}</loop_nums><log_enable>1</log_enable>
<log_level>${opts.logLevel === undefined ? 2 : opts.logLevel}</log_level>
<ws_signal_server>ws://127.0.0.1:${mpPort}/</ws_signal_server>
<application><name>myapp</name></application>${opts.vcExtra || ''}</config>`);
  fs.symlinkSync(path.join(src, 'html'), path.join(dir, 'html'));
  return { dir, mpPort, httpPort, mp: null, vc: null, browser: null };
}

async function startServers(env, vcEnv, velocastBin) {
  env.mp = start(MEETPOINT, ['-c', 'meetpoint.cfg'], env.dir);
  if (!await waitFor(() => env.mp.out.includes('Signal server run at'), 10000)) throw new Error('meetpoint did not start');
  env.vc = start(velocastBin || VELOCAST, ['-c', 'velocast.cfg'], env.dir, vcEnv);
  if (!await waitFor(() => env.vc.out.includes('See the log file'), 20000)) {
    throw new Error('velocast did not start: ' + env.vc.out);
  }
}

// The status endpoint: the sessions velocast holds (an array), or null
// when it does not answer.
function getSessions(env) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port: env.httpPort, path: '/getsessions', timeout: 3000 }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => {
        try {
          resolve(res.statusCode === 200 ? JSON.parse(body) : null);
        } catch (e) {
          resolve(null);
        }
      });
    });
    req.on('error', () => resolve(null));
    req.on('timeout', () => { req.destroy(); resolve(null); });
  });
}

// Waits until pred(sessions) holds; returns the sessions then, or null.
async function waitSessions(env, pred, ms) {
  let last = null;
  const ok = await waitFor(async () => {
    last = await getSessions(env);
    return last && pred(last);
  }, ms, 100);
  return ok ? last : null;
}

// Every log file of velocast, oldest first.
function readLog(env) {
  let text = '';
  const files = fs.readdirSync(env.dir).filter((f) => /^velocast-\d\.log$/.test(f));
  files.sort((a, b) => fs.statSync(path.join(env.dir, a)).mtimeMs - fs.statSync(path.join(env.dir, b)).mtimeMs);
  for (const f of files) text += fs.readFileSync(path.join(env.dir, f), 'utf8');
  return text;
}

function countLog(env, re) {
  const m = readLog(env).match(new RegExp(re.source, 'g'));
  return m ? m.length : 0;
}

// Stops velocast (SIGINT) and meetpoint; resolves to velocast's exit.
async function stopServers(env) {
  let code = null;
  if (env.vc) {
    env.vc.p.kill('SIGINT');
    code = await exitWithin(env.vc, 15000);
  }
  if (env.mp) {
    env.mp.p.kill('SIGTERM');
    await exitWithin(env.mp, 5000);
  }
  return code;
}

// Runs in the page before its scripts: keeps the peer connections, the time
// of the connect request, of the offer and of the first video frame.
function probeScript() {
  window.__vc = { pcs: [], t: {}, ice: [] };
  const T = (name) => { if (window.__vc.t[name] === undefined) window.__vc.t[name] = performance.now(); };
  const OrigWS = window.WebSocket;
  const origSend = OrigWS.prototype.send;
  OrigWS.prototype.send = function (data) {
    if (typeof data === 'string' && /"method":"connect"/.test(data)) T('connect');
    return origSend.call(this, data);
  };
  window.WebSocket = function (...args) {
    const ws = new OrigWS(...args);
    ws.addEventListener('message', (ev) => {
      if (typeof ev.data === 'string' && /"method"\s*:\s*"invite"/i.test(ev.data)) T('invite');
    });
    return ws;
  };
  window.WebSocket.prototype = OrigWS.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  const OrigPC = window.RTCPeerConnection;
  window.RTCPeerConnection = function (...args) {
    const pc = new OrigPC(...args);
    window.__vc.pcs.push(pc);
    pc.addEventListener('iceconnectionstatechange', () => {
      window.__vc.ice.push(pc.iceConnectionState);
      if (pc.iceConnectionState === 'connected') T('ice');
    });
    pc.addEventListener('connectionstatechange', () => { if (pc.connectionState === 'connected') T('dtls'); });
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') T('gathered'); });
    return pc;
  };
  window.RTCPeerConnection.prototype = OrigPC.prototype;
  document.addEventListener('DOMContentLoaded', () => {
    const v = document.getElementById('video');
    if (v && v.requestVideoFrameCallback) v.requestVideoFrameCallback(() => T('frame'));
  });
}

// Figures of the page's peer connection: video frames decoded, audio
// packets, the codecs received and the microphone's packets sent.
async function pageStats(page) {
  return page.evaluate(async () => {
    const out = { frames: 0, width: 0, height: 0, videoPackets: 0, audioPackets: 0, audioCodec: '', videoCodec: '',
      micPackets: 0, ice: '', t: window.__vc ? window.__vc.t : {} };
    const pc = window.__vc && window.__vc.pcs[window.__vc.pcs.length - 1];
    if (!pc) return out;
    out.ice = pc.iceConnectionState;
    const report = await pc.getStats();
    const codecs = {};
    report.forEach((s) => { if (s.type === 'codec') codecs[s.id] = s.mimeType; });
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        out.frames = s.framesDecoded || 0;
        out.width = s.frameWidth || 0;
        out.height = s.frameHeight || 0;
        out.videoPackets = s.packetsReceived || 0;
        out.videoCodec = codecs[s.codecId] || '';
      } else if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        out.audioPackets = s.packetsReceived || 0;
        out.audioCodec = codecs[s.codecId] || '';
      } else if (s.type === 'outbound-rtp' && s.kind === 'audio') {
        out.micPackets = s.packetsSent || 0;
      }
    });
    return out;
  });
}

async function openPlayer(context, env, streamid) {
  const page = await context.newPage();
  await page.addInitScript(probeScript);
  await page.goto(`http://127.0.0.1:${env.httpPort}/velocast?streamid=${streamid}`);
  return page;
}

// Waits until pred(stats) holds; returns the last stats (pred may fail).
async function waitStats(page, pred, ms) {
  let last = null;
  await waitFor(async () => {
    try {
      last = await pageStats(page);
    } catch (e) {
      return false;
    }
    return pred(last);
  }, ms, 200);
  return last;
}

// Socket inodes of TCP connections (not listeners) on a local port.
function tcpConnections(port) {
  const inodes = new Set();
  for (const f of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try { text = fs.readFileSync(f, 'utf8'); } catch (e) { continue; }
    for (const line of text.split('\n').slice(1)) {
      const c = line.trim().split(/\s+/);
      if (c.length < 10) continue;
      const local = parseInt(c[1].split(':')[1], 16);
      if (local === port && c[3] !== '0A') inodes.add(c[9]);
    }
  }
  return inodes;
}

// Threads and open descriptors of a running process (Linux /proc); with
// webPort, the connections browsers keep open to that port (keep-alive,
// the browser's to decide) are not counted.
function procFigures(pid, webPort) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const threads = parseInt(/^Threads:\s+(\d+)/m.exec(status)[1], 10);
  const rss = parseInt(/^VmRSS:\s+(\d+)/m.exec(status)[1], 10);
  const web = webPort ? tcpConnections(webPort) : new Set();
  let fds = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let link = '';
    try { link = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch (e) { continue; }
    const m = /^socket:\[(\d+)\]$/.exec(link);
    if (!m || !web.has(m[1])) fds++;
  }
  return { threads, fds, rssKiB: rss };
}

function finish(env) {
  const n = failed();
  if (env && n === 0) fs.rmSync(env.dir, { recursive: true, force: true });
  else if (env) {
    console.log('kept ' + env.dir);
    // What the programs wrote themselves (a sanitizer's report, an abort).
    for (const [name, proc] of [['velocast', env.vc], ['meetpoint', env.mp]]) {
      if (proc && proc.out) console.log(`--- ${name} output (end)\n` + proc.out.slice(-8000));
    }
  }
  console.log(n ? `${n} FAILED` : 'all passed');
  process.exit(n ? 1 : 0);
}

// One GET on loopback: { status, headers, body }, or null when nothing
// answered within the time.
function httpGet(port, pathname, headers = {}, ms = 5000) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathname, headers, timeout: ms }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', () => resolve(null));
    req.on('timeout', () => { req.destroy(); resolve(null); });
  });
}

// True when nothing listens on the loopback TCP port.
function portFree(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
  });
}

module.exports = {
  build, src, VELOCAST, MEETPOINT, sleep, check, failed, freePort, waitFor, start, exitWithin, makeClip,
  makeEnv, startServers, stopServers, readLog, countLog, openPlayer, pageStats, waitStats, launchBrowser, finish,
  getSessions, waitSessions, procFigures,
};
module.exports.httpGet = httpGet;
module.exports.probeScript = probeScript;
module.exports.portFree = portFree;
module.exports.probeScript = probeScript;
