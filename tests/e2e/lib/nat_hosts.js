// Three hosts for the tests of viewers on other machines, each a network
// namespace held by an `unshare -n sleep infinity` child, joined by veth
// pairs and driven through nsenter:
//
//   server 10.71.1.2 --- 10.71.1.1 router 10.71.2.1 --- 10.71.2.2 browser
//                                        10.71.2.100 (public)
//
// The router maps the public address 1:1 onto the server (nftables DNAT and
// SNAT) and lets new flows in only to the TCP ports and the UDP port range
// it is told, and only through the public address; the server's own traffic
// goes out only as the answer to those. Of the server the browser host
// reaches only the public address.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, spawnSync } = require('child_process');

const ADDR = {
  server: '10.71.1.2',
  routerInside: '10.71.1.1',
  routerOutside: '10.71.2.1',
  browser: '10.71.2.2',
  public: '10.71.2.100',
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function sh(args, what) {
  const r = spawnSync(args[0], args.slice(1), { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${what || args.join(' ')}: ${r.stderr || r.stdout}`);
  return r.stdout;
}

// One host: a namespace kept alive by its sleeping child.
async function makeHost(name) {
  const child = spawn('unshare', ['-n', 'sleep', 'infinity'], { stdio: 'ignore' });
  // Gone with the test, however it ends (a failed set-up included).
  process.on('exit', () => child.kill('SIGKILL'));
  const mine = fs.readlinkSync('/proc/self/ns/net');
  for (let i = 0; i < 100; i++) {
    try {
      if (fs.readlinkSync(`/proc/${child.pid}/ns/net`) !== mine) break;
    } catch (e) { /* not there yet */ }
    await sleep(10);
  }
  const host = { name, pid: child.pid, child };
  host.run = (...args) => sh(['nsenter', '-t', String(child.pid), '-n', ...args], `${name}: ${args.join(' ')}`);
  host.argv = (bin, args) => ['nsenter', ['-t', String(child.pid), '-n', bin, ...args]];
  host.run('ip', 'link', 'set', 'lo', 'up');
  return host;
}

function link(a, aName, b, bName) {
  sh(['ip', 'link', 'add', aName, 'type', 'veth', 'peer', 'name', bName]);
  sh(['ip', 'link', 'set', aName, 'netns', String(a.pid)]);
  sh(['ip', 'link', 'set', bName, 'netns', String(b.pid)]);
  a.run('ip', 'link', 'set', aName, 'up');
  b.run('ip', 'link', 'set', bName, 'up');
}

// opts: tcp (ports forwarded to the server), udp ("from-to" range).
async function makeHosts(opts) {
  const server = await makeHost('server');
  const router = await makeHost('router');
  const browser = await makeHost('browser');
  link(server, 'vsrv', router, 'vrs');
  link(browser, 'vbrw', router, 'vrb');
  server.run('ip', 'addr', 'add', `${ADDR.server}/24`, 'dev', 'vsrv');
  server.run('ip', 'route', 'add', 'default', 'via', ADDR.routerInside);
  router.run('ip', 'addr', 'add', `${ADDR.routerInside}/24`, 'dev', 'vrs');
  router.run('ip', 'addr', 'add', `${ADDR.routerOutside}/24`, 'dev', 'vrb');
  router.run('ip', 'addr', 'add', `${ADDR.public}/32`, 'dev', 'vrb');
  router.run('sysctl', '-qw', 'net.ipv4.ip_forward=1');
  browser.run('ip', 'addr', 'add', `${ADDR.browser}/24`, 'dev', 'vbrw');
  // Like a laptop's: Chromium offers the addresses of the default route's
  // interface. The router forwards nothing of it but what reaches the
  // public address.
  browser.run('ip', 'route', 'add', 'default', 'via', ADDR.routerOutside);
  const rules = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'vc-nat-')), 'nat.nft');
  fs.writeFileSync(rules, `
table ip nat {
  chain prerouting {
    type nat hook prerouting priority dstnat;
    ip daddr ${ADDR.public} dnat to ${ADDR.server}
  }
  chain postrouting {
    type nat hook postrouting priority srcnat;
    oifname "vrb" ip saddr ${ADDR.server} snat to ${ADDR.public}
  }
}
table ip filter {
  chain forward {
    type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "vrb" ct status dnat tcp dport { ${opts.tcp.join(', ')} } accept
    iifname "vrb" ct status dnat udp dport ${opts.udp} accept
  }
}
`);
  router.run('nft', '-f', rules);
  fs.rmSync(path.dirname(rules), { recursive: true, force: true });
  const hosts = { server, router, browser, ADDR };
  hosts.close = () => {
    for (const h of [server, router, browser]) h.child.kill('SIGKILL');
  };
  return hosts;
}

// A GET from a host with curl: { status, body, headers }, null when nothing
// answered. headers: extra request headers ("Name: value").
function hostGet(host, url, headers = []) {
  const args = ['-s', '-m', '5', '-o', '-', '-w', '\n%{http_code}'];
  for (const h of headers) args.push('-H', h);
  const r = spawnSync('nsenter', ['-t', String(host.pid), '-n', 'curl', ...args, url], { encoding: 'utf8' });
  if (r.status !== 0) return null;
  const cut = r.stdout.lastIndexOf('\n');
  return { status: Number(r.stdout.slice(cut + 1)), body: r.stdout.slice(0, cut) };
}

// Chromium runs on the browser host through a wrapper that enters it.
function chromiumIn(host, dir) {
  const wrapper = path.join(dir, 'chromium-in-host');
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec nsenter -t ${host.pid} -n /usr/bin/chromium "$@"\n`, { mode: 0o755 });
  return wrapper;
}

module.exports = { ADDR, makeHosts, hostGet, chromiumIn };
