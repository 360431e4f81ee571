// Start page: builds the play links from the application name and the
// names typed into the fields.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);

  // The streamid goes into the query as it is ("/", "+", "?", "&" and "="
  // keep their meaning for the media server); only unsafe characters are
  // escaped.
  function playUrl(streamid) {
    return 'velocast?streamid=' + encodeURI(streamid).replace(/#/g, '%23');
  }

  // The media server percent-decodes window titles itself; characters that
  // would end the title or be taken for syntax travel escaped.
  function escapeTitle(title) {
    return title.replace(/[%+"'?&]/g, (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase());
  }

  function update() {
    const app = $('app').value.trim();
    document.querySelectorAll('a[data-stream]').forEach((a) => {
      a.href = playUrl(app + '/' + a.dataset.stream);
    });
    $('link-window').href = playUrl(app + '/window=' + escapeTitle($('window-title').value));
    $('link-file').href = playUrl(app + '/' + $('file-name').value.trim());
    $('link-proxy').href = playUrl(app + '/' + $('proxy-name').value.trim());
  }

  function init() {
    ['app', 'window-title', 'file-name', 'proxy-name'].forEach((id) => $(id).addEventListener('input', update));
    // Submit without the form encoding, which would turn "+" into a blank.
    $('open-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const streamid = $('streamid').value.trim();
      if (streamid) location.href = playUrl(streamid);
    });
    update();
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
  else init();
})();
