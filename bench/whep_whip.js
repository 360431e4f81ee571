#!/usr/bin/env node
// WebRTC over plain HTTP, two figures:
// - time to first frame over WHEP for a file (H.264 CB 720p25): from the
//   POST of the offer to the first decoded frame, median of N, in Chromium
//   (first frame shown, requestVideoFrameCallback) and in GStreamer's
//   webrtcbin (first frame out of its decoder, tests/e2e/lib/webrtcbin_client.py);
// - latency added by velocast between a WHIP publisher and a WHEP viewer:
//   a canvas draws the page's clock (milliseconds, 22 bits, as black and
//   white blocks) at 25 pictures a second; Chromium publishes it over WHIP
//   and plays it back over WHEP in the same page, reading the blocks from
//   each picture shown. The same canvas sent through a direct peer
//   connection inside the page (H.264 too) is the reference: the difference
//   of the medians is what the trip through velocast adds.
//
//   scripts/netns-run node bench/whep_whip.js [runs] [seconds]
//   VC_BUILD=build/x-rel ... (default build/release)
'use strict';
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const E = require(path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'velocast_env.js'));

const RUNS = parseInt(process.argv[2] || '10', 10);
const SECONDS = parseInt(process.argv[3] || '15', 10);
const CLIENT = path.join(__dirname, '..', 'tests', 'e2e', 'lib', 'webrtcbin_client.py');

const median = (a) => {
  const s = [...a].sort((x, y) => x - y);
  const n = s.length;
  return n ? (n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2) : NaN;
};
const pct = (a, p) => {
  const s = [...a].sort((x, y) => x - y);
  return s.length ? s[Math.min(s.length - 1, Math.floor((p / 100) * s.length))] : NaN;
};
const list = (a) => a.map((v) => Math.round(v)).join(' ');

// libnice gathers no loopback candidate: both ends of a veth pair stay here.
function addVeth() {
  for (const c of [['link', 'add', 'bwA', 'type', 'veth', 'peer', 'name', 'bwB'],
    ['addr', 'add', '10.62.0.1/24', 'dev', 'bwA'], ['addr', 'add', '10.62.0.2/24', 'dev', 'bwB'],
    ['link', 'set', 'bwA', 'up'], ['link', 'set', 'bwB', 'up']]) {
    if (spawnSync('ip', c).status !== 0) throw new Error('ip ' + c.join(' '));
  }
}

// In the page: helpers for the exchanges and the clock.
function pageHelpers() {
  return () => {
    const gathered = (pc) => new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
    });
    const h264Only = (t) => {
      const caps = RTCRtpSender.getCapabilities('video').codecs.filter((c) => /H264|rtx/i.test(c.mimeType));
      t.setCodecPreferences(caps);
    };
    // Offer (every candidate in it) to url; resolves to the resource.
    const exchange = async (pc, url) => {
      await pc.setLocalDescription(await pc.createOffer());
      await gathered(pc);
      const t0 = performance.now();
      const r = await fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/sdp' },
        body: pc.localDescription.sdp });
      if (r.status !== 201) throw new Error(`${url}: ${r.status} ${await r.text()}`);
      await pc.setRemoteDescription({ type: 'answer', sdp: await r.text() });
      return { t0, resource: new URL(r.headers.get('Location'), location.href).href };
    };
    const firstFrame = (pc) => new Promise((resolve) => {
      pc.ontrack = (e) => {
        if (e.track.kind !== 'video') return;
        const v = document.createElement('video');
        v.muted = true;
        v.srcObject = new MediaStream([e.track]);
        document.body.appendChild(v);
        v.requestVideoFrameCallback((now) => resolve({ now, v }));
        v.play();
      };
    });
    const BLOCK = 28;
    const BITS = 22;
    const MASK = (1 << BITS) - 1;
    const clockCanvas = () => {
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 240;
      const g = c.getContext('2d');
      const draw = () => {
        const t = Math.floor(performance.now()) & MASK;
        g.fillStyle = '#fff';
        g.fillRect(0, 0, c.width, c.height);
        g.fillStyle = '#000';
        for (let i = 0; i < BITS; i++) {
          if (t & (1 << i)) g.fillRect((i % 11) * BLOCK, Math.floor(i / 11) * BLOCK, BLOCK, BLOCK);
        }
      };
      draw();
      setInterval(draw, 5);
      return c.captureStream(25);
    };
    // Reads the clock off every picture v shows; lat collects the delays.
    // The first second is left out: a new viewer starts from the cached
    // GOP and catches up with the live pictures then.
    const readClock = (v, lat) => {
      const start = performance.now();
      const c = document.createElement('canvas');
      c.width = 320;
      c.height = 240;
      const g = c.getContext('2d', { willReadFrequently: true });
      const step = (now) => {
        g.drawImage(v, 0, 0, 320, 240);
        const d = g.getImageData(0, 0, 320, 2 * BLOCK).data;
        let t = 0;
        for (let i = 0; i < BITS; i++) {
          const x = (i % 11) * BLOCK + BLOCK / 2;
          const y = Math.floor(i / 11) * BLOCK + BLOCK / 2;
          if (d[(y * 320 + x) * 4] < 128) t |= 1 << i;
        }
        const ms = ((Math.floor(now) & MASK) - t + MASK + 1) & MASK;
        if (ms < 2000 && now - start > 1000) lat.push(ms);
        v.requestVideoFrameCallback(step);
      };
      v.requestVideoFrameCallback(step);
    };
    window.__b = { exchange, firstFrame, clockCanvas, readClock, h264Only };
  };
}

async function chromiumFirstFrames(page, url) {
  const out = [];
  for (let i = 0; i < RUNS; i++) {
    const ms = await page.evaluate(async (url) => {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      const first = window.__b.firstFrame(pc);
      const { t0, resource } = await window.__b.exchange(pc, url);
      const { now, v } = await first;
      pc.close();
      v.remove();
      await fetch(resource, { method: 'DELETE' });
      return now - t0;
    }, url);
    out.push(ms);
  }
  return out;
}

function webrtcbinFirstFrame(url) {
  return new Promise((resolve) => {
    const p = spawn('/usr/bin/python3', [CLIENT, 'whep', url, '4']);
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.on('exit', () => {
      try {
        resolve(JSON.parse(out.trim().split('\n').pop()));
      } catch (e) {
        resolve(undefined);
      }
    });
  });
}

// Median delay of the clock over the direct connection and through velocast.
async function latency(page, base) {
  return page.evaluate(async ({ base, seconds }) => {
    const B = window.__b;
    const src = B.clockCanvas();
    const track = src.getVideoTracks()[0];
    const direct = [];
    const a = new RTCPeerConnection();
    const b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    B.h264Only(a.addTransceiver(track, { direction: 'sendonly' }));
    const shownDirect = B.firstFrame(b);
    await a.setLocalDescription(await a.createOffer());
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription(await b.createAnswer());
    await a.setRemoteDescription(b.localDescription);
    B.readClock((await shownDirect).v, direct);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    a.close();
    b.close();

    const via = [];
    const pub = new RTCPeerConnection();
    B.h264Only(pub.addTransceiver(track, { direction: 'sendonly' }));
    const published = await B.exchange(pub, `${base}/whip/myapp/clock`);
    await new Promise((r) => setTimeout(r, 1000));
    const view = new RTCPeerConnection();
    view.addTransceiver('video', { direction: 'recvonly' });
    const shownVia = B.firstFrame(view);
    const viewed = await B.exchange(view, `${base}/whep/myapp/clock`);
    B.readClock((await shownVia).v, via);
    await new Promise((r) => setTimeout(r, seconds * 1000));
    view.close();
    pub.close();
    await fetch(viewed.resource, { method: 'DELETE' });
    await fetch(published.resource, { method: 'DELETE' });
    return { direct, via };
  }, { base, seconds: SECONDS });
}

async function main() {
  addVeth();
  const env = await E.makeEnv({ prefix: 'vc-bench-whep-', logLevel: 1 });
  E.makeClip(env.dir, 'h264_720p.mp4', 30);
  await E.startServers(env);
  const base = `http://127.0.0.1:${env.httpPort}`;
  const { context, close } = await E.launchBrowser();
  try {
    const page = await context.newPage();
    await page.goto(`${base}/main.html`);
    await page.evaluate(pageHelpers());
    console.log(`WHEP POST to first decoded frame, myapp/h264_720p.mp4 (H.264 CB 720p25), ${RUNS} runs`);
    const c = await chromiumFirstFrames(page, `${base}/whep/myapp/h264_720p.mp4`);
    console.log(`  Chromium (frame shown):        median ${median(c).toFixed(0)} ms  runs ${list(c)}`);
    const g = { first_frame_ms: [], ice_ms: [], connected_ms: [], first_pad_ms: [] };
    for (let i = 0; i < RUNS; i++) {
      const r = await webrtcbinFirstFrame(`${base}/whep/myapp/h264_720p.mp4?ae=OPUS`);
      for (const k of Object.keys(g)) if (r && r[k] !== undefined) g[k].push(r[k]);
    }
    const m = (k) => median(g[k]).toFixed(0);
    console.log(`  webrtcbin (frame decoded):     median ${m('first_frame_ms')} ms  runs ${list(g.first_frame_ms)}`);
    console.log(`    medians after the POST: ICE connected ${m('ice_ms')} ms, DTLS done ${m('connected_ms')} ms, ` +
      `first RTP out of its jitter buffer ${m('first_pad_ms')} ms`);
    const l = await latency(page, base);
    console.log(`WHIP publisher to WHEP viewer, a 320x240 canvas clock at 25/s, H.264, ${SECONDS} s each (Chromium)`);
    for (const [name, v] of [['direct peer connection', l.direct], ['through velocast', l.via]]) {
      console.log(`  ${name.padEnd(28)} frames ${String(v.length).padStart(4)}  median ${median(v)} ms  ` +
        `p95 ${pct(v, 95)} ms  min ${Math.min(...v)} ms`);
    }
    console.log(`  added by velocast (medians):   ${(median(l.via) - median(l.direct)).toFixed(1)} ms`);
  } finally {
    await close();
    await E.stopServers(env);
  }
  require('fs').rmSync(env.dir, { recursive: true, force: true });
}

main().catch((e) => { console.error(e); process.exit(1); });
