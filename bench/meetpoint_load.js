#!/usr/bin/env node
// Load on the signaling server: starts meetpoint, opens 100 connections
// (50 device/browser pairs), runs the whole session flow for every pair, then
// relays trickle messages both ways for 10 s at a fixed rate and prints
// relayed messages per second, relay latency (p50, p99), meetpoint's CPU
// seconds per 10,000 messages and its peak RSS.
//
//   bench/meetpoint_load.js [--build build/release] [--pairs 50] [--rate 10000] [--seconds 10]
//
// It runs itself inside a loopback-only network namespace (scripts/netns-run).
'use strict';
const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const SRC = path.join(__dirname, '..');
if (process.env.VC_IN_NETNS !== '1') {
  const child = spawn(path.join(SRC, 'scripts', 'netns-run'), [process.execPath, __filename, ...process.argv.slice(2)],
    { stdio: 'inherit' });
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => child.kill(sig));
  child.on('exit', (code) => process.exit(code === null ? 1 : code));
}
const WebSocket = require(path.join(SRC, 'tests', 'node_modules', 'ws'));

function arg(name, def) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? process.argv[i + 1] : def;
}
const BUILD = path.resolve(arg('build', process.env.VC_BUILD || path.join(SRC, 'build', 'release')));
const PAIRS = Number(arg('pairs', 50));
const RATE = Number(arg('rate', 10000));
const SECONDS = Number(arg('seconds', 10));
const PORT = 20000 + Math.floor(Math.random() * 30000);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const nowUs = () => Number(process.hrtime.bigint() / 1000n);
const CLK_TCK = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;

function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLK_TCK;  // utime + stime
}

function peakRssKb(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmHWM:\s+(\d+) kB/);
  return m ? Number(m[1]) : 0;
}

async function startMeetpoint() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'meetpoint-load-'));
  fs.writeFileSync(path.join(dir, 'meetpoint.cfg'), '<config><http_enable>1</http_enable>' +
    `<http_server_ip>127.0.0.1</http_server_ip><http_port>${PORT}</http_port><log_enable>0</log_enable>` +
    '<ice_servers><url>stun://127.0.0.1:3478</url></ice_servers></config>');
  const bin = path.join(BUILD, 'signaling', 'meetpoint', 'meetpoint');
  const proc = spawn(bin, ['-c', 'meetpoint.cfg'], { cwd: dir, stdio: ['ignore', 'pipe', 'inherit'] });
  // The server never outlives the script, however it ends.
  process.on('exit', () => { if (proc.exitCode === null) proc.kill('SIGKILL'); });
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, () => process.exit(1));
  let out = '';
  proc.stdout.on('data', (d) => { out += d; });
  while (!out.includes('Signal server run at')) {
    if (proc.exitCode !== null) throw new Error(`meetpoint failed: ${out}`);
    await sleep(20);
  }
  return { proc, dir };
}

// A connection whose texts go to a handler; JSON with raw CR LF is read.
function open(onText) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${PORT}/`, { perMessageDeflate: false });
    ws.on('message', (d) => onText(d.toString()));
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

function parse(text) { return JSON.parse(text.replace(/\r/g, '\\r').replace(/\n/g, '\\n')); }

// One device/browser pair through the whole flow.
async function makePair(stats) {
  const pair = { waiters: { dev: [], br: [] }, queued: { dev: [], br: [] }, session: null };
  const onText = (side) => (text) => {
    if (pair.session && text.startsWith('{"jsonrpc": "2.0", "method": "trickle"')) {
      const i = text.indexOf('"candidate": "t');
      const sent = Number(text.slice(i + 15, text.indexOf('"', i + 15)));
      stats.lat.push(nowUs() - sent);
      stats.received++;
      return;
    }
    const w = pair.waiters[side].shift();
    if (w) w(parse(text));
    else pair.queued[side].push(parse(text));
  };
  const next = (side) => (pair.queued[side].length ? Promise.resolve(pair.queued[side].shift())
    : new Promise((r) => pair.waiters[side].push(r)));
  pair.dev = await open(onText('dev'));
  pair.br = await open(onText('br'));
  pair.dev.send(JSON.stringify({ jsonrpc: '2.0', method: 'register', params: { authorization: '' }, id: 1 }));
  const devId = (await next('dev')).result.id;
  pair.br.send(JSON.stringify({ jsonrpc: '2.0', method: 'register', params: {}, id: 1 }));
  await next('br');
  pair.br.send(JSON.stringify({ jsonrpc: '2.0', method: 'connect', params: { deviceid: devId, streamid: 'live/x' }, id: 2 }));
  const conn = await next('dev');
  await next('br');
  const session = conn.params.session;
  pair.dev.send(JSON.stringify({ jsonrpc: '2.0', result: {}, id: conn.id }));
  const offer = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n' +
    'a=candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host\r\n'.repeat(4);
  pair.dev.send(JSON.stringify({ jsonrpc: '2.0', method: 'invite', params: { session, offer }, id: 1 }));
  const inv = await next('br');
  pair.br.send(JSON.stringify({ jsonrpc: '2.0', result: { session, answer: offer }, id: inv.id }));
  await next('dev');
  pair.session = session;
  pair.prefix = `{"jsonrpc":"2.0","method":"trickle","params":{"session":"${session}","candidate":"t`;
  return pair;
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
  const mp = await startMeetpoint();
  const stats = { lat: [], received: 0 };
  const t0 = Date.now();
  const pairs = [];
  for (let i = 0; i < PAIRS; i++) pairs.push(await makePair(stats));
  const setupMs = Date.now() - t0;

  // Trickle phase: RATE messages per second spread over the pairs, both ways.
  const cpu0 = cpuSeconds(mp.proc.pid);
  const client0 = process.cpuUsage();
  const start = nowUs();
  const end = start + SECONDS * 1e6;
  let sent = 0;
  await new Promise((resolve) => {
    const pump = () => {
      const now = nowUs();
      if (now >= end) return resolve();
      const due = Math.floor(((now - start) / 1e6) * RATE);
      while (sent < due) {
        const p = pairs[sent % pairs.length];
        const from = (Math.floor(sent / pairs.length) & 1) ? p.dev : p.br;
        from.send(`${p.prefix}${nowUs()}"}}`);
        sent++;
      }
      setTimeout(pump, 1);  // about 1 ms batches, without spinning
    };
    pump();
  });
  const deadline = Date.now() + 3000;
  while (stats.received < sent && Date.now() < deadline) await sleep(10);
  const elapsed = (nowUs() - start) / 1e6;
  const cpu = cpuSeconds(mp.proc.pid) - cpu0;
  const clientUse = process.cpuUsage(client0);
  const clientCpu = (clientUse.user + clientUse.system) / 1e6;
  const rss = peakRssKb(mp.proc.pid);

  for (const p of pairs) { p.dev.terminate(); p.br.terminate(); }
  mp.proc.kill('SIGINT');
  const code = await new Promise((r) => mp.proc.on('exit', (c) => r(c)));
  fs.rmSync(mp.dir, { recursive: true, force: true });

  const lat = stats.lat.sort((a, b) => a - b);
  console.log(`meetpoint load: ${PAIRS * 2} connections, ${PAIRS} pairs, full flow in ${setupMs} ms`);
  console.log(`  offered rate         ${RATE} msg/s for ${SECONDS} s`);
  console.log(`  relayed              ${stats.received} of ${sent} (${(stats.received / elapsed).toFixed(0)} msg/s)`);
  console.log(`  relay latency        p50 ${(percentile(lat, 50) / 1000).toFixed(3)} ms, ` +
    `p99 ${(percentile(lat, 99) / 1000).toFixed(3)} ms, max ${(lat[lat.length - 1] / 1000).toFixed(3)} ms`);
  console.log(`  meetpoint CPU        ${(cpu * 10000 / Math.max(1, stats.received)).toFixed(3)} s per 10,000 messages ` +
    `(${cpu.toFixed(2)} s in all)`);
  console.log(`  load client CPU      ${clientCpu.toFixed(2)} s`);
  console.log(`  meetpoint peak RSS   ${(rss / 1024).toFixed(1)} MiB`);
  console.log(`  meetpoint exit code  ${code}`);
  process.exit(stats.received === sent && code === 0 ? 0 : 1);
}

if (process.env.VC_IN_NETNS === '1') main().catch((e) => { console.error(e); process.exit(1); });
