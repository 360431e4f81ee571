// Watching a page's video play, from the page's own peer connection: every
// 100 ms the frames decoded so far, and the receiver's view of the stream
// (retransmissions received, NACKs, PLIs and FIRs it sent, packets lost,
// Chromium's own freeze count and time (a rendered frame late by more than
// three frame times and 150 ms) and pause time (5 s or more without one),
// its jitter buffer's delay and target in seconds summed over the frames it
// emitted).
'use strict';

// Starts the page's sampler (the page's last peer connection).
async function start(page) {
  await page.evaluate(() => {
    const pc = window.__vc && window.__vc.pcs[window.__vc.pcs.length - 1];
    const w = { samples: [], timer: 0 };
    window.__watch = w;
    w.timer = setInterval(async () => {
      if (!pc) return;
      const report = await pc.getStats();
      report.forEach((s) => {
        if (s.type === 'inbound-rtp' && s.kind === 'video') w.samples.push([performance.now(), s.framesDecoded || 0]);
      });
    }, 100);
  });
}

// The video's inbound-rtp figures now.
async function inbound(page) {
  return page.evaluate(async () => {
    const pc = window.__vc && window.__vc.pcs[window.__vc.pcs.length - 1];
    const out = { frames: 0, packets: 0, lost: 0, retransmitted: 0, nacks: 0, plis: 0, firs: 0, freezes: 0,
      freezeSecs: 0, pauseSecs: 0, keyFrames: 0, jbTarget: 0, jbDelay: 0, jbCount: 0, t: performance.now() };
    if (!pc) return out;
    const report = await pc.getStats();
    report.forEach((s) => {
      if (s.type !== 'inbound-rtp' || s.kind !== 'video') return;
      out.frames = s.framesDecoded || 0;
      out.packets = s.packetsReceived || 0;
      out.lost = s.packetsLost || 0;
      out.retransmitted = s.retransmittedPacketsReceived || 0;
      out.nacks = s.nackCount || 0;
      out.plis = s.pliCount || 0;
      out.firs = s.firCount || 0;
      out.freezes = s.freezeCount || 0;
      out.freezeSecs = s.totalFreezesDuration || 0;
      out.pauseSecs = s.totalPausesDuration || 0;
      out.keyFrames = s.keyFramesDecoded || 0;
      out.jbTarget = s.jitterBufferTargetDelay || 0;
      out.jbDelay = s.jitterBufferDelay || 0;
      out.jbCount = s.jitterBufferEmittedCount || 0;
    });
    return out;
  });
}

// What the sampler saw between from and to (page milliseconds): decoded
// frames per second, and the longest time without a new frame.
async function summary(page, from, to) {
  const samples = await page.evaluate(() => (window.__watch ? window.__watch.samples : []));
  const inside = samples.filter(([t]) => t >= from && t <= to);
  if (inside.length < 2) return { fps: 0, longestStopMs: Infinity, samples: inside.length };
  let longest = 0;
  let lastChange = inside[0][0];
  let lastFrames = inside[0][1];
  for (const [t, frames] of inside) {
    if (frames !== lastFrames) {
      longest = Math.max(longest, t - lastChange);
      lastChange = t;
      lastFrames = frames;
    }
  }
  const end = inside[inside.length - 1];
  longest = Math.max(longest, end[0] - lastChange);
  const fps = (end[1] - inside[0][1]) / ((end[0] - inside[0][0]) / 1000);
  return { fps, longestStopMs: longest, samples: inside.length };
}

// The offer the page got (its remote description).
async function offer(page) {
  return page.evaluate(() => {
    const pc = window.__vc && window.__vc.pcs[window.__vc.pcs.length - 1];
    return pc && pc.remoteDescription ? pc.remoteDescription.sdp : '';
  });
}

module.exports = { start, inbound, summary, offer };
