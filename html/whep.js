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

  // The server may end the session (its source ended): it says so on the
  // resource, which is asked now and then while playing.
  const WATCH_MS = 2000;
  let watch = 0;

  async function ended() {
    const why = resource ? await WebrtcHttp.endReason(resource) : '';
    show('ended', why || 'connection lost');
    clearInterval(watch);
  }

  function watchResource(mine) {
    clearInterval(watch);
    watch = setInterval(async () => {
      if (pc !== mine || !resource) return clearInterval(watch);
      if (await WebrtcHttp.endReason(resource)) ended();
    }, WATCH_MS);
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
      if (['failed', 'disconnected', 'closed'].includes(pc.connectionState)) ended();
    };
    try {
      const url = new URL('whep/' + WebrtcHttp.pathOf(streamid), location.href).toString();
      resource = (await WebrtcHttp.exchange(pc, url, token)).resource;
      window.__whep = { pc, resource };
      watchResource(mine);
      // A DTLS close from the server: the session ended there.
      const transport = pc.getTransceivers()[0].receiver.transport;
      if (transport) transport.addEventListener('statechange', () => { if (transport.state === 'closed') ended(); });
    } catch (e) {
      show('refused', e.message);
    }
  }

  function stop() {
    clearInterval(watch);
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
