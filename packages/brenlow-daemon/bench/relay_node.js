// A minimal relay in Node for comparison: runs the flood agent, speaks just enough ACP, and sends
// each answer piece as a stream message over a WebSocket, then the completion.
//   node relay_node.js WS_URL AGENT JOB_ID
'use strict';
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { WebSocket } = require(path.join(__dirname, '../testdata/fakeservice/node_modules/ws'));

const [url, agent, jobId] = process.argv.slice(2);
const ws = new WebSocket(url, { perMessageDeflate: false });
ws.on('open', () => {
  const child = spawn(agent, ['--acp'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const send = (o) => child.stdin.write(JSON.stringify(o) + '\n');
  let text = '';
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const m = JSON.parse(line);
    if (m.method === 'session/update') {
      const delta = m.params.update.content.text;
      text += delta;
      ws.send(JSON.stringify({ type: 'stream', job_id: jobId, delta }) + '\n');
    } else if (m.id === 1) {
      send({ jsonrpc: '2.0', id: 2, method: 'session/new', params: { cwd: '/', mcpServers: [] } });
    } else if (m.id === 2) {
      send({ jsonrpc: '2.0', id: 3, method: 'session/prompt',
             params: { sessionId: 's1', prompt: [{ type: 'text', text: 'go' }] } });
    } else if (m.id === 3) {
      ws.send(JSON.stringify({ type: 'complete', job_id: jobId, ok: true, result: text }) + '\n',
              () => process.exit(0));
      child.stdin.end();
    }
  });
  send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1 } });
});
