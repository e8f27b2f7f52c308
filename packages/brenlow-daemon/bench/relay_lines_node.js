// The Node relay that relay_agents_bench compares the agent clients with: starts AGENT --cat FILE,
// reads its output with readline, parses each line with JSON.parse, collects the text of each
// answer piece and hands it to a callback. Runs RUNS times (the JIT warms up on the first) and
// prints the last run's time in nanoseconds, its piece count and the process's processor time
// during it in microseconds.
//   node relay_lines_node.js AGENT FILE [RUNS]
'use strict';
const readline = require('readline');
const { spawn } = require('child_process');

const [agent, file, runs = '3'] = process.argv.slice(2);

function relayOnce() {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const cpu0 = process.cpuUsage();
    const child = spawn(agent, ['--cat', file], { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    let pieces = 0;
    const onDelta = (delta) => { pieces++; };
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = JSON.parse(line);
      if (m.method !== 'session/update') return;
      const u = m.params && m.params.update;
      if (!u || u.sessionUpdate !== 'agent_message_chunk' || !u.content) return;
      const delta = u.content.text;
      if (typeof delta !== 'string' || delta === '') return;
      text += delta;
      onDelta(delta);
    });
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`agent exited with ${code}`));
      const cpu = process.cpuUsage(cpu0);
      resolve({ ns: Number(process.hrtime.bigint() - t0), pieces, bytes: text.length,
                cpuUs: cpu.user + cpu.system });
    });
  });
}

(async () => {
  let last;
  for (let i = 0; i < Number(runs); i++) last = await relayOnce();
  console.log(`${last.ns} ${last.pieces} ${last.cpuUs}`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
