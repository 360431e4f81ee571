// Velocast player: asks the media server for its device id and signaling
// URL, registers with the signaling server, connects to the stream named by
// the page's "streamid" query parameter, answers the media server's offer and
// plays what it sends. State and figures are kept on the page and in
// window.vcState / window.vcStats.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);

  // Connect accepted, offer still missing: longer than the media server's
  // 30 s set-up time-out, within which it waits for a network source that
  // is down and then says why.
  const OFFER_TIMEOUT_MS = 35000;
  const SETUP_TIMEOUT_MS = 30000;   // answer sent, media not flowing
  const GATHER_TIMEOUT_MS = 5000;   // longest wait for our own candidates
  const STATS_PERIOD_MS = 1000;
  const HISTORY_LEN = 60;

  const STATE_TEXT = {
    loading: 'Asking the media server for its device id…',
    signaling: 'Connecting to the signaling server…',
    registering: 'Registering with the signaling server…',
    registered: 'Registered with the signaling server',
    connecting: 'Asking the media server for the stream…',
    offer: 'Waiting for the media server\'s offer…',
    answering: 'Answering the offer (gathering candidates)…',
    ice: 'Connecting the media path…',
    playing: 'Playing',
    closed: 'Stream closed',
    error: 'Error',
  };

  const vc = {
    state: '', states: [], deviceId: '', meetpoint: '', clientId: '', session: '',
    streamid: '', ticket: '', closeReason: '', error: null, offerSdp: '', answerSdp: '', iceState: '', signalingLost: false,
    mic: 'off',
  };
  const stats = {
    width: 0, height: 0, fps: 0, bitrateKbps: 0, videoKbps: 0, audioKbps: 0, micKbps: 0,
    rttMs: null, packetsLost: 0, videoPackets: 0, audioPackets: 0, samples: 0, history: [],
  };
  window.vcState = vc;
  window.vcStates = vc.states;
  window.vcStats = stats;

  let sig = null;
  let pc = null;
  let registerId = 0;
  let connectId = 0;
  let iceServers = [];
  let offerTimer = 0;
  let setupTimer = 0;
  let statsTimer = 0;
  let lastBytes = null;
  let micTrack = null;
  let micTransceiver = null;
  let remoteCandidates = [];  // trickled by the media server before its offer was applied
  const videoStream = new MediaStream();
  const audioStream = new MediaStream();

  function log(text) {
    const li = document.createElement('li');
    li.textContent = new Date().toLocaleTimeString() + '  ' + text;
    const list = $('log');
    list.appendChild(li);
    while (list.children.length > 200) list.removeChild(list.firstChild);
  }

  function setState(state) {
    vc.state = state;
    vc.states.push(state);
    document.body.dataset.state = state;
    $('state').textContent = STATE_TEXT[state] || state;
    log('state: ' + state);
  }

  function showNote(text) {
    $('note').textContent = text;
    $('note').hidden = !text;
  }

  // Shows a failure as text and ends everything; the first failure wins.
  function fail(code, text) {
    if (vc.state === 'error' || vc.state === 'closed') return;
    vc.error = { code, text };
    document.body.dataset.error = code;
    $('error').textContent = text;
    $('error').hidden = false;
    log('error (' + code + '): ' + text);
    teardown(true);
    setState('error');
  }

  function clearTimers() {
    clearTimeout(offerTimer);
    clearTimeout(setupTimer);
    clearInterval(statsTimer);
    offerTimer = setupTimer = statsTimer = 0;
  }

  function teardown(sendClose) {
    clearTimers();
    if (sendClose && sig && vc.session) sig.notify('close', { session: vc.session });
    if (pc) {
      pc.oniceconnectionstatechange = null;
      pc.onconnectionstatechange = null;
      pc.close();
      pc = null;
    }
    if (micTrack) micTrack.stop();
    micTrack = null;
    updateMicButton();
    if (sig) sig.close();
    sig = null;
  }

  // The streamid is everything after "streamid=": it may itself hold "?",
  // "&" and "+" (stream parameters and device pairs), so no query parser.
  function streamidFromUrl() {
    const m = /[?&]streamid=/.exec(location.search);
    if (!m) return '';
    const raw = location.search.slice(m.index + m[0].length);
    try {
      return decodeURIComponent(raw);
    } catch (e) {
      return raw;
    }
  }

  function playUrl(streamid) {
    return location.pathname + '?streamid=' + encodeURI(streamid).replace(/#/g, '%23');
  }

  async function getJson(name) {
    const res = await fetch(name, { cache: 'no-store' });
    if (!res.ok) throw new Error(name + ' answered ' + res.status);
    const obj = JSON.parse(await res.text());
    if (!obj || typeof obj !== 'object') throw new Error(name + ' gave no object');
    return obj;
  }

  async function start() {
    vc.streamid = streamidFromUrl();
    $('streamid').value = vc.streamid;
    $('stream-name').textContent = vc.streamid || '(none)';
    setState('loading');
    let dev;
    let mp;
    try {
      dev = await getJson('getdeviceid');
      mp = await getJson('getmeetpoint');
    } catch (e) {
      fail('endpoint', 'The media server did not answer its device id and signaling URL requests (' + e.message + ').');
      return;
    }
    vc.deviceId = typeof dev.deviceid === 'string' ? dev.deviceid : '';
    vc.ticket = typeof dev.ticket === 'string' ? dev.ticket : '';
    vc.meetpoint = typeof mp.meetpoint === 'string' ? mp.meetpoint : '';
    $('device-id').textContent = vc.deviceId || '(none)';
    if (!vc.deviceId) {
      fail('nodevice', 'No device: the media server is not registered with the signaling server at the moment, ' +
        'so it cannot be reached. Reload the page in a moment.');
      return;
    }
    if (!vc.meetpoint) {
      fail('nomeetpoint', 'No signaling server: the media server has no signaling URL configured for this page.');
      return;
    }
    openSignaling();
  }

  function openSignaling() {
    sig = new VcSignaling(vc.meetpoint, {
      onopen: onSignalingOpen,
      onclose: onSignalingClose,
      onrequest: onRequest,
      onresult: onResult,
      onbadmessage: (text, e) => log('unreadable signaling message (' + e.message + '): ' + text.slice(0, 120)),
    });
    setState('signaling');
    sig.open();
  }

  function onSignalingOpen() {
    setState('registering');
    registerId = sig.request('register', { authorization: '' });
  }

  function onSignalingClose(ev, wasOpen) {
    log('signaling closed (code ' + (ev && ev.code) + ')');
    sig = null;
    if (vc.state === 'error' || vc.state === 'closed') return;
    if (!wasOpen) {
      fail('signaling', 'Could not connect to the signaling server at ' + vc.meetpoint + '.');
    } else if (vc.state === 'connecting') {
      fail('refused', 'Refused: the signaling server does not know the device ' + vc.deviceId +
        ' (the media server may have reconnected with a new id). Reload the page to try again.');
    } else if (vc.state === 'playing') {
      // Media flows directly between browser and media server; keep playing.
      vc.signalingLost = true;
      showNote('The signaling connection was lost; the stream plays on.');
    } else {
      fail('lost', 'The connection to the signaling server was lost.');
    }
  }

  function onResult(msg) {
    if (msg.error) {
      const text = typeof msg.error === 'object' && msg.error.message ? msg.error.message : JSON.stringify(msg.error);
      fail('server', 'The signaling server reported an error: ' + text);
      return;
    }
    const id = parseInt(msg.id, 10);
    const result = msg.result && typeof msg.result === 'object' ? msg.result : {};
    if (id === registerId && vc.state === 'registering') {
      vc.clientId = typeof result.id === 'string' ? result.id : '';
      $('client-id').textContent = vc.clientId || '(none)';
      setState('registered');
      if (vc.streamid) connect();
      else showNote('Enter a streamid to play.');
    } else if (id === connectId && vc.state === 'connecting') {
      vc.session = typeof result.session === 'string' ? result.session : '';
      iceServers = Array.isArray(result.iceServers) ? result.iceServers : [];
      setState('offer');
      offerTimer = setTimeout(() => fail('nooffer', 'The media server sent no offer: the stream "' + vc.streamid +
        '" could not be opened there (check the streamid), or it already serves as many viewers as it can.'), OFFER_TIMEOUT_MS);
    } else {
      log('result ignored (id ' + msg.id + ')');
    }
  }

  function onRequest(msg) {
    const method = msg.method.toLowerCase();
    const params = msg.params && typeof msg.params === 'object' ? msg.params : {};
    if (method === 'invite') {
      onInvite(msg.id, params);
    } else if (method === 'trickle') {
      // Candidates the media server found after its offer (server-reflexive,
      // relayed).
      if (typeof params.candidate === 'string' && params.candidate) {
        if (pc && pc.remoteDescription) addRemoteCandidate(params.candidate);
        else if (remoteCandidates.length < 20) remoteCandidates.push(params.candidate);  // before the offer is applied
      }
    } else if (method === 'close') {
      if (!params.session || params.session === vc.session) remoteClosed(params.reason);
    } else {
      log('request ignored: ' + msg.method);
    }
  }

  function addRemoteCandidate(candidate) {
    pc.addIceCandidate({ candidate, sdpMLineIndex: 0 }).catch(() => {});
  }

  // With access control on, the media server hands out a ticket with its
  // device id; a ticket opens one session, so every connect fetches its own.
  async function freshTicket() {
    if (!vc.ticket) return;
    try {
      const dev = await getJson('getdeviceid');
      if (typeof dev.deviceid === 'string' && dev.deviceid) vc.deviceId = dev.deviceid;
      vc.ticket = typeof dev.ticket === 'string' ? dev.ticket : '';
    } catch (e) {
      log('no fresh ticket (' + e.message + ')');
    }
  }

  async function connect() {
    showNote('');
    setState('connecting');
    await freshTicket();
    if (!sig || vc.state !== 'connecting') return;
    const params = { deviceid: vc.deviceId, streamid: vc.streamid };
    if (vc.ticket) params.authorization = vc.ticket;
    connectId = sig.request('connect', params);
  }

  function rtcConfig() {
    const servers = [];
    for (const s of iceServers) {
      if (!s || typeof s !== 'object') continue;
      const urls = (Array.isArray(s.urls) ? s.urls : [s.urls]).filter((u) => typeof u === 'string' && u);
      if (!urls.length) continue;
      const entry = { urls };
      if (typeof s.username === 'string' && s.username) {
        entry.username = s.username;
        entry.credential = typeof s.credential === 'string' ? s.credential : '';
      }
      servers.push(entry);
    }
    return { iceServers: servers };
  }

  function makePeerConnection() {
    let conn;
    try {
      conn = new RTCPeerConnection(rtcConfig());
    } catch (e) {
      log('ICE servers refused (' + e.message + '), going on without them');
      conn = new RTCPeerConnection();
    }
    conn.ontrack = onTrack;
    conn.oniceconnectionstatechange = () => onIceState(conn.iceConnectionState);
    conn.onconnectionstatechange = () => {
      if (conn.connectionState === 'failed' && vc.iceState !== 'failed') {
        fail('dtls', 'The secure media connection to the media server failed.');
      }
    };
    return conn;
  }

  function gatheringComplete(conn, timeoutMs) {
    if (conn.iceGatheringState === 'complete') return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(done, timeoutMs);
      function done() {
        clearTimeout(timer);
        conn.removeEventListener('icegatheringstatechange', check);
        resolve();
      }
      function check() {
        if (conn.iceGatheringState === 'complete') done();
      }
      conn.addEventListener('icegatheringstatechange', check);
    });
  }

  // A media server that takes trickled candidates says so for the whole
  // session (RFC 8840); its offer's own candidates may then follow later too.
  function offerTrickles(sdp) {
    const session = sdp.split(/\r?\nm=/)[0];
    return /(^|\n)a=ice-options:[^\r\n]*\btrickle\b/.test(session);
  }

  async function onInvite(id, params) {
    if (typeof params.offer !== 'string' || !params.offer) {
      log('invite without offer ignored');
      return;
    }
    if (pc) {
      log('second invite ignored');
      return;
    }
    clearTimeout(offerTimer);
    if (typeof params.session === 'string' && params.session) vc.session = params.session;
    vc.offerSdp = params.offer;
    setState('answering');
    const trickle = offerTrickles(params.offer);
    try {
      pc = makePeerConnection();
      const conn = pc;
      if (trickle) {
        // Each candidate goes as soon as it is found; the answer does not
        // wait for them.
        conn.onicecandidate = (ev) => {
          const c = ev.candidate && ev.candidate.candidate;
          if (c && sig && conn === pc) sig.notify('trickle', { session: vc.session, candidate: c });
        };
      }
      await conn.setRemoteDescription({ type: 'offer', sdp: params.offer });
      for (const c of remoteCandidates.splice(0)) addRemoteCandidate(c);
      prepareMicSender(conn);
      await conn.setLocalDescription(await conn.createAnswer());
      // A media server that does not take trickled candidates gets the
      // answer once gathering is complete, with every candidate inside.
      if (!trickle) await gatheringComplete(conn, GATHER_TIMEOUT_MS);
      if (conn !== pc) return;
      vc.answerSdp = conn.localDescription.sdp;
      sig.respond(id, { session: vc.session, answer: vc.answerSdp });
      attachMic();
    } catch (e) {
      fail('offer', 'The media server\'s offer could not be used: ' + (e.message || e));
      return;
    }
    if (vc.state !== 'answering') return;
    setState('ice');
    setupTimer = setTimeout(() => fail('ice', 'The media connection could not be set up within ' +
      SETUP_TIMEOUT_MS / 1000 + ' seconds.'), SETUP_TIMEOUT_MS);
    statsTimer = setInterval(collectStats, STATS_PERIOD_MS);
    // ICE may have connected while the answer was still being prepared.
    if (pc && (pc.iceConnectionState === 'connected' || pc.iceConnectionState === 'completed')) {
      onIceState(pc.iceConnectionState);
    }
  }

  function onIceState(state) {
    vc.iceState = state;
    $('ice-state').textContent = state;
    log('ICE: ' + state);
    if (state === 'connected' || state === 'completed') {
      clearTimeout(setupTimer);
      showNote('');
      if (vc.state === 'ice') setState('playing');
    } else if (state === 'failed') {
      fail('ice', 'Connection failed: the browser found no network path to the media server (ICE failed). ' +
        'A firewall, or a missing STUN/TURN server, may block the media.');
    } else if (state === 'disconnected' && vc.state === 'playing') {
      showNote('The media connection is interrupted…');
    }
  }

  function onTrack(ev) {
    const track = ev.track;
    log('track: ' + track.kind);
    if (track.kind === 'video') {
      videoStream.addTrack(track);
      $('video').srcObject = videoStream;
      $('video').play().catch(() => {});
    } else {
      audioStream.addTrack(track);
      const audio = $('audio');
      audio.srcObject = audioStream;
      audio.play().then(() => { $('sound').hidden = true; }).catch(() => { $('sound').hidden = false; });
    }
  }

  // reason: the media server's own words (such as "server busy: 4 viewers"),
  // shown as they come.
  function remoteClosed(reason) {
    if (vc.state === 'error' || vc.state === 'closed') return;
    vc.closeReason = typeof reason === 'string' ? reason : '';
    log('the media server closed the session' + (vc.closeReason ? ': ' + vc.closeReason : ''));
    teardown(false);
    setState('closed');
    if (vc.closeReason) {
      document.body.dataset.reason = vc.closeReason;
      showNote('The media server ended the stream: ' + vc.closeReason);
    } else {
      showNote('The media server ended the stream.');
    }
  }

  function stopPlaying() {
    if (vc.state === 'error' || vc.state === 'closed') return;
    teardown(true);
    setState('closed');
    showNote('Stopped.');
  }

  // Microphone: the offer's audio section is answered send-and-receive so
  // that the microphone can be switched on and off without renegotiation.
  function prepareMicSender(conn) {
    micTransceiver = null;
    for (const t of conn.getTransceivers()) {
      if (t.receiver && t.receiver.track && t.receiver.track.kind === 'audio') {
        t.direction = 'sendrecv';
        micTransceiver = t;
        break;
      }
    }
  }

  function micCanSend() {
    if (!micTransceiver || !pc) return false;
    const dir = micTransceiver.currentDirection || micTransceiver.direction;
    return dir === 'sendrecv' || dir === 'sendonly';
  }

  function attachMic() {
    if (!micTrack || !micTransceiver) return;
    if (!micCanSend()) {
      vc.mic = 'refused';
      updateMicButton();
      return;
    }
    micTransceiver.sender.replaceTrack(micTrack).catch((e) => log('microphone: ' + e.message));
  }

  async function micOn() {
    if (micTrack) return true;
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      micTrack = stream.getAudioTracks()[0] || null;
    } catch (e) {
      vc.mic = 'blocked';
      updateMicButton();
      showNote('The microphone is not available: ' + (e.message || e.name));
      return false;
    }
    vc.mic = 'on';
    localStorage.setItem('vc-mic', '1');
    attachMic();
    updateMicButton();
    return vc.mic === 'on';
  }

  function micOff() {
    localStorage.removeItem('vc-mic');
    if (micTransceiver && pc) micTransceiver.sender.replaceTrack(null).catch(() => {});
    if (micTrack) micTrack.stop();
    micTrack = null;
    vc.mic = 'off';
    updateMicButton();
  }

  function updateMicButton() {
    const labels = { off: 'Microphone: off', on: 'Microphone: on', blocked: 'Microphone: blocked',
      refused: 'Microphone: not accepted by the server' };
    if (!micTrack && vc.mic === 'on') vc.mic = 'off';
    $('mic').textContent = labels[vc.mic] || vc.mic;
    $('mic').dataset.mic = vc.mic;
  }

  async function collectStats() {
    if (!pc) return;
    let report;
    try {
      report = await pc.getStats();
    } catch (e) {
      return;
    }
    const now = performance.now();
    const bytes = { video: 0, audio: 0, mic: 0 };
    let selectedPair = '';
    const pairs = {};
    report.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        bytes.video += s.bytesReceived || 0;
        stats.width = s.frameWidth || stats.width;
        stats.height = s.frameHeight || stats.height;
        stats.fps = s.framesPerSecond || 0;
        stats.packetsLost = s.packetsLost || 0;
        stats.videoPackets = s.packetsReceived || 0;
      } else if (s.type === 'inbound-rtp' && s.kind === 'audio') {
        bytes.audio += s.bytesReceived || 0;
        stats.audioPackets = s.packetsReceived || 0;
      } else if (s.type === 'outbound-rtp' && s.kind === 'audio') {
        bytes.mic += s.bytesSent || 0;
      } else if (s.type === 'transport' && s.selectedCandidatePairId) {
        selectedPair = s.selectedCandidatePairId;
      } else if (s.type === 'candidate-pair') {
        pairs[s.id] = s;
      }
    });
    let pair = pairs[selectedPair];
    if (!pair) pair = Object.values(pairs).find((p) => p.nominated && p.state === 'succeeded');
    stats.rttMs = pair && typeof pair.currentRoundTripTime === 'number' ? Math.round(pair.currentRoundTripTime * 1000) : null;
    if (lastBytes) {
      const secs = (now - lastBytes.t) / 1000;
      const kbps = (b) => Math.max(0, Math.round((b * 8) / 1000 / secs));
      stats.videoKbps = kbps(bytes.video - lastBytes.video);
      stats.audioKbps = kbps(bytes.audio - lastBytes.audio);
      stats.micKbps = kbps(bytes.mic - lastBytes.mic);
      stats.bitrateKbps = stats.videoKbps + stats.audioKbps;
      stats.history.push({ kbps: stats.bitrateKbps, fps: stats.fps });
      if (stats.history.length > HISTORY_LEN) stats.history.shift();
    }
    lastBytes = { t: now, ...bytes };
    stats.samples++;
    showStats();
    drawChart();
  }

  function showStats() {
    $('stat-res').textContent = stats.width ? stats.width + ' × ' + stats.height : '–';
    $('stat-fps').textContent = stats.fps ? stats.fps.toFixed(0) : '–';
    $('stat-bitrate').textContent = stats.bitrateKbps + ' kbit/s';
    $('stat-audio').textContent = stats.audioKbps + ' kbit/s';
    $('stat-rtt').textContent = stats.rttMs === null ? '–' : stats.rttMs + ' ms';
    $('stat-lost').textContent = String(stats.packetsLost);
    $('stat-mic').textContent = stats.micKbps + ' kbit/s';
  }

  // Bit rate (filled) and frame rate (line) over the last minute.
  function drawChart() {
    const canvas = $('chart');
    const g = canvas.getContext('2d');
    const w = canvas.width;
    const h = canvas.height;
    g.clearRect(0, 0, w, h);
    const hist = stats.history;
    if (hist.length < 2) return;
    const maxKbps = Math.max(100, ...hist.map((p) => p.kbps)) * 1.1;
    const maxFps = Math.max(30, ...hist.map((p) => p.fps)) * 1.1;
    const x = (i) => (i * w) / (HISTORY_LEN - 1);
    g.fillStyle = 'rgba(64, 160, 255, 0.35)';
    g.strokeStyle = 'rgb(64, 160, 255)';
    g.beginPath();
    g.moveTo(0, h);
    hist.forEach((p, i) => g.lineTo(x(i), h - (p.kbps / maxKbps) * h));
    g.lineTo(x(hist.length - 1), h);
    g.closePath();
    g.fill();
    g.strokeStyle = 'rgb(255, 170, 40)';
    g.beginPath();
    hist.forEach((p, i) => (i ? g.lineTo : g.moveTo).call(g, x(i), h - (p.fps / maxFps) * h));
    g.stroke();
    g.fillStyle = '#ccc';
    g.font = '10px sans-serif';
    g.fillText(Math.round(maxKbps) + ' kbit/s', 4, 11);
    g.fillText(Math.round(maxFps) + ' fps', w - 44, 11);
  }

  function onPlaySubmit(ev) {
    ev.preventDefault();
    const streamid = $('streamid').value.trim();
    if (!streamid) return;
    if (vc.state === 'registered' && !vc.streamid) {
      vc.streamid = streamid;
      $('stream-name').textContent = streamid;
      history.replaceState(null, '', playUrl(streamid));
      connect();
    } else {
      location.href = playUrl(streamid);
    }
  }

  function init() {
    $('play-form').addEventListener('submit', onPlaySubmit);
    $('stop').addEventListener('click', stopPlaying);
    $('reload').addEventListener('click', () => location.reload());
    $('sound').addEventListener('click', () => {
      $('audio').play().then(() => { $('sound').hidden = true; }).catch(() => {});
    });
    $('mic').addEventListener('click', () => (micTrack ? micOff() : micOn()));
    // A closing tab sends nothing on its own: the close request and the
    // peer connection's close_notify tell the server at once.
    window.addEventListener('pagehide', () => teardown(true));
    window.vcPlayer = { stop: stopPlaying, micOn, micOff };
    updateMicButton();
    if (localStorage.getItem('vc-mic') === '1') micOn();
    start();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
