// WebRTC over plain HTTP (WHEP playback, WHIP publishing): the offer goes in
// one POST with every candidate, the answer comes back with the session's
// resource, and DELETE on that resource ends it.
'use strict';
window.WebrtcHttp = (function () {
  // Candidates are waited for this long at most; what was gathered goes.
  const GATHER_MS = 2000;

  function gathered(pc) {
    if (pc.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => { if (pc.iceGatheringState === 'complete') resolve(); };
      pc.addEventListener('icegatheringstatechange', done);
      setTimeout(resolve, GATHER_MS);
    });
  }

  // Posts the offer; resolves { resource, answer } or throws an Error whose
  // text is the server's reason.
  async function exchange(pc, url, token) {
    await pc.setLocalDescription(await pc.createOffer());
    await gathered(pc);
    const headers = { 'Content-Type': 'application/sdp' };
    if (token) headers.Authorization = 'Bearer ' + token;
    const res = await fetch(url, { method: 'POST', headers, body: pc.localDescription.sdp });
    const text = await res.text();
    if (res.status !== 201) throw new Error(res.status + ': ' + text.trim());
    const resource = new URL(res.headers.get('Location'), url).toString();
    await pc.setRemoteDescription({ type: 'answer', sdp: text });
    return { resource, answer: text };
  }

  function remove(resource) {
    if (!resource) return Promise.resolve();
    return fetch(resource, { method: 'DELETE', keepalive: true }).catch(() => {});
  }

  // Why the server ended a session, when it says ("stream ended"); "" else.
  async function endReason(resource) {
    try {
      const res = await fetch(resource);
      if (res.status !== 200) return '';
      const s = await res.json();
      return s.state === 'ended' ? s.reason || 'ended' : '';
    } catch (e) {
      return '';
    }
  }

  function param(name) {
    return new URLSearchParams(location.search).get(name) || '';
  }

  // The path of a streamid or name, each part escaped.
  function pathOf(name) {
    return name.split('/').map(encodeURIComponent).join('/');
  }

  return { exchange, remove, endReason, param, pathOf };
})();
