// The relay benchmark of daemon_bench.js.
'use strict';
const path = require('path');
const { spawn } = require('child_process');

const agent = path.join(__dirname, 'flood_acp.py');

function rate(label, pieces, bytes, ms) {
  console.log(`relay ${label}: ${pieces} pieces, ${(bytes / 1e6).toFixed(1)} MB in ` +
              `${ms.toFixed(0)} ms: ${(pieces / ms * 1000).toFixed(0)} pieces/s, ` +
              `${(bytes / ms / 1000).toFixed(1)} MB/s`);
  return ms;
}

// Counts the stream pieces of a job until its completion; resolves with the wall time.
function collect(ctx, jobId, t0) {
  return new Promise((resolve) => {
    let pieces = 0, bytes = 0;
    ctx.setOnMessage((data) => {
      const m = JSON.parse(data);
      if (m.job_id !== jobId) return;
      if (m.type === 'stream' && m.delta !== '\u200b') {
        pieces++;
        bytes += Buffer.byteLength(m.delta);
      } else if (m.type === 'complete') {
        resolve({ pieces, bytes, ms: Number(process.hrtime.bigint() - t0) / 1e6, ok: m.ok });
      }
    });
  });
}

module.exports = async function relay(ctx) {
  const env = { FLOOD_PIECES: String(ctx.pieces) };
  // The daemon.
  const child = await ctx.startDaemon(ctx.port, { ...env, VELMORA_PROVIDERS: 'claude',
                                                  VELMORA_CLAUDE_BIN: agent,
                                                  VELMORA_CLAUDE_ARGS: '--acp' }, []);
  let t0 = process.hrtime.bigint();
  let done = collect(ctx, 'relay-1', t0);
  ctx.channel().send(JSON.stringify({ type: 'job_request', job_id: 'relay-1', runtime_id: 'rt-claude',
                                      provider: 'claude', prompt: 'flood' }));
  const d = await done;
  if (!d.ok || d.pieces !== ctx.pieces) console.log(`relay daemon: WRONG: ${JSON.stringify(d)}`);
  const daemonMs = rate('daemon', d.pieces, d.bytes, d.ms);
  await ctx.stopDaemon(child);

  // The bare pipe: the agent's same bytes read by this process.
  t0 = process.hrtime.bigint();
  const pipeBytes = await new Promise((resolve) => {
    const p = spawn(agent, ['--raw'], { env: { ...process.env, ...env } });
    let n = 0;
    p.stdout.on('data', (c) => (n += c.length));
    p.on('close', () => resolve(n));
  });
  const pipeMs = Number(process.hrtime.bigint() - t0) / 1e6;
  console.log(`relay bare pipe: ${(pipeBytes / 1e6).toFixed(1)} MB of agent output in ` +
              `${pipeMs.toFixed(0)} ms`);

  // The bare WebSocket: the same stream messages sent by a client straight to the service.
  const ws = new ctx.WebSocket(`ws://127.0.0.1:${ctx.port}/api/brenlow/ws`,
                               { perMessageDeflate: false });
  await new Promise((r) => ws.on('open', r));
  t0 = process.hrtime.bigint();
  done = collect(ctx, 'bare-1', t0);
  const piece = '0123456789abcdef'.repeat(4);
  for (let i = 0; i < ctx.pieces; i++) {
    ws.send(JSON.stringify({ type: 'stream', job_id: 'bare-1', delta: piece }) + '\n');
  }
  ws.send(JSON.stringify({ type: 'complete', job_id: 'bare-1', ok: true }) + '\n');
  const b = await done;
  const wsMs = rate('bare WebSocket', b.pieces, b.bytes, b.ms);
  ws.close();

  // The Node relay.
  t0 = process.hrtime.bigint();
  done = collect(ctx, 'node-1', t0);
  const relayProc = spawn('node', [path.join(__dirname, 'relay_node.js'),
                                   `ws://127.0.0.1:${ctx.port}/api/brenlow/ws`, agent, 'node-1'],
                          { env: { ...process.env, ...env }, stdio: 'inherit' });
  const n = await done;
  const nodeMs = rate('Node relay', n.pieces, n.bytes, n.ms);
  await new Promise((r) => relayProc.on('exit', r));

  const lower = Math.max(pipeMs, wsMs);
  console.log(`relay ratios: daemon / lower bound (max of pipe, WebSocket) = ` +
              `${(daemonMs / lower).toFixed(2)}x; Node relay / daemon = ${(nodeMs / daemonMs).toFixed(2)}x`);
};
