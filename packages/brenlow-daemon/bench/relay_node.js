// The Node peers of the relay benchmarks. Each connects to the service's job channel and waits
// for job requests; the time from a request to its completion is what the benchmark measures.
//   node relay_node.js WS_URL AGENT          a minimal relay: runs the flood agent, speaks just
//                                            enough ACP, and sends each answer piece as a stream
//                                            message, then the completion with the whole answer
//   node relay_node.js WS_URL --print AGENT  the same for print mode: each line of the agent's
//                                            output is a piece
//   node relay_node.js WS_URL --dry-run      answers every job with "[dry-run] PROMPT" (one piece
//                                            and the completion) until the service closes
//   node relay_node.js WS_URL --bare N       no agent: sends N pieces and the completion at once,
//                                            the lower bound of any relay into this service
//   node relay_node.js WS_URL --bare-send JOB LINES
//                                            on the bare socket, no WebSocket library: the
//                                            completion of JOB for a print-mode answer of LINES
//                                            lines, built before the request and written at once
//                                            as one frame when it comes
// The relays send byte for byte the messages that the daemon sends (members in the same order,
// the same runtime id), so the service does the same work for each. Before it exits a peer prints
// its processor time during the job (µs, all its threads) and its peak resident memory (KiB).
'use strict';
const fs = require('fs');
const net = require('net');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { WebSocket } = require(path.join(__dirname, '../testdata/fakeservice/node_modules/ws'));
const answer = require('./answer_text.js');

const [url, mode, ...args] = process.argv.slice(2);
let cpu0 = null;

function report() {
  const cpu = process.cpuUsage(cpu0 || undefined);
  const hwm = /^VmHWM:\s+(\d+)/m.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1];
  process.stdout.write(JSON.stringify({ cpu_us: cpu.user + cpu.system, hwm_kib: Number(hwm) }) +
                       '\n');
}

function stream(job, delta) {
  return JSON.stringify({ delta, job_id: job.job_id, runtime_id: job.runtime_id, type: 'stream' }) +
         '\n';
}

function completeText(job, result) {
  return JSON.stringify({ error: '', job_id: job.job_id, ok: true, result,
                          runtime_id: job.runtime_id, type: 'complete' }) + '\n';
}

function complete(ws, job, result) {
  ws.send(completeText(job, result), () => {
    report();
    process.exit(0);
  });
}

function bare(ws, job) {
  const n = Number(args[0]);
  for (let i = 0; i < n; i++) ws.send(stream(job, answer.PIECE));
  complete(ws, job, answer.PIECE.repeat(n));
}

function relayAcp(ws, job) {
  const child = spawn(mode, ['--acp'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const send = (o) => child.stdin.write(JSON.stringify(o) + '\n');
  let text = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.method === 'session/update') {
      const delta = m.params.update.content.text;
      text += delta;
      ws.send(stream(job, delta));
    } else if (m.id === 1) {
      send({ jsonrpc: '2.0', id: 2, method: 'session/new', params: { cwd: '/', mcpServers: [] } });
    } else if (m.id === 2) {
      send({ jsonrpc: '2.0', id: 3, method: 'session/prompt',
             params: { sessionId: 's1', prompt: [{ type: 'text', text: job.prompt }] } });
    } else if (m.id === 3) {
      complete(ws, job, text);
      child.stdin.end();
    }
  });
  send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1 } });
}

function relayPrint(ws, job) {
  const child = spawn(args[0], ['-p', job.prompt], { stdio: ['ignore', 'pipe', 'inherit'] });
  let text = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const delta = line + '\n';
    text += delta;
    ws.send(stream(job, delta));
  });
  child.on('close', () => complete(ws, job, text.trim()));
}

function dryRun(ws, job) {
  const result = `[dry-run] ${job.prompt}`;
  ws.send(stream(job, result));
  ws.send(completeText(job, result));
}

// The bare socket: the upgrade by hand, then one frame with a zero mask (which leaves the payload
// as it is) written when the first frame from the service (the job request) arrives.
function bareSend() {
  const [jobId, lines] = args;
  const body = Buffer.concat([...answer.completion(jobId,
                                                   answer.escapedPrintAnswer(Number(lines)))]);
  const head = Buffer.alloc(14);
  head[0] = 0x81;
  head[1] = 0x80 | 127;
  head.writeBigUInt64BE(BigInt(body.length), 2);  // the mask, bytes 10-13, stays zero
  const u = new URL(url);
  const sock = net.connect(Number(u.port), u.hostname, () => {
    sock.setNoDelay(true);
    sock.write(`GET ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\n` +
               'Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n' +
               'Sec-WebSocket-Version: 13\r\n\r\n');
  });
  let upgraded = false, seen = Buffer.alloc(0);
  sock.on('data', (c) => {
    if (!upgraded) {
      seen = Buffer.concat([seen, c]);
      const end = seen.indexOf('\r\n\r\n');
      if (end < 0) return;
      upgraded = true;
      if (seen.length === end + 4) return;  // the request comes in a later read
    }
    sock.removeAllListeners('data');
    cpu0 = process.cpuUsage();
    sock.write(head);
    sock.write(body, () => {
      report();
      process.exit(0);
    });
  });
}

if (mode === '--bare-send') {
  bareSend();
} else {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  ws.on('message', (data) => {
    const job = JSON.parse(data);
    if (job.type !== 'job_request') return;
    if (cpu0 === null) cpu0 = process.cpuUsage();
    if (mode === '--bare') bare(ws, job);
    else if (mode === '--print') relayPrint(ws, job);
    else if (mode === '--dry-run') dryRun(ws, job);
    else relayAcp(ws, job);
  });
  ws.on('close', () => {
    if (mode === '--dry-run') report();
    process.exit(0);
  });
}
