// Stand-ins for the player page tests: a web server that serves html/ like
// velocast's (same content types, virtual path "velocast", the two JSON
// endpoints) and a signaling server speaking meetpoint's message templates.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const TYPES = { '.html': 'text/html', '.htm': 'text/html', '.js': 'text/js', '.css': 'text/css', '.png': 'image/png' };

// Serves htmlDir on 127.0.0.1. config.deviceid and config.meetpoint are read
// at every request; extra maps a path to [content type, body].
function startPageServer(htmlDir, config, extra = {}) {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    let name = decodeURIComponent(url.pathname).replace(/^\/+/, '');
    if (extra['/' + name]) {
      const [type, body] = extra['/' + name];
      res.writeHead(200, { 'Content-Type': type });
      res.end(body);
      return;
    }
    if (name.toLowerCase() === 'getdeviceid' || name.toLowerCase() === 'getmeetpoint') {
      const body = name.toLowerCase() === 'getdeviceid'
        ? JSON.stringify(config.ticket ? { deviceid: config.deviceid, ticket: config.ticket } : { deviceid: config.deviceid })
        : JSON.stringify({ meetpoint: config.meetpoint });
      res.writeHead(200, { 'Content-Type': 'text/json' });
      res.end(body);
      return;
    }
    if (name === '' || name.endsWith('/')) name += 'main.html';
    if (name.toLowerCase().startsWith('velocast')) name = 'peer.html';
    const file = path.join(htmlDir, name);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(htmlDir + path.sep) || !type || !fs.existsSync(file)) {
      res.writeHead(404, { 'Content-Type': 'text/html' });
      res.end('<p>File not found.</p>');
      return;
    }
    res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-cache' });
    res.end(fs.readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({ port: server.address().port, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Escapes a text for a template string as meetpoint does: strict JSON, so
// SDP's CR LF travel as \r\n.
function esc(text) {
  return JSON.stringify(String(text)).slice(1, -1);
}

let idSeed = 0x0012d687;
function newConnId() {
  idSeed += 17;
  const rnd = Math.floor(Math.random() * 65536);
  return idSeed.toString(16).toUpperCase().padStart(8, '0') + '-' + rnd.toString(16).toUpperCase().padStart(4, '0');
}

// Lenient parse of a received message (raw control characters in strings).
function parseLenient(text) {
  return JSON.parse(text.replace(/[\u0000-\u001f]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0')));
}

// Minimal meetpoint: register, connect (480 for an unknown device), invite,
// answer, trickle and close relays. Every frame in and out is recorded in
// frames ({dir, conn, text}). Options: iceServers (template text).
class MockMeetpoint {
  constructor(options = {}) {
    this.iceServers = options.iceServers !== undefined ? options.iceServers : '{"urls": ["stun:127.0.0.1:3478"]}';
    this.frames = [];
    this.conns = new Map();
    this.sessions = new Map();
    this.refusals = 0;
  }

  start() {
    this.wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    this.wss.on('connection', (ws) => {
      const conn = { ws, id: '', next: 0, tag: 'c' + this.frames.length };
      ws.on('message', (data) => this.onMessage(conn, data.toString()));
      ws.on('close', () => { if (conn.id) this.conns.delete(conn.id); });
    });
    return new Promise((resolve) => this.wss.on('listening', () => {
      this.port = this.wss.address().port;
      this.url = 'ws://127.0.0.1:' + this.port + '/';
      resolve(this);
    }));
  }

  send(conn, text) {
    this.frames.push({ dir: 'out', conn: conn.id, text });
    conn.ws.send(text);
  }

  sessionOf(conn) {
    for (const s of this.sessions.values()) if (s.browser === conn || s.device === conn) return s;
    return null;
  }

  onMessage(conn, text) {
    this.frames.push({ dir: 'in', conn: conn.id, text });
    let msg;
    try {
      msg = parseLenient(text);
    } catch (e) {
      conn.ws.terminate();
      return;
    }
    const method = typeof msg.method === 'string' ? msg.method.toLowerCase() : '';
    const p = msg.params || {};
    if (method === 'register') {
      conn.id = newConnId();
      this.conns.set(conn.id, conn);
      this.send(conn, `{"jsonrpc": "2.0", "result":  { "id": "${conn.id}" }, "id": ${msg.id}}`);
    } else if (method === 'connect') {
      const device = p.deviceid ? this.conns.get(p.deviceid) : null;
      if (!device) {
        // Refusal as meetpoint writes it: plain text on the upgraded socket.
        this.refusals++;
        conn.ws._socket.write('HTTP/1.1 480 Temporary unavailable\r\nSec-WebSocket-Version: 13\r\n\r\n');
        conn.ws._socket.destroy();
        return;
      }
      const sid = newConnId();
      this.sessions.set(sid, { id: sid, browser: conn, device, streamid: p.streamid, deviceInvite: 0 });
      const auth = typeof p.authorization === 'string' && p.authorization ? `, "authorization": "${esc(p.authorization)}"` : '';
      this.send(device, `{"jsonrpc": "2.0", "method": "connect", "params": { "session": "${sid}", "streamid": "${esc(p.streamid || '')}", "iceServers": [${this.iceServers}]${auth}}, "id": ${++device.next}}`);
      this.send(conn, `{"jsonrpc": "2.0", "result": { "session": "${sid}", "iceServers": [${this.iceServers}]}, "id": ${msg.id}}`);
    } else if (method === 'invite') {
      const s = this.sessions.get(p.session);
      if (!s) return;
      s.deviceInvite = msg.id;
      this.send(s.browser, `{"jsonrpc": "2.0", "method": "invite", "params": { "session": "${s.id}", "offer": "${esc(p.offer)}" }, "id": ${++s.browser.next}}`);
    } else if (method === 'trickle' || method === 'close') {
      const s = this.sessionOf(conn);
      if (!s) return;
      const other = s.browser === conn ? s.device : s.browser;
      if (method === 'close') {
        const reason = typeof p.reason === 'string' && p.reason ? `, "reason": "${esc(p.reason)}"` : '';
        this.send(other, `{"jsonrpc": "2.0", "method": "close", "params": { "session": "${s.id}"${reason} }}`);
        this.sessions.delete(s.id);
      } else {
        this.send(other, `{"jsonrpc": "2.0", "method": "trickle", "params": { "session": "${s.id}", "candidate": "${esc(p.candidate)}" }}`);
      }
    } else if (!method && msg.result && typeof msg.result.answer === 'string') {
      const s = this.sessionOf(conn);
      if (!s) return;
      this.send(s.device, `{"jsonrpc": "2.0", "result": {"session": "${s.id}", "answer": "${esc(msg.result.answer)}"}, "id": ${s.deviceInvite}}`);
    }
  }

  // Ends a session from the device's side.
  closeFromDevice(sid) {
    const s = this.sessions.get(sid);
    if (s) this.send(s.browser, `{"jsonrpc": "2.0", "method": "close", "params": { "session": "${sid}" }}`);
  }

  close() {
    for (const c of this.wss.clients) c.terminate();
    return new Promise((r) => this.wss.close(r));
  }
}

module.exports = { startPageServer, MockMeetpoint, esc };
