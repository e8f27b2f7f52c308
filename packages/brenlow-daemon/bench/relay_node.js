// The two Node peers of the relay benchmark. Each connects to the service's job channel and waits
// for a job request; the time from that request to the completion is what the benchmark measures.
//   node relay_node.js WS_URL AGENT     a minimal relay: runs the flood agent, speaks just enough
//                                       ACP, and sends each answer piece as a stream message, then
//                                       the completion with the whole answer
//   node relay_node.js WS_URL --bare N  no agent: sends N pieces and the completion at once, the
//                                       lower bound of any relay into this service
// Both send byte for byte the messages that the daemon sends (members in the same order, the same
// runtime id), so the service does the same work for each.
'use strict';
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { WebSocket } = require(path.join(__dirname, '../testdata/fakeservice/node_modules/ws'));

const PIECE = '0123456789abcdef'.repeat(4);  // what flood_acp.py sends

const [url, agent, count] = process.argv.slice(2);

function stream(job, delta) {
  return JSON.stringify({ delta, job_id: job.job_id, runtime_id: job.runtime_id, type: 'stream' }) +
         '\n';
}

function complete(ws, job, result) {
  ws.send(JSON.stringify({ error: '', job_id: job.job_id, ok: true, result,
                           runtime_id: job.runtime_id, type: 'complete' }) + '\n',
          () => process.exit(0));
}

function bare(ws, job) {
  const n = Number(count);
  for (let i = 0; i < n; i++) ws.send(stream(job, PIECE));
  complete(ws, job, PIECE.repeat(n));
}

function relay(ws, job) {
  const child = spawn(agent, ['--acp'], { stdio: ['pipe', 'pipe', 'inherit'] });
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

const ws = new WebSocket(url, { perMessageDeflate: false });
ws.on('message', (data) => {
  const job = JSON.parse(data);
  if (job.type !== 'job_request') return;
  if (agent === '--bare') bare(ws, job);
  else relay(ws, job);
});
