// WHEP player: receive-only video and audio, the offer posted to
// /whep/<streamid>, the stream shown as it comes. When the server ends the
// session the page shows why.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  let pc = null;
  let resource = '';

  function show(state, error) {
    document.body.dataset.state = state;
    $('state').textContent = state;
    $('error').hidden = !error;
    $('error').textContent = error || '';
  }

  async function ended() {
    const why = resource ? await WebrtcHttp.endReason(resource) : '';
    show('ended', why || 'connection lost');
  }

  async function play(streamid, token) {
    stop();
    show('connecting');
    pc = new RTCPeerConnection();
    const mine = pc;
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const stream = new MediaStream();
    $('video').srcObject = stream;
    pc.ontrack = (ev) => stream.addTrack(ev.track);
    pc.onconnectionstatechange = () => {
      if (pc !== mine) return;
      if (pc.connectionState === 'connected') show('playing');
      if (pc.connectionState === 'failed' || pc.connectionState === 'disconnected') ended();
    };
    try {
      const url = new URL('whep/' + WebrtcHttp.pathOf(streamid), location.href).toString();
      resource = (await WebrtcHttp.exchange(pc, url, token)).resource;
      window.__whep = { pc, resource };
    } catch (e) {
      show('refused', e.message);
    }
  }

  function stop() {
    if (resource) WebrtcHttp.remove(resource);
    resource = '';
    if (pc) pc.close();
    pc = null;
  }

  $('play-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    play($('streamid').value.trim(), $('token').value.trim());
  });
  $('stop').addEventListener('click', () => { stop(); show('idle'); });
  window.addEventListener('pagehide', stop);
  const streamid = WebrtcHttp.param('streamid');
  $('streamid').value = streamid;
  $('token').value = WebrtcHttp.param('token');
  if (streamid) play(streamid, $('token').value);
})();
