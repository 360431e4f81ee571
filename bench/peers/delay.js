// One-way delay of the servers' RTP to the browser without netem: the
// packets are routed (policy routing on their ports) into a tun device, a
// small user-space delayer (delayer.py) holds them and writes them back,
// and the kernel delivers them as if they came in on the tun device. The
// rule matches what the loss rules match (lossy_net.js): UDP from the
// servers' media ports to the browser's ports; RTCP, STUN and DTLS are
// delayed with it, the browser's own packets are not.
'use strict';
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const N = require(path.join(__dirname, '..', '..', 'tests', 'e2e', 'lib', 'lossy_net.js'));

const DEV = 'rigdelay';
const TABLE = '100';

function run(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(' ')}: ${r.stderr || r.error}`);
}

// Once per namespace: the tun device, its route (with the servers' address
// as source, as their candidates name it) and the local table moved behind
// the delay rule, which takes locally sent packets only.
function setup(serverIp) {
  run('ip', ['tuntap', 'add', 'dev', DEV, 'mode', 'tun']);
  run('ip', ['link', 'set', DEV, 'up']);
  for (const k of ['all.rp_filter=0', `${DEV}.rp_filter=0`, `${DEV}.accept_local=1`, `${DEV}.route_localnet=1`]) {
    run('sysctl', ['-q', '-w', `net.ipv4.conf.${k}`]);
  }
  run('ip', ['route', 'add', 'default', 'dev', DEV, 'src', serverIp, 'table', TABLE]);
  run('ip', ['rule', 'add', 'pref', '100', 'lookup', 'local']);
  run('ip', ['rule', 'del', 'pref', '0']);
}

// Delays by ms from now on; resolves to a function that ends the delay.
async function start(ms) {
  const p = spawn('/usr/bin/python3', [path.join(__dirname, 'delayer.py'), DEV, String(ms)],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  await new Promise((resolve, reject) => {
    p.stdout.once('data', (d) => (String(d).includes('ready') ? resolve() : reject(new Error('delayer: ' + d))));
    p.once('exit', () => reject(new Error('the delayer ended')));
  });
  run('ip', ['rule', 'add', 'pref', '10', 'iif', 'lo', 'ipproto', 'udp', 'sport', N.SERVER_PORTS, 'dport',
    N.BROWSER_PORTS, 'lookup', TABLE]);
  return () => {
    run('ip', ['rule', 'del', 'pref', '10']);
    p.kill('SIGKILL');
  };
}

module.exports = { setup, start };
