#!/usr/bin/env node
// Benchmarks of the whole daemon, run on request (not part of the test suite):
//   node daemon_bench.js BRENLOW [rounds N] [idle SECONDS] [idle-tls SECONDS] [acp PIECES]
//                                [print MB] [peak MIB] [load JOBS]
// rounds: how many times each later benchmark alternates its peers (3 unless given).
// idle:   a serving daemon left alone; RSS and proportional set size (Pss) with their breakdown by
//         mapping, CPU time and wake-ups (context switches of all its threads) per minute
//         (idle_bench.js). idle-tls: the same over TLS, with the system's certificates and the
//         bench's own CA in the trusted store.
// acp, print, peak, load: the relay from a fake agent through the daemon to the service, beside a
//         minimal Node relay and bare senders (relay_bench.js).
// The service's job channel is ws_peer.js, on the bare socket, so that it costs little per message.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const ws = require('./ws_peer.js');
const relay = require('./relay_bench.js');

const [brenlow, ...rest] = process.argv.slice(2);
if (!brenlow) {
  console.error('usage: daemon_bench.js BRENLOW [rounds N] [idle SECONDS] [idle-tls SECONDS] ' +
                '[acp PIECES] [print MB] [peak MIB] [load JOBS]');
  process.exit(2);
}

// ---- a minimal service: register, heartbeat, deregister, and the job channel ----
let channel = null;           // the peer's connection (ws_peer.js)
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
  ws.acceptChannels(server, (conn) => {
    channel = conn;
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

async function main() {
  const port = await listen();
  const ctx = { port, rounds: 3, startDaemon, stopDaemon, channel: () => channel,
                setConnected: (f) => (connected = f) };
  for (let i = 0; i < rest.length; i++) {
    const name = rest[i];
    const arg = (def) => Number(rest[i + 1] && /^\d/.test(rest[i + 1]) ? rest[++i] : def);
    if (name === 'rounds') ctx.rounds = arg(3);
    else if (name === 'idle') {
      await require('./idle_bench.js')({ port, startDaemon, stopDaemon, env: {} }, arg(300), '');
    } else if (name === 'idle-tls') {
      const tls = await listenTls();
      await require('./idle_bench.js')(
          { port: tls.port, startDaemon, stopDaemon, env: { VELMORA_API_BASE: tls.base, ...tls.env } },
          arg(300), ' (TLS)');
      tls.close();
    } else if (name === 'acp' || name === 'relay') await relay.acp(ctx, arg(200000));
    else if (name === 'print') await relay.print(ctx, arg(100));
    else if (name === 'peak') await relay.peak(ctx, arg(1024));
    else if (name === 'load') await relay.load(ctx, arg(1000));
    else throw new Error(`unknown benchmark ${name}`);
  }
  server.close();
  process.exit(0);
}
main().catch((e) => {
  console.error(e);
  process.exit(1);
});
