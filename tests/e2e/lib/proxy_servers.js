// Source servers for the proxy tests, all on loopback inside the test's
// namespace: nginx with the RTMP module fed by ffmpeg, an SRT listener
// (libsrt through ctypes) fed by ffmpeg over UDP, silent and garbage TCP
// servers; and velocast's configuration with proxy entries.
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const crypto = require('crypto');
const E = require('./velocast_env.js');

const PY = '/usr/bin/python3';

// velocast's XML reader takes text as it stands (no entities).
function xmlText(s) {
  if (/[<&]/.test(String(s))) throw new Error('no < or & in configuration text: ' + s);
  return String(s);
}

// velocast.cfg of the environment with proxy entries in its application
// (each: { suffix, url, ondemand, user, pass, transfer, gop_cache,
// tls_verify, video: {...}, audio: {...} }) and extra top-level XML.
function writeProxyConfig(env, proxies, extraTop = '') {
  const file = path.join(env.dir, 'velocast.cfg');
  let cfg = fs.readFileSync(file, 'utf8');
  const entries = proxies.map((p) => {
    let x = `<proxy><suffix>${xmlText(p.suffix)}</suffix><url>${xmlText(p.url)}</url>`;
    for (const k of ['user', 'pass', 'transfer', 'gop_cache', 'tls_verify']) {
      if (p[k] !== undefined) x += `<${k}>${xmlText(p[k])}</${k}>`;
    }
    x += `<ondemand>${p.ondemand ? 1 : 0}</ondemand>`;
    if (p.video || p.audio) {
      x += '<output>';
      for (const m of ['video', 'audio']) {
        if (!p[m]) continue;
        x += `<${m}>` + Object.entries(p[m]).map(([k, v]) => `<${k}>${xmlText(v)}</${k}>`).join('') + `</${m}>`;
      }
      x += '</output>';
    }
    return x + '</proxy>';
  }).join('\n');
  cfg = cfg.replace(/<application>[\s\S]*<\/application>/,
    `${extraTop}\n<application><name>myapp</name>\n${entries}\n</application>`);
  fs.writeFileSync(file, cfg);
}

// Lines of velocast's log that match re.
function logLines(env, re) {
  return E.readLog(env).split('\n').filter((l) => re.test(l));
}

// ---- RTMP: nginx + ffmpeg -------------------------------------------------

async function startNginx(dir, port) {
  const prefix = fs.mkdtempSync(path.join(dir, 'nginx-'));
  fs.mkdirSync(path.join(prefix, 'logs'));
  port = port || await E.freePort();
  fs.writeFileSync(path.join(prefix, 'nginx.conf'), `load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
daemon off;
master_process off;
error_log ${prefix}/error.log info;
pid ${prefix}/nginx.pid;
events { worker_connections 64; }
rtmp { server { listen 127.0.0.1:${port}; application live { live on; } } }
`);
  const proc = E.start('/usr/sbin/nginx', ['-p', prefix, '-c', path.join(prefix, 'nginx.conf')], prefix);
  const up = await E.waitFor(() => new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
  }), 5000, 50);
  if (!up) throw new Error('nginx did not start: ' + proc.out);
  const server = {
    port, proc, prefix,
    log: () => { try { return fs.readFileSync(path.join(prefix, 'error.log'), 'utf8'); } catch (e) { return ''; } },
    stop: async () => { proc.p.kill('SIGKILL'); await E.exitWithin(proc, 5000); },
  };
  return server;
}

// Video codec arguments of ffmpeg. opts: codec ('h264' | 'h265'), gop
// (frames), profile, size, rate.
function videoArgs(opts) {
  const gop = opts.gop || 25;
  if (opts.codec === 'h265') {
    return ['-c:v', 'libx265', '-preset', 'ultrafast', '-tune', 'zerolatency',
      '-x265-params', `log-level=error:keyint=${gop}:min-keyint=${gop}:scenecut=0`, '-pix_fmt', 'yuv420p'];
  }
  return ['-c:v', 'libx264', '-preset', 'ultrafast', '-tune', 'zerolatency', '-profile:v', opts.profile || 'baseline',
    '-x264-params', `keyint=${gop}:min-keyint=${gop}:scenecut=0`, '-pix_fmt', 'yuv420p',
    ...(opts.bitrate ? ['-b:v', opts.bitrate] : [])];
}

function lavfiInputs(opts) {
  const size = opts.size || '320x240';
  const rate = opts.rate || 25;
  return ['-re', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}`,
    '-f', 'lavfi', '-i', `sine=frequency=${opts.tone || 440}:sample_rate=44100`];
}

// ffmpeg publishing H.264 + AAC to the RTMP server (runs until stopped).
function publishRtmp(server, stream, opts = {}) {
  const args = ['-hide_banner', '-loglevel', 'error', '-nostdin', ...lavfiInputs(opts), ...videoArgs(opts),
    '-c:a', 'aac', '-b:a', '64k', '-ac', '2', '-f', 'flv', `rtmp://127.0.0.1:${server.port}/live/${stream}`];
  const proc = E.start('ffmpeg', args, server.prefix);
  return { proc, stop: async () => { proc.p.kill('SIGKILL'); await E.exitWithin(proc, 5000); } };
}

// Waits until the RTMP server has a publisher for the stream.
async function waitPublished(server, stream, ms = 10000) {
  return E.waitFor(() => new RegExp(`publish: name='${stream}'`).test(server.log()), ms, 100);
}

// ---- SRT: libsrt listener + ffmpeg over UDP ----------------------------------

async function startSrt(dir, opts = {}) {
  const udp = opts.udp || await E.freePort();
  const args = [path.join(__dirname, 'proxy_srt_server.py'), '--port', String(opts.port || 0), '--udp', String(udp)];
  if (opts.streamid) args.push('--streamid', opts.streamid);
  if (opts.garbage) args.push('--garbage');
  const proc = E.start(PY, args, dir);
  const ready = await E.waitFor(() => /ready (\d+)/.exec(proc.out), 5000, 20);
  if (!ready) throw new Error('SRT server did not start: ' + proc.out);
  const port = parseInt(ready[1], 10);
  const feed = (o = {}) => {
    const a = ['-hide_banner', '-loglevel', 'error', '-nostdin', ...lavfiInputs(o), ...videoArgs(o),
      '-c:a', 'aac', '-b:a', '64k', '-ac', '2', '-f', 'mpegts', `udp://127.0.0.1:${udp}?pkt_size=1316`];
    const p = E.start('ffmpeg', a, dir);
    return { proc: p, stop: async () => { p.p.kill('SIGKILL'); await E.exitWithin(p, 5000); } };
  };
  return {
    port, udp, proc, feed,
    stop: async () => { proc.p.kill('SIGKILL'); await E.exitWithin(proc, 5000); },
  };
}

// ---- RTSP: GStreamer's server (tests/rtsp_server.py) ---------------------------

async function startRtsp(dir, args = [], port = 0) {
  const launch = async (p) => {
    const proc = E.start(PY, [path.join(E.src, 'tests', 'rtsp_server.py'), '--port', String(p), ...args], dir);
    const ready = await E.waitFor(() => /ready (\d+)/.exec(proc.out), 15000, 20);
    if (!ready) throw new Error('RTSP server did not start: ' + proc.out);
    return { proc, port: parseInt(ready[1], 10) };
  };
  const first = await launch(port);
  const srv = { port: first.port, proc: first.proc, stopping: false };
  // GStreamer's server (1.22) now and then aborts on an assertion of its own
  // when several clients play and leave shared media at once. It is said
  // and started again on its port, as a camera that reboots would be; the
  // proxies reconnect to it.
  const watch = (proc) => proc.exited.then(async (how) => {
    if (srv.stopping) return;
    console.log(`RTSP server ${args.join(' ')} ended (${how}), started again:\n${proc.out.slice(-2000)}`);
    const again = await launch(srv.port).catch(() => null);
    if (!again) return;
    srv.proc = again.proc;
    watch(again.proc);
  });
  watch(first.proc);
  srv.stop = async () => { srv.stopping = true; srv.proc.p.kill('SIGKILL'); await E.exitWithin(srv.proc, 5000); };
  return srv;
}

// Multicast on loopback inside the test's namespace.
function loopbackMulticast() {
  const { spawnSync } = require('child_process');
  spawnSync('ip', ['link', 'set', 'lo', 'multicast', 'on']);
  const r = spawnSync('ip', ['route', 'replace', '224.0.0.0/4', 'dev', 'lo'], { encoding: 'utf8' });
  return r.status === 0;
}

// A self-signed certificate for 127.0.0.1; returns { cert, key } paths.
function selfSigned(dir) {
  const { spawnSync } = require('child_process');
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('openssl: ' + r.stderr);
  return { cert, key };
}

// Drops a share of the UDP packets that reach the RTSP client's RTP ports
// (30000 and up) inside the namespace: with netem when the kernel has it,
// else with an nftables rule (this machine's kernel has no netem). Returns
// a function that removes the loss, or null when neither is available.
function udpLoss(percent) {
  const { spawnSync } = require('child_process');
  const netem = spawnSync('tc', ['qdisc', 'add', 'dev', 'lo', 'root', 'netem', 'loss', `${percent}%`]);
  if (netem.status === 0) return () => spawnSync('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
  const nft = (args) => spawnSync('nft', args, { encoding: 'utf8' }).status === 0;
  if (!nft(['add', 'table', 'inet', 'vcloss']) ||
      !nft(['add', 'chain', 'inet', 'vcloss', 'in', '{ type filter hook input priority 0; }']) ||
      !nft(['add', 'rule', 'inet', 'vcloss', 'in', 'udp', 'dport', '30000-30999', 'numgen', 'random', 'mod', '100',
        '<', String(percent), 'drop'])) return null;
  return () => nft(['delete', 'table', 'inet', 'vcloss']);
}

// ---- HTTP: MJPEG from ffmpeg, the WebSocket bridge ----------------------------

// ffmpeg's HTTP server sends one client an MJPEG stream (chunked,
// multipart/x-mixed-replace) and ends; it is started again after each
// client (and after stop() no more). restart() ends the running one.
async function startMjpeg(dir, port) {
  port = port || await E.freePort();
  const st = { port, proc: null, stopped: false, starts: 0 };
  const run = () => {
    if (st.stopped) return;
    st.starts++;
    st.proc = E.start('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-re', '-f', 'lavfi', '-i',
      'testsrc2=size=320x240:rate=15', '-c:v', 'mjpeg', '-q:v', '5', '-f', 'mpjpeg',
      '-content_type', 'multipart/x-mixed-replace;boundary=ffmpeg', '-listen', '1', `http://127.0.0.1:${port}/`], dir);
    st.proc.exited.then(() => setTimeout(run, 100));
  };
  run();
  // A probe connection would be its one client: wait for the port by the
  // process's open sockets instead.
  await E.waitFor(() => fs.existsSync(`/proc/${st.proc.p.pid}`) && listensOn(port), 5000, 50);
  st.stop = async () => {
    st.stopped = true;
    if (st.proc) {
      st.proc.p.kill('SIGKILL');
      await E.exitWithin(st.proc, 5000);
    }
  };
  return st;
}

// True when a TCP socket listens on 127.0.0.1:port (from /proc/net/tcp).
function listensOn(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  try {
    return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').some((l) => {
      const f = l.trim().split(/\s+/);
      return f[1] === `0100007F:${hex}` && f[3] === '0A';
    });
  } catch (e) {
    return false;
  }
}

// The RTSP-over-WebSocket bridge of the tests (proxy_ws_bridge.py) in
// front of an RTSP server.
async function startWsBridge(dir, rtspPort, opts = {}) {
  const args = [path.join(__dirname, 'proxy_ws_bridge.py'), '--port', String(opts.port || 0), '--rtsp-port',
    String(rtspPort)];
  if (opts.badAccept) args.push('--bad-accept');
  const proc = E.start(PY, args, dir);
  const ready = await E.waitFor(() => /ready (\d+)/.exec(proc.out), 10000, 20);
  if (!ready) throw new Error('WebSocket bridge did not start: ' + proc.out);
  return {
    port: parseInt(ready[1], 10), proc,
    stop: async () => { proc.p.kill('SIGKILL'); await E.exitWithin(proc, 5000); },
  };
}

// A TCP relay in front of a server that closes the first tunnel GET
// connection (it accepts application/x-rtsp-tunnelled) after ms: the
// tunnel's GET side going away.
async function startGetCloser(targetPort, ms) {
  let closed = 0;
  const socks = [];
  const srv = net.createServer((c) => {
    socks.push(c);
    const up = net.connect(targetPort, '127.0.0.1');
    socks.push(up);
    c.on('error', () => {});
    up.on('error', () => {});
    c.once('data', (d) => {
      const text = d.toString('latin1');
      if (text.startsWith('GET') && /Accept: application\/x-rtsp-tunnelled/i.test(text) && closed === 0) {
        closed = 1;
        setTimeout(() => {
          if (!c.destroyed) closed = 2;
          c.destroy();
          up.destroy();
        }, ms);
      }
    });
    c.pipe(up);
    up.pipe(c);
    c.on('close', () => up.destroy());
    up.on('close', () => c.destroy());
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { port: srv.address().port, closedGet: () => closed === 2, stop: () => { socks.forEach((x) => x.destroy()); srv.close(); } };
}

// An HTTP server that answers 200 multipart/x-mixed-replace and then sends
// random bytes instead of parts.
async function startGarbageHttp() {
  const http = require('http');
  const socks = [];
  const srv = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'multipart/x-mixed-replace;boundary=frame' });
    const t = setInterval(() => res.write(crypto.randomBytes(4096)), 50);
    res.on('close', () => clearInterval(t));
  });
  srv.on('connection', (s) => socks.push(s));
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { port: srv.address().port, stop: () => { socks.forEach((x) => x.destroy()); srv.close(); } };
}

// ---- VLC ---------------------------------------------------------------------------

// A clip for VLC to serve in a loop, 320x240: H.264 Constrained Baseline
// with AAC stereo at 44100 Hz, or (mjpeg) MJPEG at 15 pictures a second in
// AVI (VLC's own MJPEG encoder does not open with FFmpeg 5.1).
function vlcClip(dir, kind = 'h264', secs = 10) {
  const { spawnSync } = require('child_process');
  const mjpeg = kind === 'mjpeg';
  const out = path.join(dir, mjpeg ? 'vlc_src.avi' : 'vlc_src.mp4');
  const codec = mjpeg ? ['-c:v', 'mjpeg', '-q:v', '5', '-pix_fmt', 'yuvj420p'] :
    ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=44100:duration=${secs}`, '-c:v', 'libx264',
      '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-b:a', '96k', '-ac', '2',
      '-shortest'];
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
    `testsrc2=size=320x240:rate=${mjpeg ? 15 : 25}:duration=${secs}`, ...codec, out], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('ffmpeg failed for the VLC clip');
  return out;
}

// VLC serving file through the stream output chain sout, until it listens
// on the TCP port. VLC will not run as root: it runs as nobody, with a home
// of its own (its folder and the clip are made readable).
async function startVlc(dir, file, sout, port, extra = []) {
  const home = fs.mkdtempSync(path.join(dir, 'vlc-home-'));
  fs.chmodSync(dir, 0o755);
  fs.chmodSync(home, 0o777);
  fs.chmodSync(file, 0o644);
  const args = ['--reuid=nobody', '--regid=nogroup', '--clear-groups', '/usr/bin/cvlc', '-I', 'dummy', '--loop',
    ...extra, file, '--sout', sout];
  const proc = E.start('/usr/bin/setpriv', args, dir, { HOME: home });
  const up = await E.waitFor(() => listensOn(port), 15000, 50);
  if (!up) throw new Error('VLC did not start: ' + proc.out);
  return { port, proc, stop: async () => { proc.p.kill('SIGKILL'); await E.exitWithin(proc, 5000); } };
}

// ---- faulty servers ----------------------------------------------------------

// Accepts connections and never says a word.
async function startSilentTcp() {
  const socks = [];
  const srv = net.createServer((s) => { socks.push(s); s.on('error', () => {}); });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { port: srv.address().port, stop: () => { socks.forEach((s) => s.destroy()); srv.close(); } };
}

// Answers every connection with random bytes.
async function startGarbageTcp() {
  const socks = [];
  const srv = net.createServer((s) => {
    socks.push(s);
    s.on('error', () => {});
    const t = setInterval(() => { if (!s.destroyed) s.write(crypto.randomBytes(4096)); }, 50);
    s.on('close', () => clearInterval(t));
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return { port: srv.address().port, stop: () => { socks.forEach((s) => s.destroy()); srv.close(); } };
}

// True when velocast is a sanitizer build (everything runs several times
// slower: timing goals are checked with more room).
function sanitized() {
  try {
    return fs.readFileSync(E.VELOCAST).includes('__asan_init');
  } catch (e) {
    return false;
  }
}

// ---- pages ----------------------------------------------------------------------

// Opens a player page and waits for decoded frames and audio packets;
// returns { page, st }.
async function play(context, env, streamid, ms = 20000, pred) {
  const page = await E.openPlayer(context, env, streamid);
  const st = await E.waitStats(page, pred || ((s) => s.frames > 10 && s.audioPackets > 20), ms);
  return { page, st };
}

// Frames decoded now and after ms: did they grow?
async function keepsPlaying(page, ms = 1500) {
  const a = await E.pageStats(page);
  await E.sleep(ms);
  const b = await E.pageStats(page);
  return b.frames > a.frames && b.audioPackets > a.audioPackets;
}

module.exports = {
  writeProxyConfig, logLines, startNginx, publishRtmp, waitPublished, startSrt, startSilentTcp, startGarbageTcp,
  play, keepsPlaying, sanitized, startRtsp, loopbackMulticast, selfSigned, udpLoss,
  startMjpeg, startWsBridge, startGetCloser, startGarbageHttp, listensOn, PY, vlcClip, startVlc,
};
