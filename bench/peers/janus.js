// Janus 1.1.2 (Debian package "janus") as the peer of the side-by-side
// rig: a generated configuration with the HTTP transport and the streaming
// plugin only, two RTP mountpoints of the same feed (one plain, one that
// keeps the last key frame for new viewers), and ffmpeg looping the clip
// into them. The feed is not counted as Janus's CPU.
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const { spawn, spawnSync } = require('child_process');

const JANUS = '/usr/bin/janus';
const LIB = '/usr/lib/x86_64-linux-gnu/janus';

// Mountpoint ids, RTP ports of their feeds.
const MOUNTS = {
  plain: { id: 1, video: 5004, audio: 5002 },
  keyframe: { id: 2, video: 5014, audio: 5012 },
};

function writeConfig(dir, opts) {
  const conf = path.join(dir, 'janus-conf');
  fs.mkdirSync(conf, { recursive: true });
  const plugins = fs.readdirSync(path.join(LIB, 'plugins')).filter((f) => /\.so$/.test(f) && f !== 'libjanus_streaming.so');
  const transports = fs.readdirSync(path.join(LIB, 'transports')).filter((f) => /\.so$/.test(f) && f !== 'libjanus_http.so');
  const events = fs.existsSync(path.join(LIB, 'events')) ? fs.readdirSync(path.join(LIB, 'events')).filter((f) => /\.so$/.test(f)) : [];
  const loggers = fs.existsSync(path.join(LIB, 'loggers')) ? fs.readdirSync(path.join(LIB, 'loggers')).filter((f) => /\.so$/.test(f)) : [];
  fs.writeFileSync(path.join(conf, 'janus.jcfg'), `general: {
  configs_folder = "${conf}"
  plugins_folder = "${LIB}/plugins"
  transports_folder = "${LIB}/transports"
  events_folder = "${LIB}/events"
  loggers_folder = "${LIB}/loggers"
  debug_level = 3
  log_to_stdout = true
  admin_secret = "${opts.secret}"
  protected_folders = [ "/bin", "/boot", "/dev", "/etc", "/initrd", "/lib", "/lib32", "/lib64", "/proc", "/sbin", "/sys", "/usr", "/var" ]
}
certificates: {
}
media: {
  rtp_port_range = "40000-41000"
}
nat: {
  nice_debug = false
  ice_enforce_list = "${opts.iface}"
  ignore_mdns = true
}
plugins: {
  disable = "${plugins.join(',')}"
}
transports: {
  disable = "${transports.join(',')}"
}
events: {
  broadcast = false
  disable = "${events.join(',')}"
}
loggers: {
  disable = "${loggers.join(',')}"
}
`);
  fs.writeFileSync(path.join(conf, 'janus.transport.http.jcfg'), `general: {
  json = "plain"
  base_path = "/janus"
  http = true
  port = ${opts.httpPort}
  ip = "127.0.0.1"
  https = false
}
admin: {
  admin_http = false
}
cors: {
  allow_origin = "*"
}
`);
  const mount = (name, m, kf) => `${name}: {
  type = "rtp"
  id = ${m.id}
  description = "${name}"
  audio = true
  video = true
  audioport = ${m.audio}
  audiopt = 111
  audiocodec = "opus"
  audiortpmap = "opus/48000/2"
  videoport = ${m.video}
  videopt = 96
  videocodec = "h264"
  videofmtp = "profile-level-id=42e01f;packetization-mode=1"
  videobufferkf = ${kf ? 'true' : 'false'}
}
`;
  fs.writeFileSync(path.join(conf, 'janus.plugin.streaming.jcfg'),
    `general: {\n  admin_key = "${opts.secret}"\n}\n` + mount('plain', MOUNTS.plain, false) + mount('keyframe', MOUNTS.keyframe, true));
  return conf;
}

// The clip as Annex B H.264 and Opus in NUT: ffmpeg 5.1 cannot loop
// (-stream_loop) through an output bitstream filter, so the filter runs once.
function remux(clip, dir) {
  const out = path.join(dir, 'feed.nut');
  if (fs.existsSync(out)) return out;
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-i', clip, '-c', 'copy',
    '-bsf:v', 'h264_mp4toannexb', '-f', 'nut', out], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('remux failed');
  return out;
}

function feedArgs(nut, ip) {
  const args = ['-hide_banner', '-loglevel', 'error', '-re', '-stream_loop', '-1', '-i', nut];
  for (const m of [MOUNTS.plain, MOUNTS.keyframe]) {
    args.push('-map', '0:v:0', '-c', 'copy', '-payload_type', '96', '-f', 'rtp', `rtp://${ip}:${m.video}?pkt_size=1200`);
    args.push('-map', '0:a:0', '-c', 'copy', '-payload_type', '111', '-f', 'rtp', `rtp://${ip}:${m.audio}?pkt_size=1200`);
  }
  return args;
}

function run(bin, args, opts) {
  const p = spawn(bin, args, opts);
  const proc = { p, out: '' };
  p.stdout.on('data', (d) => { proc.out += d; if (proc.out.length > 1e6) proc.out = proc.out.slice(-5e5); });
  p.stderr.on('data', (d) => { proc.out += d; });
  proc.exited = new Promise((resolve) => p.on('exit', (code, sig) => resolve(code === null ? sig : code)));
  return proc;
}

async function waitFor(fn, ms, step = 50) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) return null;
    await new Promise((r) => setTimeout(r, step));
  }
}

function httpOk(url) {
  return new Promise((resolve) => {
    const req = http.get(url, { timeout: 1000 }, (res) => {
      res.resume();
      resolve(res.statusCode === 200);
    });
    req.on('error', () => resolve(false));
    req.on('timeout', () => { req.destroy(); resolve(false); });
  });
}

async function stop(proc, ms = 5000) {
  if (!proc) return;
  proc.p.kill('SIGTERM');
  const t = await Promise.race([proc.exited, new Promise((r) => setTimeout(() => r('timeout'), ms))]);
  if (t === 'timeout') proc.p.kill('SIGKILL');
}

// Starts Janus (and, with feed, ffmpeg into both mountpoints). opts: dir,
// clip, ip (address of the veth end Janus gathers on), httpPort.
async function startJanus(opts) {
  const conf = writeConfig(opts.dir, { iface: opts.iface, ip: opts.ip, httpPort: opts.httpPort, secret: 'rig-' + process.pid });
  const janus = run(JANUS, ['-C', path.join(conf, 'janus.jcfg'), '-F', conf], { cwd: opts.dir });
  const base = `http://127.0.0.1:${opts.httpPort}/janus`;
  const up = await waitFor(() => httpOk(base + '/info'), 15000, 200);
  if (!up) {
    await stop(janus);
    throw new Error('janus did not start:\n' + janus.out.slice(-3000));
  }
  const nut = remux(opts.clip, opts.dir);
  const feed = run('ffmpeg', feedArgs(nut, '127.0.0.1'), { cwd: opts.dir });
  return { janus, feed, base, stop: async () => { await stop(feed); await stop(janus); } };
}

module.exports = { startJanus, MOUNTS };
