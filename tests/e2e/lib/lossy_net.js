// The test namespace as a lossy network: a veth pair whose ends both stay
// in it (10.77.0.1 carries the default route, so velocast's host candidate
// is there), ephemeral ports moved to 61000-65000 so that the browser's
// sockets are told apart from the servers' media ports (velocast 30000-59999,
// Janus 40000-41000), and nftables rules that drop a random share of the
// server-to-browser RTP: on arrival (a loss on the way) or as it leaves
// (the sender's sendto fails). RTCP, STUN, DTLS and signaling pass.
'use strict';
const { spawnSync } = require('child_process');

const SERVER_IP = '10.77.0.1';
const PEER_IP = '10.77.0.2';
const SERVER_PORTS = '30000-60999';
const BROWSER_PORTS = '61000-65000';
// RTP: version 2, and a second byte that is no RTCP packet type (192-223).
const RTP_MATCH = ['@th,64,2', '2', '@th,72,8', '!=', '192-223'];
const TABLE = 'vclossy';

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

// Once per namespace, before the servers and the browser start.
function setup() {
  run('ip', ['link', 'add', 'vclossy0', 'type', 'veth', 'peer', 'name', 'vclossy1']);
  run('ip', ['addr', 'add', `${SERVER_IP}/24`, 'dev', 'vclossy0']);
  run('ip', ['addr', 'add', `${PEER_IP}/24`, 'dev', 'vclossy1']);
  run('ip', ['link', 'set', 'vclossy0', 'up']);
  run('ip', ['link', 'set', 'vclossy1', 'up']);
  run('ip', ['route', 'add', 'default', 'dev', 'vclossy0']);
  setupRules();
}

// The port range and the (empty) loss chains, for a namespace that has its
// interfaces already.
function setupRules() {
  run('sysctl', ['-q', '-w', 'net.ipv4.ip_local_port_range=61000 65000']);
  run('nft', ['add', 'table', 'inet', TABLE]);
  run('nft', ['add', 'chain', 'inet', TABLE, 'arrive', '{ type filter hook input priority 0; }']);
  run('nft', ['add', 'chain', 'inet', TABLE, 'leave', '{ type filter hook output priority 0; }']);
}

// Packets the rules of each chain dropped before they were replaced.
const before = { arrive: 0, leave: 0 };

function counted(where) {
  const m = /counter packets (\d+)/.exec(run('nft', ['list', 'chain', 'inet', TABLE, where]));
  return m ? parseInt(m[1], 10) : 0;
}

// Drops percent % of the servers' RTP to the browser: where 'arrive' on
// arrival, 'leave' as it is sent. Replaces the rule there; 0 removes it.
function loss(percent, where = 'arrive') {
  before[where] += counted(where);
  run('nft', ['flush', 'chain', 'inet', TABLE, where]);
  if (!percent) return;
  const share = percent >= 100 ? [] : ['numgen', 'random', 'mod', '100', '<', String(percent)];
  run('nft', ['add', 'rule', 'inet', TABLE, where, 'udp', 'sport', SERVER_PORTS, 'udp', 'dport', BROWSER_PORTS,
    ...RTP_MATCH, ...share, 'counter', 'drop']);
}

// Packets the rules of where have dropped so far.
function dropped(where = 'arrive') {
  return before[where] + counted(where);
}

module.exports = { setup, setupRules, loss, dropped, SERVER_IP, PEER_IP, SERVER_PORTS, BROWSER_PORTS, RTP_MATCH };
