// What both runs of the side-by-side rig use: the clip, the CPU time of a
// process, and the server of Janus's viewer page.
'use strict';
const fs = require('fs');
const path = require('path');
const http = require('http');
const { spawnSync } = require('child_process');

const CLIP = 'clip720.mp4';
const LIGHT_CLIP = 'clip360.mp4';

// 30 s of 1280x720 at 25/s, H.264 Constrained Baseline at 2 Mbit/s with a key
// frame every 2 s, Opus stereo at 64 kbit/s; 'light': 640x360 at 0.8 Mbit/s.
function makeClip(dir, kind) {
  const light = kind === 'light';
  const out = path.join(dir, light ? LIGHT_CLIP : CLIP);
  if (fs.existsSync(out)) return out;
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', `testsrc2=size=${light ? '640x360' : '1280x720'}:rate=25:duration=30`,
    '-f', 'lavfi', '-i', 'sine=frequency=440:sample_rate=48000:duration=30', '-ac', '2',
    '-c:v', 'libx264', '-profile:v', 'baseline', '-pix_fmt', 'yuv420p', '-g', '50', '-keyint_min', '50',
    '-sc_threshold', '0', '-b:v', light ? '800k' : '2M', '-c:a', 'libopus', '-b:a', '64k', '-shortest', out], { stdio: 'inherit' });
  if (r.status !== 0) throw new Error('ffmpeg could not make the clip');
  return out;
}

// User + system clock ticks of a process so far.
function cpuTicks(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const rest = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return parseInt(rest[11], 10) + parseInt(rest[12], 10);
}

// Serves the viewer page as /velocast?streamid=<mountpoint id>, so that the
// velocast rig's page opener (and its probe) drives it as well.
function pageServer(janusBase) {
  const html = fs.readFileSync(path.join(__dirname, 'janus_player.html'), 'utf8');
  const srv = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname !== '/velocast') {
      res.writeHead(404);
      res.end();
      return;
    }
    const mount = u.searchParams.get('streamid') || '1';
    const page = html.replace('<script>', `<script>history.replaceState(null, '', '?janus=${encodeURIComponent(janusBase)}&mount=${parseInt(mount, 10)}');</script>\n<script>`);
    res.writeHead(200, { 'content-type': 'text/html', 'cache-control': 'no-store' });
    res.end(page);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => resolve(srv)));
}

module.exports = { makeClip, cpuTicks, pageServer, CLIP, LIGHT_CLIP };
