// Asks meetpoint for the TURN credentials of a connection, then (after a
// wait) asks the TURN server for an allocation with them; prints one JSON
// line: { username, code } (code 0: allocated, else the STUN error code).
//   node turn_probe.js <meetpoint ws URL> <turn host> <turn port> <wait ms>
// Meetpoint hands out credentials with a connect: this script registers as
// a device and as a browser and connects the one to the other.
'use strict';
const crypto = require('crypto');
const dgram = require('dgram');
const path = require('path');
const WebSocket = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const [url, turnHost, turnPort, waitMs] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function client() {
  const ws = new WebSocket(url);
  // Meetpoint's close frames carry the text "closing", which ws takes for
  // a protocol error: nothing here waits for a close.
  ws.on('error', () => {});
  const queue = [];
  let wake = null;
  ws.on('message', (d) => {
    queue.push(JSON.parse(String(d)));
    if (wake) wake();
  });
  const next = async () => {
    while (!queue.length) await new Promise((r) => { wake = r; });
    return queue.shift();
  };
  const opened = new Promise((r) => ws.on('open', r));
  return { ws, next, opened, send: (o) => ws.send(JSON.stringify(o)) };
}

async function credentials() {
  const dev = client();
  const br = client();
  await Promise.all([dev.opened, br.opened]);
  dev.send({ jsonrpc: '2.0', method: 'register', params: { authorization: '' }, id: 1 });
  const devId = (await dev.next()).result.id;
  br.send({ jsonrpc: '2.0', method: 'register', params: { authorization: '' }, id: 1 });
  await br.next();
  br.send({ jsonrpc: '2.0', method: 'connect', params: { deviceid: devId, streamid: 'x' }, id: 2 });
  const servers = (await br.next()).result.iceServers;
  dev.ws.terminate();
  br.ws.terminate();
  return servers.find((s) => /^turns?:/.test(s.urls[0]));
}

// STUN message: type, transaction id, attributes [[type, Buffer]], then
// MESSAGE-INTEGRITY with key when given.
function message(type, tid, attrs, key) {
  const parts = attrs.map(([t, v]) => {
    const head = Buffer.alloc(4);
    head.writeUInt16BE(t, 0);
    head.writeUInt16BE(v.length, 2);
    return Buffer.concat([head, v, Buffer.alloc((4 - (v.length % 4)) % 4)]);
  });
  let body = Buffer.concat(parts);
  const header = (len) => {
    const h = Buffer.alloc(20);
    h.writeUInt16BE(type, 0);
    h.writeUInt16BE(len, 2);
    h.writeUInt32BE(0x2112A442, 4);
    tid.copy(h, 8);
    return h;
  };
  if (key) {
    const mac = crypto.createHmac('sha1', key).update(Buffer.concat([header(body.length + 24), body])).digest();
    const head = Buffer.from([0x00, 0x08, 0x00, 0x14]);
    body = Buffer.concat([body, head, mac]);
  }
  return Buffer.concat([header(body.length), body]);
}

function attributes(msg) {
  const out = {};
  for (let pos = 20; pos + 4 <= msg.length;) {
    const t = msg.readUInt16BE(pos);
    const len = msg.readUInt16BE(pos + 2);
    out[t] = msg.subarray(pos + 4, pos + 4 + len);
    pos += 4 + len + ((4 - (len % 4)) % 4);
  }
  return out;
}

function transact(sock, msg) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), 3000);
    sock.once('message', (d) => {
      clearTimeout(timer);
      resolve(d);
    });
    sock.send(msg, Number(turnPort), turnHost);
  });
}

// 0 when the server allocates, else its error code (-1: no answer).
async function allocate(user, pass) {
  const sock = dgram.createSocket('udp4');
  const transport = [0x0019, Buffer.from([17, 0, 0, 0])];
  let resp = await transact(sock, message(0x0003, crypto.randomBytes(12), [transport]));
  if (!resp) return -1;
  const a = attributes(resp);
  const realm = a[0x0014];
  const nonce = a[0x0015];
  const key = crypto.createHash('md5').update(`${user}:${realm}:${pass}`).digest();
  resp = await transact(sock, message(0x0003, crypto.randomBytes(12),
    [transport, [0x0006, Buffer.from(user)], [0x0014, realm], [0x0015, nonce]], key));
  sock.close();
  if (!resp) return -1;
  if (resp.readUInt16BE(0) === 0x0103) return 0;
  const code = attributes(resp)[0x0009];
  return code ? (code[2] & 7) * 100 + code[3] : -2;
}

(async () => {
  const turn = await credentials();
  await sleep(Number(waitMs));
  const code = await allocate(turn.username, turn.credential);
  console.log(JSON.stringify({ username: turn.username, code }));
  process.exit(0);
})().catch((e) => {
  console.log(JSON.stringify({ error: String(e) }));
  process.exit(1);
});
