// The relay benchmarks of daemon_bench.js: the whole daemon between the service (ws_peer.js) and
// a fake agent (flood_acp.py), beside the same job done by a minimal Node relay (relay_node.js:
// readline, JSON.parse, the npm package ws) and by bare senders, alternated round by round in one
// run. Every peer's pieces and completion are checked byte for byte (answer_text.js). Beside the
// wall time they report the processor time of the peer's whole process during the job (the daemon
// from /proc/PID/stat, a Node peer from its own count), its peak resident memory, and the
// service's own processor time, to show that the service is not what limits them.
//   acp PIECES   ACP answer pieces of 64 bytes
//   print MB     a print-mode answer of MB megabytes in lines of 70 bytes; the time until the
//                service has the completion, and from the last piece to the completion, beside
//                the same completion written at once on a bare socket
//   peak MIB     the daemon alone on a print-mode answer of MIB mebibytes: its peak memory
//   load JOBS    JOBS dry-run jobs sent at once, until every completion has arrived
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { newCounter } = require('./ws_peer.js');
const answer = require('./answer_text.js');

const CLK_TCK = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;

// The agent runs on the interpreter itself: a version manager's python3 shim can take longer to
// start than the whole relay. FLOOD_BLOCK holds the lines that print mode repeats.
function agentLauncher() {
  const py = execFileSync('python3', ['-c', 'import sys; print(sys.executable)']).toString().trim();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'relay-bench-'));
  const file = path.join(dir, 'flood');
  fs.writeFileSync(file, `#!/bin/sh\nexec '${py}' '${path.join(__dirname, 'flood_acp.py')}' "$@"\n`,
                   { mode: 0o755 });
  const block = path.join(dir, 'block.txt');
  fs.writeFileSync(block, answer.BLOCK);
  return { file, dir, py, block };
}

// Processor time of a whole process in µs (all its threads, ended ones too; not its children).
function cpuUs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) * 1e6 / CLK_TCK;
}

function status(pid, key) {
  const s = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number((new RegExp(`^${key}:\\s+(\\d+)`, 'm').exec(s) || [])[1] || 0);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Sends one job to the connected peer and counts what comes back until a message other than a
// stream piece (the completion) arrives. Times are taken when the message's last byte is read.
async function job(ctx, jobId, prompt) {
  const conn = ctx.channel();
  const cpu0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const counter = newCounter(null);
  const done = new Promise((resolve) => (counter.onOther = resolve));
  conn.counter = counter;
  conn.send(JSON.stringify({ type: 'job_request', job_id: jobId, runtime_id: 'rt-claude',
                             provider: 'claude', prompt }));
  const msg = await done;
  const cpu = process.cpuUsage(cpu0);
  conn.counter = null;
  return { ms: Number(msg.at - t0) / 1e6,
           tailMs: counter.lastPieceAt ? Number(msg.at - counter.lastPieceAt) / 1e6 : null,
           lastPieceAt: counter.lastPieceAt, pieces: counter.pieces,
           pieceBytes: counter.pieceBytes, keepalives: counter.keepalives,
           msg, serviceCpuUs: cpu.user + cpu.system };
}

// The daemon from its start to its stop, with one job; its peak memory counts from the job. Its
// resident memory, sampled every 10 ms, shows where the peak falls: while the pieces stream or
// once the last one is out (the completion).
async function daemonJob(ctx, env, jobId, prompt) {
  const child = await ctx.startDaemon(ctx.port, env, []);
  fs.writeFileSync(`/proc/${child.pid}/clear_refs`, '5');  // the peak starts again from here
  const cpu0 = cpuUs(child.pid);
  const samples = [];
  const sampler = setInterval(() => {
    samples.push([process.hrtime.bigint(), status(child.pid, 'VmRSS')]);
  }, 10);
  const r = await job(ctx, jobId, prompt);
  clearInterval(sampler);
  r.peerCpuUs = cpuUs(child.pid) - cpu0;
  r.peerHwmKiB = status(child.pid, 'VmHWM');
  r.streamingPeakKiB = 0;
  for (const [t, kib] of samples) {
    if (r.lastPieceAt && t <= r.lastPieceAt) r.streamingPeakKiB = Math.max(r.streamingPeakKiB, kib);
  }
  await ctx.stopDaemon(child);
  return r;
}

// Starts a Node peer (relay_node.js ARGS) and waits until the service has its connection.
async function startNodePeer(ctx, args, env) {
  const up = new Promise((r) => ctx.setConnected(r));
  const proc = spawn('node', [path.join(__dirname, 'relay_node.js'),
                              `ws://127.0.0.1:${ctx.port}/api/brenlow/ws`, ...args],
                     { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (c) => (out += c));
  const exited = new Promise((r) => proc.on('close', () => r(JSON.parse(out))));
  await up;
  return { proc, exited };
}

async function nodeJob(ctx, args, env, jobId, prompt) {
  const peer = await startNodePeer(ctx, args, env);
  const r = await job(ctx, jobId, prompt);
  const rep = await peer.exited;
  r.peerCpuUs = rep.cpu_us;
  r.peerHwmKiB = rep.hwm_kib;
  return r;
}

// Checks the pieces and the completion; marks the result wrong (and says so) otherwise.
function check(label, r, pieces, pieceBytes, completion) {
  const ok = r.pieces === pieces && r.pieceBytes === pieceBytes &&
             answer.sameBytes(r.msg, completion);
  if (!ok) {
    console.log(`${label}: WRONG: ${r.pieces} pieces (want ${pieces}), ${r.pieceBytes} bytes of ` +
                `pieces (want ${pieceBytes}), completion of ${r.msg.length} bytes ` +
                `${r.msg.length < 300 ? r.msg.bytes().toString() : 'not as expected'}`);
  }
  r.msg = null;
  r.ok = ok;
  return r;
}

const ms = (x) => `${x.toFixed(0)} ms`;
const mib = (kib) => `${(kib / 1024).toFixed(0)} MiB`;
const perPiece = (us, n) => (n ? `${(us / n).toFixed(2)} µs/piece` : '');
function range(xs, digits = 2, unit = '') {
  const ok = xs.filter((x) => Number.isFinite(x));
  if (!ok.length) return 'n/a';
  const lo = Math.min(...ok).toFixed(digits), hi = Math.max(...ok).toFixed(digits);
  return `${lo}${lo === hi ? '' : `–${hi}`}${unit}`;
}

function peerLine(name, r, pieces) {
  return `${name} ${ms(r.ms)}, CPU ${ms(r.peerCpuUs / 1000)}` +
         `${pieces ? ` (${perPiece(r.peerCpuUs, pieces)})` : ''}, peak ${mib(r.peerHwmKiB)}` +
         `${pieces ? ` (service CPU ${perPiece(r.serviceCpuUs, pieces)})` : ''}` +
         `${r.ok ? '' : ' WRONG'}`;
}

// ---- acp PIECES ----
async function acp(ctx, pieces) {
  const agent = agentLauncher();
  const env = { FLOOD_PIECES: String(pieces) };
  const rows = { d: [], n: [], w: [], pipe: [] };
  const want = (id) => [pieces, pieces * answer.streamBytes(id, answer.PIECE),
                        answer.completion(id, answer.acpAnswer(pieces))];
  try {
    for (let round = 1; round <= ctx.rounds; round++) {
      const d = check('acp daemon', await daemonJob(
          ctx, { ...env, VELMORA_PROVIDERS: 'claude', VELMORA_CLAUDE_BIN: agent.file,
                 VELMORA_CLAUDE_ARGS: '--acp' }, 'acp-d', 'flood'), ...want('acp-d'));
      // The agent alone: the same lines through a bare pipe into this process.
      const t0 = process.hrtime.bigint();
      await new Promise((resolve) => {
        const p = spawn(agent.file, ['--raw'], { env: { ...process.env, ...env } });
        p.stdout.on('data', () => {});
        p.on('close', resolve);
      });
      const pipeMs = Number(process.hrtime.bigint() - t0) / 1e6;
      const w = check('acp Node ws sender', await nodeJob(ctx, ['--bare', String(pieces)], {},
                                                          'acp-w', 'flood'), ...want('acp-w'));
      const n = check('acp Node relay', await nodeJob(ctx, [agent.file], env, 'acp-n', 'flood'),
                      ...want('acp-n'));
      rows.d.push(d); rows.n.push(n); rows.w.push(w); rows.pipe.push(pipeMs);
      console.log(`acp ${pieces} pieces, round ${round}: ${peerLine('daemon', d, pieces)}; ` +
                  `${peerLine('Node relay', n, pieces)}; Node ws sender with no agent ` +
                  `${ms(w.ms)}; agent through ` +
                  `a bare pipe ${ms(pipeMs)}; service CPU ${perPiece(d.serviceCpuUs, pieces)} ` +
                  `(daemon's run)`);
    }
    console.log(`acp summary over ${ctx.rounds} rounds: daemon CPU ` +
                `${range(rows.d.map((r) => r.peerCpuUs / pieces), 2, ' µs')}/piece, Node relay ` +
                `${range(rows.n.map((r) => r.peerCpuUs / pieces), 2, ' µs')}/piece; ` +
                `daemon time / Node relay time ` +
                `${range(rows.d.map((r, i) => r.ms / rows.n[i].ms))}x; ` +
                `daemon / Node ws sender with no agent ` +
                `${range(rows.d.map((r, i) => r.ms / rows.w[i].ms))}x; agent through a bare pipe ` +
                `${range(rows.pipe, 0, ' ms')}; ` +
                `service CPU ${range(rows.d.map((r) => r.serviceCpuUs / pieces), 2, ' µs')}` +
                '/piece');
  } finally {
    fs.rmSync(agent.dir, { recursive: true, force: true });
  }
}

// ---- print MB / peak MB ----
async function print(ctx, answerBytes, baselines) {
  const agent = agentLauncher();
  const lines = answer.linesFor(answerBytes);
  const bytes = lines * answer.LINE_BYTES;
  const env = { FLOOD_BLOCK: agent.block, FLOOD_LINES: String(lines) };
  const line = 'x'.repeat(answer.LINE_BYTES - 1) + '\n';
  const want = (id, pieces) => [pieces, pieces * answer.streamBytes(id, line),
                                answer.completion(id, answer.escapedPrintAnswer(lines))];
  const label = baselines ? 'print' : 'peak';
  const rows = { d: [], n: [], b: [] };
  try {
    for (let round = 1; round <= ctx.rounds; round++) {
      const d = check(`${label} daemon`, await daemonJob(
          ctx, { ...env, VELMORA_PROVIDERS: 'claude', VELMORA_CLAUDE_BIN: agent.file,
                 VELMORA_CLAUDE_ARGS: '-p' }, 'print-d', 'flood'), ...want('print-d', lines));
      rows.d.push(d);
      const size = baselines ? `${(bytes / 1e6).toFixed(0)} MB`
                             : `${(bytes / 2 ** 20).toFixed(0)} MiB`;
      let text = `${label} ${size} (${lines} lines), round ${round}: ` +
                 `${peerLine('daemon', d, lines)} = ${(d.peerHwmKiB * 1024 / bytes).toFixed(2)}x ` +
                 `the answer (resident at most ${mib(d.streamingPeakKiB)} until the last piece), ` +
                 'last ' +
                 `piece to completion ${ms(d.tailMs)}`;
      if (baselines) {
        const n = check('print Node relay', await nodeJob(ctx, ['--print', agent.file], env,
                                                         'print-n', 'flood'),
                        ...want('print-n', lines));
        const b = check('print bare send', await nodeJob(ctx, ['--bare-send', 'print-b',
                                                               String(lines)], {},
                                                         'print-b', 'flood'),
                        ...want('print-b', 0));
        rows.n.push(n); rows.b.push(b);
        text += `; ${peerLine('Node relay', n, lines)}, last piece to completion ` +
                `${ms(n.tailMs)}; the completion on a bare socket ${ms(b.ms)}`;
      }
      console.log(`${text}; service CPU ${perPiece(d.serviceCpuUs, lines)} (daemon's run)`);
    }
    let sum = `${label} summary over ${ctx.rounds} rounds: daemon CPU ` +
              `${range(rows.d.map((r) => r.peerCpuUs / lines), 2, ' µs')}/piece, peak ` +
              `${range(rows.d.map((r) => r.peerHwmKiB * 1024 / bytes))}x the answer ` +
              `(${(bytes / 2 ** 20).toFixed(0)} MiB)`;
    if (baselines) {
      sum += `; daemon time / Node relay time ` +
             `${range(rows.d.map((r, i) => r.ms / rows.n[i].ms))}x (daemon ` +
             `${range(rows.d.map((r) => r.ms), 0, ' ms')}, Node relay ` +
             `${range(rows.n.map((r) => r.ms), 0, ' ms')}); Node relay CPU ` +
             `${range(rows.n.map((r) => r.peerCpuUs / lines), 2, ' µs')}/piece; last piece to ` +
             `completion / bare send ${range(rows.d.map((r, i) => r.tailMs / rows.b[i].ms))}x ` +
             `(daemon ${range(rows.d.map((r) => r.tailMs), 0, ' ms')}, bare ` +
             `${range(rows.b.map((r) => r.ms), 0, ' ms')})`;
    }
    console.log(`${sum}; service CPU ` +
                `${range(rows.d.map((r) => r.serviceCpuUs / lines), 2, ' µs')}` +
                `/piece`);
  } finally {
    fs.rmSync(agent.dir, { recursive: true, force: true });
  }
}

// ---- load JOBS ----
// Sends n jobs at once on the connected peer; every completion must arrive exactly once.
async function jobsAtOnce(ctx, n, tag, sample) {
  const conn = ctx.channel();
  const done = new Map();
  let bad = 0;
  const all = new Promise((resolve) => {
    conn.counter = newCounter((msg) => {
      const m = JSON.parse(msg.bytes());
      if (m.type !== 'complete') return;
      if (!m.ok || m.result !== `[dry-run] prompt ${m.job_id.slice(tag.length + 1)}`) bad++;
      done.set(m.job_id, (done.get(m.job_id) || 0) + 1);
      if (done.size === n) resolve();
    });
  });
  const t0 = process.hrtime.bigint();
  for (let i = 0; i < n; i++) {
    conn.send(JSON.stringify({ type: 'job_request', job_id: `${tag}-${i}`, runtime_id: 'rt-claude',
                               provider: 'claude', prompt: `prompt ${i}` }));
  }
  const sampler = sample ? setInterval(sample, 5) : null;
  await all;
  const wall = Number(process.hrtime.bigint() - t0) / 1e6;
  await sleep(300);  // a late duplicate would show here
  if (sampler) clearInterval(sampler);
  const pieces = conn.counter.pieces;
  conn.counter = null;
  const notOnce = [...done.values()].filter((c) => c !== 1).length;
  return { ms: wall, completed: done.size, notOnce, bad, pieces,
           ok: done.size === n && notOnce === 0 && bad === 0 && pieces === n };
}

async function load(ctx, n) {
  const rows = { d: [], n: [] };
  for (let round = 1; round <= ctx.rounds; round++) {
    const child = await ctx.startDaemon(ctx.port, { VELMORA_PROVIDERS: 'claude' }, ['-dry-run']);
    const cpu0 = cpuUs(child.pid);
    let threads = 0;
    const d = await jobsAtOnce(ctx, n, 'jd', () => {
      try { threads = Math.max(threads, status(child.pid, 'Threads')); } catch (e) {}
    });
    d.cpuUs = cpuUs(child.pid) - cpu0;
    d.threads = threads;
    d.hwmKiB = status(child.pid, 'VmHWM');
    await ctx.stopDaemon(child);

    const peer = await startNodePeer(ctx, ['--dry-run'], {});
    const nr = await jobsAtOnce(ctx, n, 'jn', null);
    ctx.channel().close();
    const rep = await peer.exited;
    nr.cpuUs = rep.cpu_us;
    nr.hwmKiB = rep.hwm_kib;
    rows.d.push(d); rows.n.push(nr);
    const line = (name, r) => `${name} ${r.completed} completed` +
        `${r.ok ? '' : ` WRONG (${r.notOnce} ` +
        `not exactly once, ${r.bad} wrong, ${r.pieces} pieces)`} in ${ms(r.ms)}, CPU ` +
        `${ms(r.cpuUs / 1000)}, peak ${mib(r.hwmKiB)}`;
    console.log(`load ${n} dry-run jobs, round ${round}: ${line('daemon', d)}, peak threads ` +
                `${d.threads}; ${line('Node relay', nr)}`);
  }
  console.log(`load summary over ${ctx.rounds} rounds: daemon ${range(rows.d.map((r) => r.ms), 0,
                                                                      ' ms')}, Node relay ` +
              `${range(rows.n.map((r) => r.ms), 0, ' ms')}, daemon / Node relay ` +
              `${range(rows.d.map((r, i) => r.ms / rows.n[i].ms))}x; daemon CPU ` +
              `${range(rows.d.map((r) => r.cpuUs / 1000), 0, ' ms')}, Node relay CPU ` +
              `${range(rows.n.map((r) => r.cpuUs / 1000), 0, ' ms')}`);
}

module.exports = { acp, print: (ctx, mb) => print(ctx, mb * 1e6, true),
                   peak: (ctx, mib) => print(ctx, mib * 2 ** 20, false), load };
