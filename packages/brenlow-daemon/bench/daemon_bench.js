#!/usr/bin/env node
// Benchmarks of the whole daemon, run on request (not part of the test suite):
//   node daemon_bench.js BRENLOW [load] [idle SECONDS] [relay PIECES]
// load:  1,000 jobs sent at once in dry run; every completion must arrive exactly once; wall time,
//        peak threads and peak RSS of the daemon.
// idle:  a serving daemon left alone; RSS, CPU time and wake-ups (context switches of all its
//        threads) per minute.
// relay: an ACP agent that floods PIECES answer pieces; pieces and bytes per second end to end,
//        against the agent's output through a bare pipe, the same messages from a bare WebSocket
//        client, and a minimal Node relay (relay_node.js) doing the same job (relay_bench.js).
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { spawn } = require('child_process');
const { WebSocketServer } = require(
    path.join(__dirname, '../testdata/fakeservice/node_modules/ws'));

const [brenlow, ...rest] = process.argv.slice(2);
if (!brenlow) {
  console.error('usage: daemon_bench.js BRENLOW [load] [idle SECONDS] [relay PIECES]');
  process.exit(2);
}

// ---- a minimal service: register, heartbeat, deregister, and the job channel ----
let channel = null;           // the daemon's connection
let onMessage = () => {};
const server = http.createServer((req, res) => {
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
});
const wss = new WebSocketServer({ server, perMessageDeflate: false, maxPayload: 64 << 20 });
let connected = () => {};
wss.on('connection', (ws) => {
  channel = ws;
  ws.on('message', (data) => onMessage(data));
  connected();
});

function listen() {
  return new Promise((r) => server.listen(0, '127.0.0.1', () => r(server.address().port)));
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

// CPU seconds and context switches of all threads of the process.
function procCpu(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const tick = 100;  // USER_HZ
  let switches = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const s = fs.readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
      switches += Number(/voluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
      switches += Number(/nonvoluntary_ctxt_switches:\s+(\d+)/.exec(s)[1]);
    } catch (e) {}
  }
  return { cpu: (Number(f[11]) + Number(f[12])) / tick, switches };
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
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    channel.send(JSON.stringify({ type: 'job_request', job_id: `j${i}`, runtime_id: 'rt-claude',
                                  provider: 'claude', prompt: `prompt ${i}` }));
  }
  await all;
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  await new Promise((r) => setTimeout(r, 300));  // a late duplicate would show here
  clearInterval(sampler);
  const st = procStatus(child.pid);
  const dup = [...done.values()].filter((c) => c !== 1).length;
  await stopDaemon(child);
  console.log(`load: ${n} jobs, ${done.size} completed, ${dup} not exactly once, ` +
              `wall ${ms.toFixed(0)} ms, peak threads ${Math.max(peakThreads, st.threads)}, ` +
              `peak RSS ${(st.hwmKiB / 1024).toFixed(1)} MiB`);
}

async function idle(port, seconds) {
  const child = await startDaemon(port, { VELMORA_PROVIDERS: 'claude' }, ['-dry-run']);
  await new Promise((r) => setTimeout(r, 2000));  // past start-up
  const a = procCpu(child.pid);
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const b = procCpu(child.pid);
  const st = procStatus(child.pid);
  await stopDaemon(child);
  const min = seconds / 60;
  console.log(`idle ${seconds} s: RSS ${(st.rssKiB / 1024).toFixed(1)} MiB (peak ` +
              `${(st.hwmKiB / 1024).toFixed(1)}), threads ${st.threads}, CPU ` +
              `${(b.cpu - a.cpu).toFixed(2)} s, wake-ups ${((b.switches - a.switches) / min).toFixed(0)}/min`);
}

async function main() {
  const port = await listen();
  for (let i = 0; i < rest.length; i++) {
    if (rest[i] === 'load') await load(port);
    else if (rest[i] === 'idle') await idle(port, Number(rest[++i] || 300));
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
