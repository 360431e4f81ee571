// WHIP publisher: the camera and microphone sent as H.264 and Opus to
// /whip/<application>/<name>; Stop (or leaving the page) deletes the
// resource, which ends the stream for its viewers.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  let pc = null;
  let resource = '';
  let media = null;

  function show(state, error) {
    document.body.dataset.state = state;
    $('state').textContent = state;
    $('error').hidden = !error;
    $('error').textContent = error || '';
  }

  // H.264 first: the server takes H.264 video.
  function preferH264(transceiver) {
    if (!RTCRtpSender.getCapabilities || !transceiver.setCodecPreferences) return;
    const all = RTCRtpSender.getCapabilities('video').codecs;
    const h264 = all.filter((c) => /h264/i.test(c.mimeType));
    const rest = all.filter((c) => !/h264/i.test(c.mimeType));
    if (h264.length) transceiver.setCodecPreferences(h264.concat(rest));
  }

  async function publish(name, token) {
    stop();
    show('starting');
    try {
      media = await navigator.mediaDevices.getUserMedia({ video: true, audio: true });
    } catch (e) {
      show('refused', 'no camera or microphone: ' + e.message);
      return;
    }
    $('video').srcObject = media;
    pc = new RTCPeerConnection();
    const mine = pc;
    for (const track of media.getTracks()) {
      const t = pc.addTransceiver(track, { direction: 'sendonly', streams: [media] });
      if (track.kind === 'video') preferH264(t);
    }
    pc.onconnectionstatechange = () => {
      if (pc !== mine) return;
      if (pc.connectionState === 'connected') show('publishing');
      if (['failed', 'disconnected', 'closed'].includes(pc.connectionState)) show('ended', 'connection lost');
    };
    try {
      const url = new URL('whip/' + WebrtcHttp.pathOf(name), location.href).toString();
      resource = (await WebrtcHttp.exchange(pc, url, token)).resource;
      window.__whip = { pc, resource };
    } catch (e) {
      show('refused', e.message);
    }
  }

  function stop() {
    if (resource) WebrtcHttp.remove(resource);
    resource = '';
    if (pc) pc.close();
    pc = null;
    if (media) media.getTracks().forEach((t) => t.stop());
    media = null;
  }

  $('publish-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    publish($('name').value.trim(), $('token').value);
  });
  $('stop').addEventListener('click', () => { stop(); show('idle'); });
  window.addEventListener('pagehide', stop);
  const name = WebrtcHttp.param('name');
  $('name').value = name;
  $('token').value = WebrtcHttp.param('token');
  if (name) publish(name, $('token').value);
})();
