// Helpers for the meetpoint end-to-end tests: start the real program with a
// configuration made for the test, talk to it with npm `ws` (a foreign
// client) or with a raw socket when the bytes themselves matter.
'use strict';
const assert = require('assert');
const { spawn, execFileSync } = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const tls = require('tls');

const SRC = process.env.VC_SRC || path.join(__dirname, '..', '..');
const BUILD = process.env.VC_BUILD || path.join(SRC, 'build', 'release');
const WebSocket = require(path.join(SRC, 'tests', 'node_modules', 'ws'));
const BIN = path.join(BUILD, 'signaling', 'meetpoint', 'meetpoint');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Servers started here never outlive the test, however it ends.
const children = new Set();
process.on('exit', () => { for (const p of children) if (p.exitCode === null) p.kill('SIGKILL'); });
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(1));

function freePort() {
  return 20000 + Math.floor(Math.random() * 30000);
}

// Self-signed certificate for 127.0.0.1, made with openssl.
function makeCert(dir) {
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert, '-days', '2',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'ignore' });
  return { cert, key, ca: fs.readFileSync(cert) };
}

function configXml(o) {
  const lines = ['<?xml version="1.0"?>', '<config>'];
  if (o.ws) lines.push('<http_enable>1</http_enable><http_server_ip>127.0.0.1</http_server_ip>',
    `<http_port>${o.ws}</http_port>`);
  if (o.wss) lines.push('<https_enable>1</https_enable><https_server_ip>127.0.0.1</https_server_ip>',
    `<https_port>${o.wss}</https_port>`, `<cert_file>${o.cert}</cert_file><key_file>${o.key}</key_file>`);
  lines.push(`<log_enable>1</log_enable><log_level>${o.logLevel === undefined ? 2 : o.logLevel}</log_level>`);
  if (o.ice && o.ice.length) lines.push('<ice_servers>', ...o.ice.map((u) => `<url>${u}</url>`), '</ice_servers>');
  if (o.extra) lines.push(o.extra);
  lines.push('</config>');
  return lines.join('\n');
}

// Starts meetpoint; resolves once every listener has printed its line.
async function startMeetpoint(o = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'meetpoint-'));
  const opts = { ...o };
  if (opts.wss && !opts.cert) Object.assign(opts, makeCert(dir));
  fs.writeFileSync(path.join(dir, 'meetpoint.cfg'), configXml(opts));
  const env = { ...process.env };
  if (opts.clockRate) env.MEETPOINT_TEST_CLOCK_RATE = String(opts.clockRate);
  const proc = spawn(BIN, ['-c', 'meetpoint.cfg'], { cwd: dir, env, stdio: ['ignore', 'pipe', 'inherit'] });
  let stdout = '';
  children.add(proc);
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => {
    children.delete(proc);
    resolve({ code, signal });
  }));
  proc.stdout.on('data', (d) => { stdout += d.toString(); });
  const want = (opts.ws ? 1 : 0) + (opts.wss ? 1 : 0);
  const deadline = Date.now() + 10000;
  while ((stdout.match(/Signal server run at/g) || []).length < want) {
    if (Date.now() > deadline || proc.exitCode !== null) {
      throw new Error(`meetpoint did not start: ${stdout}`);
    }
    await sleep(20);
  }
  const mp = {
    proc, dir, opts, exited,
    stdout: () => stdout,
    url: (secure = false) => (secure ? `wss://127.0.0.1:${opts.wss}/` : `ws://127.0.0.1:${opts.ws}/`),
    log: () => {
      let text = '';
      for (let i = 1; i <= 3; i++) {
        const f = path.join(dir, `meetpoint-${i}.log`);
        if (fs.existsSync(f)) text += fs.readFileSync(f, 'latin1');
      }
      return text;
    },
    async stop(sig = 'SIGINT') {
      if (proc.exitCode === null) proc.kill(sig);
      const res = await exited;
      return res;
    },
    cleanup() { fs.rmSync(dir, { recursive: true, force: true }); },
  };
  return mp;
}

// Reads the server's JSON strictly, as a browser's JSON.parse does: every
// message meetpoint writes must be valid JSON.
function parseSignal(text) {
  return JSON.parse(text);
}

// A `ws` client with a queue of received texts.
class Peer {
  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = false;
    this.closeInfo = null;
    ws.on('message', (data, isBinary) => {
      const text = data.toString('latin1');
      if (this.waiters.length) this.waiters.shift()(text);
      else this.queue.push(text);
    });
    this.closedPromise = new Promise((resolve) => ws.on('close', (code, reason) => {
      this.closed = true;
      this.closeInfo = { code, reason: reason.toString() };
      resolve(this.closeInfo);
    }));
    ws.on('error', () => {});
  }

  static open(url, o = {}) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, o.protocol ? [o.protocol] : [], { ca: o.ca, perMessageDeflate: false });
      const peer = new Peer(ws);
      ws.once('open', () => resolve(peer));
      ws.once('error', reject);
      ws.once('unexpected-response', (req, res) => reject(new Error(`status ${res.statusCode}`)));
    });
  }

  send(obj) { this.ws.send(typeof obj === 'string' ? obj : JSON.stringify(obj)); }

  nextText(ms = 3000) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        const i = this.waiters.indexOf(done);
        if (i >= 0) this.waiters.splice(i, 1);
        reject(new Error('no message'));
      }, ms);
      const done = (text) => { clearTimeout(t); resolve(text); };
      this.waiters.push(done);
    });
  }

  async next(ms) { return parseSignal(await this.nextText(ms)); }

  // Resolves true when nothing arrives within ms.
  async quiet(ms = 200) {
    try { await this.nextText(ms); return false; } catch (e) { return true; }
  }

  async waitClosed(ms = 3000) {
    const t = sleep(ms).then(() => null);
    return Promise.race([this.closedPromise, t]);
  }

  close() { this.ws.close(); }
}

async function register(peer, id = 1) {
  peer.send({ jsonrpc: '2.0', method: 'register', params: { authorization: '' }, id });
  const res = await peer.next();
  assert.strictEqual(typeof res.result.id, 'string', JSON.stringify(res));
  assert.strictEqual(res.id, id);
  return res.result.id;
}

// A device and a browser, registered and joined in a session.
async function makePair(url, o = {}) {
  const dev = await Peer.open(url, o);
  const br = await Peer.open(url, o);
  const devId = await register(dev);
  await register(br);
  br.send({ jsonrpc: '2.0', method: 'connect', params: { deviceid: devId, streamid: 'live/screenlive' }, id: 2 });
  const conn = await dev.next();
  const res = await br.next();
  assert.strictEqual(conn.method, 'connect');
  assert.strictEqual(res.result.session, conn.params.session);
  return { dev, br, devId, session: conn.params.session, conn, res };
}

// A raw client: the handshake by hand and masked frames, for bytes that a
// WebSocket library would refuse to send or would hide.
class RawClient {
  static async open(port, o = {}) {
    const sock = o.secure ? tls.connect({ host: '127.0.0.1', port, ca: o.ca }) : net.connect(port, '127.0.0.1');
    await new Promise((resolve, reject) => {
      sock.once(o.secure ? 'secureConnect' : 'connect', resolve);
      sock.once('error', reject);
    });
    const c = new RawClient(sock);
    if (o.handshake !== false) {
      const key = crypto.randomBytes(16).toString('base64');
      sock.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: ${o.version || 13}\r\n\r\n`);
      const head = await c.readUntil('\r\n\r\n');
      c.head = head;
    }
    return c;
  }

  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.ended = false;
    this.wake = null;
    sock.on('data', (d) => { this.buf = Buffer.concat([this.buf, d]); if (this.wake) this.wake(); });
    sock.on('close', () => { this.ended = true; if (this.wake) this.wake(); });
    sock.on('error', () => {});
  }

  async waitData(ms) {
    await new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      this.wake = () => { clearTimeout(t); this.wake = null; resolve(); };
    });
  }

  async readUntil(marker, ms = 3000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const i = this.buf.indexOf(marker);
      if (i >= 0) {
        const out = this.buf.subarray(0, i + marker.length).toString('latin1');
        this.buf = this.buf.subarray(i + marker.length);
        return out;
      }
      if (this.ended || Date.now() > deadline) throw new Error(`no ${JSON.stringify(marker)}: ${this.buf}`);
      await this.waitData(deadline - Date.now());
    }
  }

  // Next server frame {opcode, payload}, or null when the socket ended.
  async frame(ms = 3000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const b = this.buf;
      if (b.length >= 2) {
        let len = b[1] & 0x7f;
        let h = 2;
        if (len === 126) { h = 4; len = b.length >= 4 ? b.readUInt16BE(2) : -1; }
        else if (len === 127) { h = 10; len = b.length >= 10 ? Number(b.readBigUInt64BE(2)) : -1; }
        if (len >= 0 && b.length >= h + len) {
          this.buf = b.subarray(h + len);
          return { opcode: b[0] & 0x0f, payload: b.subarray(h, h + len) };
        }
      }
      if (this.ended) return null;
      if (Date.now() > deadline) throw new Error('no frame');
      await this.waitData(deadline - Date.now());
    }
  }

  static encode(payload, opcode = 1, o = {}) {
    const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload, 'latin1');
    const n = o.claimLength === undefined ? data.length : o.claimLength;
    let head;
    if (n <= 125) head = Buffer.from([0x80 | opcode, 0x80 | n]);
    else if (n <= 65535) { head = Buffer.from([0x80 | opcode, 0x80 | 126, 0, 0]); head.writeUInt16BE(n, 2); }
    else { head = Buffer.alloc(10); head[0] = 0x80 | opcode; head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(n), 2); }
    const key = crypto.randomBytes(4);
    const masked = Buffer.alloc(data.length);
    for (let i = 0; i < data.length; i++) masked[i] = data[i] ^ key[i % 4];
    return Buffer.concat([head, key, masked]);
  }

  send(payload, opcode = 1, o = {}) { this.sock.write(RawClient.encode(payload, opcode, o)); }
  sendJson(obj) { this.send(JSON.stringify(obj)); }
  write(bytes) { this.sock.write(bytes); }

  async waitEnd(ms = 3000) {
    const deadline = Date.now() + ms;
    while (!this.ended && Date.now() < deadline) await this.waitData(deadline - Date.now());
    return this.ended;
  }

  close() { this.sock.destroy(); }
}

// Runs the test cases in order; exits 1 on the first failure.
async function runCases(name, cases) {
  let failed = false;
  for (const [title, fn] of cases) {
    const t0 = Date.now();
    try {
      await fn();
      console.log(`ok   ${name}: ${title} (${Date.now() - t0} ms)`);
    } catch (e) {
      console.log(`FAIL ${name}: ${title}\n${e && e.stack}`);
      failed = true;
      break;
    }
  }
  process.exit(failed ? 1 : 0);
}

module.exports = {
  assert, sleep, freePort, children, makeCert, startMeetpoint, parseSignal, Peer, RawClient, register, makePair, runCases, BIN,
};
