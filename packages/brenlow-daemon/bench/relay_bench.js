// The relay benchmark of daemon_bench.js. Three peers of the same service take the same job and
// send the same bytes back: the daemon with the flood agent, a minimal Node relay with the same
// agent, and a bare WebSocket client with no agent (the lower bound). Each is timed from the job
// request to its completion. The agent's own output through a bare pipe shows that the agent is
// not what limits the others.
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');

// The agent runs on the interpreter itself: a version manager's python3 shim can take longer to
// start than the whole relay.
function agentLauncher() {
  const py = execFileSync('python3', ['-c', 'import sys; print(sys.executable)']).toString().trim();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-bench-'));
  const file = path.join(dir, 'flood');
  fs.writeFileSync(file, `#!/bin/sh\nexec '${py}' '${path.join(__dirname, 'flood_acp.py')}' "$@"\n`,
                   { mode: 0o755 });
  return { file, dir, py };
}

function rate(label, r) {
  console.log(`relay ${label}: ${r.pieces} pieces, ${(r.wire / 1e6).toFixed(1)} MB on the wire in ` +
              `${r.ms.toFixed(0)} ms: ${(r.pieces / r.ms * 1000).toFixed(0)} pieces/s, ` +
              `${(r.wire / r.ms / 1000).toFixed(1)} MB/s`);
  return r.ms;
}

// Counts the stream pieces of a job and all the bytes of its messages until its completion;
// resolves with the wall time since t0.
function collect(ctx, jobId, t0) {
  return new Promise((resolve) => {
    let pieces = 0, wire = 0;
    ctx.setOnMessage((data) => {
      const m = JSON.parse(data);
      if (m.job_id !== jobId) return;
      wire += data.length;
      if (m.type === 'stream' && m.delta !== '\u200b') {
        pieces++;
      } else if (m.type === 'complete') {
        resolve({ pieces, wire, ms: Number(process.hrtime.bigint() - t0) / 1e6, ok: m.ok });
      }
    });
  });
}

// Sends one job to the connected peer and waits for its completion. The job ids have one length,
// so every peer's messages have the same size.
async function runJob(ctx, jobId) {
  const t0 = process.hrtime.bigint();
  const done = collect(ctx, jobId, t0);
  ctx.channel().send(JSON.stringify({ type: 'job_request', job_id: jobId, runtime_id: 'rt-claude',
                                      provider: 'claude', prompt: 'flood' }));
  const r = await done;
  if (!r.ok || r.pieces !== ctx.pieces) console.log(`relay ${jobId}: WRONG: ${JSON.stringify(r)}`);
  return r;
}

// Starts a Node peer and waits until the service has its connection; gives a promise of its exit.
function startNodePeer(ctx, args, env) {
  const up = new Promise((r) => ctx.setConnected(r));
  const proc = spawn('node', [path.join(__dirname, 'relay_node.js'),
                              `ws://127.0.0.1:${ctx.port}/api/brenlow/ws`, ...args],
                     { env: { ...process.env, ...env }, stdio: 'inherit' });
  const exited = new Promise((r) => proc.on('exit', r));
  return up.then(() => ({ exited }));
}

module.exports = async function relay(ctx) {
  const agent = agentLauncher();
  const env = { FLOOD_PIECES: String(ctx.pieces) };
  try {
    // The daemon.
    const child = await ctx.startDaemon(ctx.port, { ...env, VELMORA_PROVIDERS: 'claude',
                                                    VELMORA_CLAUDE_BIN: agent.file,
                                                    VELMORA_CLAUDE_ARGS: '--acp' }, []);
    const daemonMs = rate('daemon', await runJob(ctx, 'relay-d'));
    await ctx.stopDaemon(child);

    // The agent alone: the same lines through a bare pipe into this process.
    let t0 = process.hrtime.bigint();
    const pipeBytes = await new Promise((resolve) => {
      const p = spawn(agent.file, ['--raw'], { env: { ...process.env, ...env } });
      let n = 0;
      p.stdout.on('data', (c) => (n += c.length));
      p.on('close', () => resolve(n));
    });
    const pipeMs = Number(process.hrtime.bigint() - t0) / 1e6;
    console.log(`relay bare pipe (agent alone, ${agent.py}): ${(pipeBytes / 1e6).toFixed(1)} MB ` +
                `in ${pipeMs.toFixed(0)} ms: ${(ctx.pieces / pipeMs * 1000).toFixed(0)} pieces/s`);

    // The bare WebSocket: the same messages, no agent.
    let peer = await startNodePeer(ctx, ['--bare', String(ctx.pieces)], {});
    const wsMs = rate('bare WebSocket', await runJob(ctx, 'relay-w'));
    await peer.exited;

    // The Node relay.
    peer = await startNodePeer(ctx, [agent.file], env);
    const nodeMs = rate('Node relay', await runJob(ctx, 'relay-n'));
    await peer.exited;

    const lower = Math.max(pipeMs, wsMs);
    console.log(`relay ratios: daemon / lower bound (max of pipe, WebSocket) = ` +
                `${(daemonMs / lower).toFixed(2)}x; Node relay / daemon = ` +
                `${(nodeMs / daemonMs).toFixed(2)}x`);
  } finally {
    fs.rmSync(agent.dir, { recursive: true, force: true });
  }
};
