// Start page: lists what GET /api/streams returns, with the latest picture
// of the live ones, and plays the one chosen on the player page.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const KIND_NAMES = {
    file: 'media file', proxy: 'network source', screen: 'monitor', window: 'window', camera: 'camera',
    audio: 'audio device',
  };
  // Pictures of live streams are fetched again this often.
  const SNAPSHOT_MS = 5000;

  // The streamid goes into the query as it is ("/", "+", "?", "&" and "="
  // keep their meaning for the media server); only unsafe characters are
  // escaped.
  function playUrl(streamid) {
    return 'velocast?streamid=' + encodeURI(streamid).replace(/#/g, '%23');
  }

  function snapshotUrl(streamid) {
    return 'api/streams/' + streamid.split('/').map(encodeURIComponent).join('/') + '/snapshot.jpg?t=' + Date.now();
  }

  function describe(s) {
    const parts = [KIND_NAMES[s.kind] || s.kind];
    if (s.name) parts.push(s.name);
    if (s.kind === 'proxy') parts.push(s.state + (s.ondemand ? ', on demand' : ''));
    if (s.video && s.video.width) parts.push(s.video.codec + ' ' + s.video.width + 'x' + s.video.height);
    if (s.viewers) parts.push(s.viewers + (s.viewers === 1 ? ' viewer' : ' viewers'));
    return parts.join(' · ');
  }

  // A stream has a picture to show while it is pulled or played.
  function isLive(s) {
    return !!s.video && s.kind !== 'audio';
  }

  function entry(s) {
    const li = document.createElement('li');
    li.className = 'stream';
    li.dataset.streamid = s.streamid;
    li.dataset.kind = s.kind;
    const a = document.createElement('a');
    a.href = playUrl(s.streamid);
    a.className = 'stream-link';
    if (isLive(s)) {
      const img = document.createElement('img');
      img.className = 'snapshot';
      img.alt = 'latest picture of ' + s.streamid;
      img.src = snapshotUrl(s.streamid);
      img.onerror = () => { img.hidden = true; };
      a.appendChild(img);
    }
    const title = document.createElement('span');
    title.className = 'stream-title';
    title.textContent = s.streamid;
    a.appendChild(title);
    const info = document.createElement('span');
    info.className = 'stream-info';
    info.textContent = describe(s);
    a.appendChild(info);
    li.appendChild(a);
    return li;
  }

  function note(text) {
    $('streams-note').textContent = text;
    $('streams-note').hidden = !text;
  }

  async function load() {
    let list;
    try {
      const res = await fetch('api/streams', { cache: 'no-store' });
      if (!res.ok) throw new Error('the server answered ' + res.status);
      list = await res.json();
    } catch (e) {
      note('The stream list could not be read (' + e.message + '). Type a streamid below.');
      document.body.dataset.state = 'error';
      return;
    }
    const ul = $('streams');
    ul.textContent = '';
    list.forEach((s) => ul.appendChild(entry(s)));
    note(list.length ? '' : 'No stream is there now: put a media file into the server\'s working folder, ' +
      'or add a network source.');
    if (!$('streamid').value && list.length) $('streamid').placeholder = list[0].streamid;
    document.body.dataset.state = 'listed';
  }

  function refreshSnapshots() {
    document.querySelectorAll('img.snapshot').forEach((img) => {
      const li = img.closest('li');
      if (li && !img.hidden) img.src = snapshotUrl(li.dataset.streamid);
    });
  }

  function init() {
    // Submit without the form encoding, which would turn "+" into a blank.
    $('open-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const streamid = $('streamid').value.trim() || $('streamid').placeholder;
      if (streamid) location.href = playUrl(streamid);
    });
    load();
    setInterval(refreshSnapshots, SNAPSHOT_MS);
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
