#!/usr/bin/env node
// Benchmarks of the whole daemon, run on request (not part of the test suite):
//   node daemon_bench.js BRENLOW [load] [idle SECONDS] [idle-tls SECONDS] [relay PIECES]
// load:  1,000 jobs sent at once in dry run; every completion must arrive exactly once; wall time,
//        the daemon's processor time until the last completion, peak threads and peak RSS.
// idle:  a serving daemon left alone; RSS and its breakdown by mapping, CPU time and wake-ups
//        (context switches of all its threads) per minute (idle_bench.js). idle-tls: the same
//        over TLS, with the system's certificates and the bench's own CA in the trusted store.
// relay: an ACP agent that floods PIECES answer pieces; pieces and bytes per second end to end,
//        against the agent's output through a bare pipe, the same messages from a bare WebSocket
//        client, and a minimal Node relay (relay_node.js) doing the same job (relay_bench.js).
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { WebSocketServer } = require(
    path.join(__dirname, '../testdata/fakeservice/node_modules/ws'));

const [brenlow, ...rest] = process.argv.slice(2);
if (!brenlow) {
  console.error('usage: daemon_bench.js BRENLOW [load] [idle SECONDS] [idle-tls SECONDS] [relay PIECES]');
  process.exit(2);
}

// ---- a minimal service: register, heartbeat, deregister, and the job channel ----
let channel = null;           // the daemon's connection
let onMessage = () => {};
function serve(req, res) {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => {
    if (req.url.endsWith('/register')) {
      const ps = JSON.parse(body).providers.map((p) => p.name);
      res.end(JSON.stringify(ps.map((p) => ({ runtime_id: `rt-${p}`, provider: p }))));
    } else {
      res.end('{}');
    }
  });
}
let connected = () => {};
function acceptChannels(server) {
  const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 64 << 20 });
  wss.on('connection', (ws) => {
    channel = ws;
    ws.on('message', (data) => onMessage(data));
    connected();
  });
}
const server = http.createServer(serve);
acceptChannels(server);

function listen(srv = server) {
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r(srv.address().port)));
}

// The same service over TLS, with a throw-away CA; the daemon trusts the system's certificates
// and that CA, so it loads a store of the usual size. Resolves with { port, env, close }.
async function listenTls() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenlow-bench-'));
  const mk = require('child_process').spawnSync(
      path.join(__dirname, '../testdata/tls/make-test-ca'), [dir], { stdio: 'inherit' });
  if (mk.status !== 0) throw new Error('make-test-ca failed');
  let bundle = '';
  try { bundle = fs.readFileSync('/etc/ssl/certs/ca-certificates.crt', 'utf8'); } catch (e) {}
  fs.writeFileSync(path.join(dir, 'bundle.pem'), bundle + fs.readFileSync(path.join(dir, 'ca.pem')));
  const srv = https.createServer({ key: fs.readFileSync(path.join(dir, 'server-key.pem')),
                                   cert: fs.readFileSync(path.join(dir, 'server.pem')) }, serve);
  acceptChannels(srv);
  const port = await listen(srv);
  return { port, base: `https://localhost:${port}/api`,
           env: { SSL_CERT_FILE: path.join(dir, 'bundle.pem') },
           close: () => { srv.close(); fs.rmSync(dir, { recursive: true, force: true }); } };
}

function startDaemon(port, env, args) {
  const up = new Promise((r) => (connected = r));
  const child = spawn(brenlow, args, {
    env: { ...process.env, VELMORA_API_KEY: 'bench', VELMORA_API_BASE: `http://127.0.0.1:${port}/api`,
           VELMORA_AUTO_UPDATE: '0', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.on('data', (c) => { if (process.env.BENCH_LOG) process.stderr.write(c); });
  return up.then(() => child);
}

function stopDaemon(child) {
  return new Promise((r) => {
    child.on('exit', r);
    child.kill('SIGTERM');
  });
}

function procStatus(pid) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const get = (k) => Number((new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(s) || [])[1] || 0);
  return { threads: get('Threads'), rssKiB: get('VmRSS'), hwmKiB: get('VmHWM') };
}

// The processor time (user and system, all threads, ended ones included) of a process, in ms.
function cpuMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 1000 / 100;  // utime, stime in clock ticks (USER_HZ)
}

async function load(port) {
  const n = 1000;
  const child = await startDaemon(port, { VELMORA_PROVIDERS: 'claude' }, ['-dry-run']);
  const done = new Map();
  let peakThreads = 0;
  const sampler = setInterval(() => {
    peakThreads = Math.max(peakThreads, procStatus(child.pid).threads);
  }, 5);
  const all = new Promise((resolve) => {
    onMessage = (data) => {
      const m = JSON.parse(data);
      if (m.type !== 'complete') return;
      done.set(m.job_id, (done.get(m.job_id) || 0) + 1);
      if (done.size === n) resolve();
    };
  });
  const cpu0 = cpuMs(child.pid);
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    channel.send(JSON.stringify({ type: 'job_request', job_id: `j${i}`, runtime_id: 'rt-claude',
                                  provider: 'claude', prompt: `prompt ${i}` }));
  }
  await all;
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  const cpu = cpuMs(child.pid) - cpu0;
  await new Promise((r) => setTimeout(r, 300));  // a late duplicate would show here
  clearInterval(sampler);
  const st = procStatus(child.pid);
  const dup = [...done.values()].filter((c) => c !== 1).length;
  await stopDaemon(child);
  console.log(`load: ${n} jobs, ${done.size} completed, ${dup} not exactly once, ` +
              `wall ${ms.toFixed(0)} ms, daemon CPU ${cpu.toFixed(0)} ms, peak threads ${Math.max(peakThreads, st.threads)}, ` +
              `peak RSS ${(st.hwmKiB / 1024).toFixed(1)} MiB`);
}

async function main() {
  const port = await listen();
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === 'load') await load(port);
    else if (rest[i] === 'idle') {
      await require('./idle_bench.js')({ port, startDaemon, stopDaemon, env: {} },
                                       Number(rest[++i] || 300), '');
    } else if (rest[i] === 'idle-tls') {
      const tls = await listenTls();
      await require('./idle_bench.js')(
          { port: tls.port, startDaemon, stopDaemon, env: { VELMORA_API_BASE: tls.base, ...tls.env } },
          Number(rest[++i] || 300), ' (TLS)');
      tls.close();
    }
    else if (rest[i] === 'relay') await require('./relay_bench.js')(
        { port, pieces: Number(rest[++i] || 200000), startDaemon, stopDaemon,
          channel: () => channel, setOnMessage: (f) => (onMessage = f),
          setConnected: (f) => (connected = f) });
    else throw new Error(`unknown benchmark ${rest[i]}`);
  }
  server.close();
  process.exit(0);
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
