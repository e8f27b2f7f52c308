// The idle benchmark of daemon_bench.js: a serving daemon left alone with its heartbeats and pings.
// Reports RSS and the proportional set size (Pss: each shared page divided among the processes
// that map it, so shared libraries count only for the share that is this daemon's) with a
// breakdown by mapping (from /proc/PID/smaps and smaps_rollup), CPU time, and wake-ups per
// minute. Wake-ups are the voluntary context switches of all the daemon's threads: counted by
// perf when it is installed (threads that come and go are counted too), else summed over the
// threads sampled every second.
'use strict';
const fs = require('fs');
const { spawn, spawnSync } = require('child_process');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime of the whole group, USER_HZ
}

function threadSwitches(pid) {
  const out = new Map();
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      const s = fs.readFileSync(`/proc/${pid}/task/${t}/status`, 'utf8');
      out.set(t, { name: /^Name:\s+(.*)$/m.exec(s)[1],
                   vol: Number(/^voluntary_ctxt_switches:\s+(\d+)/m.exec(s)[1]) });
    } catch (e) {}  // the thread ended meanwhile
  }
  return out;
}

// Rss, Pss, Private_Dirty, Shared_Clean... in KiB, summed per mapped file ("[anon]" for the rest).
function smaps(pid, exe) {
  const rows = new Map();
  let cur = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const m = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (m) {
      let name = m[1] || '[anon]';
      if (name === exe) name = '(the executable)';
      else if (name.startsWith('/')) name = name.slice(name.lastIndexOf('/') + 1);
      if (!rows.has(name)) {
        rows.set(name, { Rss: 0, Pss: 0, Private_Dirty: 0, Private_Clean: 0, Shared_Clean: 0 });
      }
      cur = rows.get(name);
      continue;
    }
    const kv = /^(\w+):\s+(\d+) kB/.exec(line);
    if (kv && cur && kv[1] in cur) cur[kv[1]] += Number(kv[2]);
  }
  return rows;
}

function printBreakdown(rows) {
  const sorted = [...rows.entries()].sort((a, b) => b[1].Rss - a[1].Rss);
  const total = { Rss: 0, Pss: 0, Private_Dirty: 0, Private_Clean: 0, Shared_Clean: 0 };
  const own = { Rss: 0, Pss: 0 };  // anonymous memory: heap, stacks, arenas
  const libs = { Rss: 0, Pss: 0, dirty: 0, n: 0 };
  for (const [name, r] of sorted) {
    for (const k in total) total[k] += r[k];
    if (name.startsWith('[')) {
      own.Rss += r.Rss;
      own.Pss += r.Pss;
    } else if (name !== '(the executable)') {
      libs.Rss += r.Rss;
      libs.Pss += r.Pss;
      libs.dirty += r.Private_Dirty;
      libs.n++;
    }
  }
  const pad = (s, n) => String(s).padStart(n);
  console.log(`  ${'mapping'.padEnd(28)} ${pad('Rss', 6)} ${pad('Pss', 6)} ` +
              `${pad('Priv_Dirty', 10)} ` +
              `${pad('Priv_Clean', 10)} ${pad('Shr_Clean', 9)}  (KiB)`);
  for (const [name, r] of sorted) {
    if (r.Rss < 64) continue;
    console.log(`  ${name.slice(0, 28).padEnd(28)} ${pad(r.Rss, 6)} ${pad(r.Pss, 6)} ` +
                `${pad(r.Private_Dirty, 10)} ` +
                `${pad(r.Private_Clean, 10)} ${pad(r.Shared_Clean, 9)}`);
  }
  console.log(`  ${'total'.padEnd(28)} ${pad(total.Rss, 6)} ${pad(total.Pss, 6)} ` +
              `${pad(total.Private_Dirty, 10)} ` +
              `${pad(total.Private_Clean, 10)} ${pad(total.Shared_Clean, 9)}`);
  console.log(`  anonymous (heap, stacks) ${own.Rss} KiB (Pss ${own.Pss}); ${libs.n} shared ` +
              `libraries ${libs.Rss} KiB (Pss ${libs.Pss}; ${libs.dirty} KiB private dirty: ` +
              `relocations and their data)`);
}

function havePerf() {
  return spawnSync('perf', ['--version'], { stdio: 'ignore' }).status === 0;
}

// Counts the daemon's context switches over the next ms with perf; resolves with the count or null.
function perfSwitches(pid, ms) {
  return new Promise((resolve) => {
    const p = spawn('perf', ['stat', '-x', ',', '-e', 'context-switches', '-p', String(pid),
                             '--', 'sleep', String(ms / 1000)],
                    { stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    p.stderr.on('data', (c) => (err += c));
    p.on('exit', () => {
      const m = /^(\d+),[^,]*,context-switches/m.exec(err);
      resolve(m ? Number(m[1]) : (/not counted/.test(err) ? 0 : null));
    });
  });
}

// ctx: { port, startDaemon, stopDaemon, env } from daemon_bench.js.
module.exports = async function idle(ctx, seconds, label) {
  const child = await ctx.startDaemon(ctx.port, { VELMORA_PROVIDERS: 'claude', ...ctx.env }, ['-dry-run']);
  const pid = child.pid;
  await sleep(2000);  // past start-up
  const cpu0 = cpuSeconds(pid);
  const perf = havePerf() ? perfSwitches(pid, seconds * 1000) : null;
  // Per-thread counts, kept for threads that end before the window does.
  const first = threadSwitches(pid), last = new Map(first);
  const t0 = Date.now();
  while (Date.now() - t0 < seconds * 1000) {
    await sleep(Math.min(1000, seconds * 1000 - (Date.now() - t0)));
    for (const [t, v] of threadSwitches(pid)) last.set(t, v);
  }
  const cpu = cpuSeconds(pid) - cpu0;
  const perfCount = perf ? await perf : null;
  const st = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kib = (k) => Number(new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(st)[1]);
  const rows = smaps(pid, fs.readlinkSync(`/proc/${pid}/exe`));
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const pssKiB = Number(/^Pss:\s+(\d+)/m.exec(rollup)[1]);
  const threads = [...threadSwitches(pid).entries()];
  await ctx.stopDaemon(child);

  const min = seconds / 60;
  let sampled = 0;
  const perThread = [];
  for (const [t, v] of last) {
    const d = v.vol - (first.has(t) ? first.get(t).vol : 0);
    sampled += d;
    if (d > 0) perThread.push(`${v.name}:${t} ${(d / min).toFixed(1)}`);
  }
  const wake = perfCount !== null ? perfCount : sampled;
  console.log(`idle${label} ${seconds} s: RSS ${(kib('VmRSS') / 1024).toFixed(1)} MiB (peak ` +
              `${(kib('VmHWM') / 1024).toFixed(1)}), Pss ${(pssKiB / 1024).toFixed(1)} MiB, threads ` +
              `${threads.length}, CPU ${cpu.toFixed(2)} s ` +
              `(${(cpu / min * 1000).toFixed(1)} ms/min), wake-ups ${(wake / min).toFixed(1)}/min ` +
              `(${perfCount !== null ? 'perf' : 'sampled per thread'})`);
  console.log(`  wake-ups per minute by thread (sampled): ${perThread.join(', ') || 'none'}`);
  printBreakdown(rows);
};
