// Browser side of the signaling protocol: JSON-RPC style messages over a
// WebSocket to the signaling server. Loaded by peer.html; no dependencies.
'use strict';

// One signaling connection. Callbacks (all optional):
//   onopen(), onclose(event, wasOpen), onrequest(msg), onresult(msg), onbadmessage(text, error)
class VcSignaling {
  constructor(url, callbacks) {
    this.url = url;
    this.cb = callbacks || {};
    this.nextId = 1;
    this.ws = null;
    this.opened = false;
  }

  open() {
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch (e) {
      // A malformed URL throws at once; report it like a failed connection.
      setTimeout(() => this.cb.onclose && this.cb.onclose({ code: 0, reason: String(e.message || e) }, false), 0);
      return;
    }
    this.ws = ws;
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      this.opened = true;
      if (this.cb.onopen) this.cb.onopen();
    };
    ws.onclose = (ev) => {
      if (this.cb.onclose) this.cb.onclose(ev, this.opened);
    };
    ws.onerror = () => {};
    ws.onmessage = (ev) => this.receive(ev.data);
  }

  receive(data) {
    const text = typeof data === 'string' ? data : new TextDecoder().decode(data);
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      if (this.cb.onbadmessage) this.cb.onbadmessage(text, e);
      return;
    }
    if (!msg || typeof msg !== 'object') {
      if (this.cb.onbadmessage) this.cb.onbadmessage(text, new Error('not an object'));
      return;
    }
    if (typeof msg.method === 'string') {
      if (this.cb.onrequest) this.cb.onrequest(msg);
    } else if (this.cb.onresult) {
      this.cb.onresult(msg);
    }
  }

  send(obj) {
    if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(obj));
    return true;
  }

  // Sends a request and returns its id.
  request(method, params) {
    const id = this.nextId++;
    this.send({ jsonrpc: '2.0', method, params, id });
    return id;
  }

  notify(method, params) {
    return this.send({ jsonrpc: '2.0', method, params });
  }

  respond(id, result) {
    return this.send({ jsonrpc: '2.0', result, id });
  }

  close() {
    if (this.ws) {
      this.ws.onclose = null;
      try { this.ws.close(); } catch (e) { /* already closed */ }
    }
    this.ws = null;
  }
}

window.VcSignaling = VcSignaling;
