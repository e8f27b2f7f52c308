#!/usr/bin/env node
// A stand-in for the hosted service: the REST calls (register, heartbeat, deregister) and the
// WebSocket job channel, over http/ws or, with --tls DIR, https/wss (DIR holds server.pem and
// server-key.pem). It records what it receives, down to the frames of the job channel, and
// misbehaves on command.
//
//   node fakeservice.js [--tls DIR] [--port N] [--dev]
//
// Control (default): the first line on standard output is
//   {"event":"listening","port":N,"base":"http://127.0.0.1:N/api"}
// then each JSON line on standard input is one command ({"id":1,"cmd":"...",...}) answered by one
// JSON line with the same "id" ("ok" false and "error" on failure). Commands are listed at
// `commands` below.
//
// Development (--dev): a plain local service for trying the daemon by hand. It prints what the
// daemon does in words, and reads simple lines on standard input:
//   job PROMPT          send PROMPT as a job to the first registered runtime
//   models [PROVIDER]   ask for a provider's model menu (default: the first registered one)
//   quit                end
// JSON commands work there too.
'use strict';

const fs = require('fs');
const http = require('http');
const https = require('https');
const path = require('path');
const readline = require('readline');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = { tls: '', port: 0, dev: false };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--tls') opt.tls = args[++i];
  else if (args[i] === '--port') opt.port = Number(args[++i]);
  else if (args[i] === '--dev') opt.dev = true;
  else {
    process.stderr.write(`fakeservice: unknown argument ${args[i]}\n`);
    process.exit(2);
  }
}

// ---- recorded state and behaviour set by commands ----

const requests = [];  // REST: {method, url, headers, body, at} (at: arrival, ms since the epoch)
const rest = {};      // reply per call name ("register"...): {status, body, delay_ms, headers}
let wsMode = { mode: 'accept', status: 401, headers: [] };
const conns = [];     // {ws, socket, url, headers, frames, open, close_code, close_reason}
const messages = [];  // {conn, text, json}
const runtimes = [];  // {runtime_id, provider} handed out by register
const waiters = [];   // {check, resolve}

function notify() {
  for (let i = waiters.length - 1; i >= 0; i--) {
    if (waiters[i].check()) {
      waiters[i].resolve(true);
      waiters.splice(i, 1);
    }
  }
}

function waitFor(check, timeoutMs) {
  if (check()) return Promise.resolve(true);
  return new Promise((resolve) => {
    const w = { check, resolve };
    waiters.push(w);
    setTimeout(() => {
      const i = waiters.indexOf(w);
      if (i >= 0) {
        waiters.splice(i, 1);
        resolve(false);
      }
    }, timeoutMs);
  });
}

// ---- REST ----

function callName(url) {
  const p = url.split('?')[0];
  const m = /\/brenlow\/(register|heartbeat|deregister)$/.exec(p);
  return m ? m[1] : '';
}

function defaultReply(name, body) {
  if (name === 'register') {
    let providers = [];
    try {
      providers = (JSON.parse(body).providers || []).map((p) => p.name);
    } catch (e) {}
    const list = providers.map((p) => ({ runtime_id: `rt-${p}`, provider: p }));
    runtimes.length = 0;
    runtimes.push(...list);
    return { status: 200, body: JSON.stringify(list) };
  }
  return { status: 200, body: '{"ok":true}' };
}

function handleRest(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const name = callName(req.url);
    const at = performance.timeOrigin + performance.now();
    requests.push({ method: req.method, url: req.url, headers: req.headers, body, at });
    notify();
    if (opt.dev) say(`${req.method} ${req.url.split('?')[0]} ${body}`);
    if (!name || req.method !== 'POST') {
      res.writeHead(404);
      res.end('not found');
      return;
    }
    const set = rest[name];
    const reply = set ? set : defaultReply(name, body);
    const send = () => {
      res.writeHead(reply.status, reply.headers || { 'Content-Type': 'application/json' });
      res.end(reply.body || '');
    };
    if (set && set.status >= 200 && set.status < 300 && name === 'register') {
      try {
        runtimes.length = 0;
        runtimes.push(...JSON.parse(set.body));
      } catch (e) {}
    }
    if (reply.delay_ms) setTimeout(send, reply.delay_ms);
    else send();
  });
}

const server = opt.tls
  ? https.createServer({
      cert: fs.readFileSync(path.join(opt.tls, 'server.pem')),
      key: fs.readFileSync(path.join(opt.tls, 'server-key.pem')),
    })
  : http.createServer();
server.on('request', handleRest);

// Every socket, so that "drop" and the end can reach those that never finished a handshake.
const sockets = new Set();
server.on(opt.tls ? 'secureConnection' : 'connection', (s) => {
  sockets.add(s);
  s.on('close', () => sockets.delete(s));
});

// ---- the job channel ----

const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 64 << 20 });
// Extra lines of the 101 answer, as the "ws" command set them.
wss.on('headers', (headers) => headers.push(...wsMode.headers));

server.on('upgrade', (req, socket, head) => {
  if (!/\/brenlow\/ws$/.test(req.url.split('?')[0])) {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  if (wsMode.mode === 'silent') return;  // never finish the handshake
  if (wsMode.mode === 'refuse') {
    const body = 'refused';
    socket.end(`HTTP/1.1 ${wsMode.status} Refused\r\nContent-Length: ${body.length}\r\n` +
               `Connection: close\r\n\r\n${body}`);
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const c = { ws, socket, url: req.url, headers: req.headers, frames: [], open: true,
                close_code: 0, close_reason: '' };
    const idx = conns.push(c) - 1;
    // The same bytes that ws reads, for the frame record; first, since ws unmasks in place.
    socket.prependListener('data', frameTap(c));
    ws.on('message', (data, isBinary) => {
      const text = data.toString('utf8');
      let json = null;
      try {
        json = JSON.parse(text);
      } catch (e) {}
      messages.push({ conn: idx, text, binary: isBinary, json });
      if (opt.dev) devShow(json, text);
      notify();
    });
    ws.on('close', (code, reason) => {
      c.open = false;
      c.close_code = code;
      c.close_reason = reason.toString();
      if (opt.dev) say(`job channel closed (${code})`);
      notify();
    });
    ws.on('error', () => {});
    if (opt.dev) say(`job channel connected: ${req.url}`);
    notify();
  });
});

// Parses the client's frames from the raw bytes: opcode, FIN, mask, payload length, and the code
// of a close frame.
function frameTap(c) {
  let buf = Buffer.alloc(0);
  let skip = 0;  // payload bytes of the current frame still to pass
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    for (;;) {
      if (skip > 0) {
        const n = Math.min(skip, buf.length);
        buf = buf.subarray(n);
        skip -= n;
        if (skip > 0) return;
      }
      if (buf.length < 2) return;
      const fin = (buf[0] & 0x80) !== 0;
      const opcode = buf[0] & 0x0f;
      const masked = (buf[1] & 0x80) !== 0;
      let len = buf[1] & 0x7f;
      let off = 2;
      if (len === 126) {
        if (buf.length < 4) return;
        len = buf.readUInt16BE(2);
        off = 4;
      } else if (len === 127) {
        if (buf.length < 10) return;
        len = Number(buf.readBigUInt64BE(2));
        off = 10;
      }
      const keyOff = off;
      if (masked) off += 4;
      const f = { opcode, fin, masked, len };
      if (opcode === 8) {
        if (buf.length < off + len) return;  // control payloads are short: wait for all of it
        const p = Buffer.from(buf.subarray(off, off + len));
        if (masked) for (let i = 0; i < p.length; i++) p[i] ^= buf[keyOff + (i % 4)];
        if (p.length >= 2) f.close_code = p.readUInt16BE(0);
        f.close_reason = p.subarray(2).toString('utf8');
      } else if (buf.length < off) {
        return;
      }
      c.frames.push(f);
      buf = buf.subarray(off);
      skip = len;
      notify();
    }
  };
}

function connAt(i) {
  const idx = i === undefined || i < 0 ? conns.length + (i === undefined ? -1 : i) : i;
  const c = conns[idx];
  if (!c) throw new Error(i === undefined ? "no connection" : `no connection ${i}`);
  return c;
}

// A JSON object's text padded with a "pad" member to exactly n bytes.
function padded(obj, n) {
  const base = JSON.stringify({ ...obj, pad: '' });
  if (base.length > n) throw new Error(`message longer than ${n} bytes`);
  return JSON.stringify({ ...obj, pad: 'x'.repeat(n - base.length) });
}

function sendText(c, cmd) {
  if (cmd.hex !== undefined) {  // bytes that need not be UTF-8, sent as they are
    const bytes = Buffer.from(cmd.hex, 'hex');
    c.ws.send(bytes, { binary: !!cmd.binary });
    return { bytes: bytes.length };
  }
  let text = cmd.text;
  if (cmd.json !== undefined) text = JSON.stringify(cmd.json);
  if (cmd.pad_to) text = padded(cmd.json || {}, cmd.pad_to);
  c.ws.send(cmd.binary ? Buffer.from(text) : text, { binary: !!cmd.binary });
  return { bytes: Buffer.byteLength(text) };
}

function matches(m, want) {
  if (!want) return true;
  if (!m.json || typeof m.json !== 'object') return false;
  return Object.keys(want).every((k) => m.json[k] === want[k]);
}

// ---- commands ----

const commands = {
  // {path: "register"|"heartbeat"|"deregister", status, body, delay_ms, headers}; status 0 resets.
  rest(cmd) {
    if (!cmd.status) delete rest[cmd.path];
    else rest[cmd.path] = { status: cmd.status, body: cmd.body || '', delay_ms: cmd.delay_ms || 0,
                            headers: cmd.headers };
    return {};
  },
  requests() {
    return { requests };
  },
  // {mode: "accept" | "refuse" (with status) | "silent" (never answer the upgrade)}; headers: extra
  // lines ("Name: value") for the answer that accepts
  ws(cmd) {
    wsMode = { mode: cmd.mode, status: cmd.status || 401, headers: cmd.headers || [] };
    return {};
  },
  conns() {
    return {
      // unread: bytes that the service's runtime has taken from the socket but not yet parsed
      // (it reads ahead into its own buffer even while paused)
      conns: conns.map((c) => ({ url: c.url, headers: c.headers, open: c.open,
                                 close_code: c.close_code, close_reason: c.close_reason,
                                 unread: c.socket.readableLength })),
    };
  },
  frames(cmd) {
    return { frames: connAt(cmd.conn).frames };
  },
  messages(cmd) {
    return {
      messages: messages.filter((m) => (cmd.conn === undefined || m.conn === cmd.conn) &&
                                       matches(m, cmd.match))
                    .map((m) => ({ conn: m.conn, text: m.text, binary: m.binary })),
    };
  },
  // {text} or {json} [pad_to] or {hex} [binary] to connection conn (default: the latest)
  send(cmd) {
    return sendText(connAt(cmd.conn), cmd);
  },
  // {text, count}: count copies of text at once, to connection conn (default: the latest).
  flood(cmd) {
    const c = connAt(cmd.conn);
    for (let i = 0; i < cmd.count; i++) c.ws.send(cmd.text);
    return {};
  },
  ping(cmd) {
    connAt(cmd.conn).ws.ping(cmd.data || '');
    return {};
  },
  // A close frame: with code (and reason), or empty without.
  close(cmd) {
    const c = connAt(cmd.conn);
    if (cmd.code) c.ws.close(cmd.code, cmd.reason || '');
    else c.ws.close();
    return {};
  },
  // Raw bytes (hex) on the socket: frames that break the protocol.
  raw(cmd) {
    connAt(cmd.conn).socket.write(Buffer.from(cmd.hex, 'hex'));
    return {};
  },
  // Stops reading the connection's socket (its buffers fill and the client's writes stall); with
  // for_ms, reading starts again by itself after that long.
  pause(cmd) {
    const s = connAt(cmd.conn).socket;
    s.pause();
    s.resume = () => s;  // ws resumes a socket whenever its parser drains: keep it stopped
    if (cmd.for_ms) setTimeout(() => commands.resume(cmd), cmd.for_ms);
    return {};
  },
  // Reads the connection's socket again after "pause".
  resume(cmd) {
    const s = connAt(cmd.conn).socket;
    delete s.resume;
    s.resume();
    return {};
  },
  // Keeps the connection's TCP open whatever happens, after the closing handshake too: only the
  // client can close it (or the end of the service).
  linger(cmd) {
    const s = connAt(cmd.conn).socket;
    s.end = () => s;
    s.destroy = () => s;
    return {};
  },
  // Drops the TCP connection (no close frame); without conn, every socket.
  drop(cmd) {
    if (cmd.conn === undefined) for (const s of sockets) s.destroy();
    else connAt(cmd.conn).socket.destroy();
    return {};
  },
  // {for: "requests"|"conns"|"messages"|"frames"|"closed", count, conn, match, timeout_ms}
  async wait(cmd) {
    const n = cmd.count || 1;
    const checks = {
      requests: () => requests.filter((r) => !cmd.path || callName(r.url) === cmd.path).length >= n,
      conns: () => conns.length >= n,
      messages: () => messages.filter((m) => (cmd.conn === undefined || m.conn === cmd.conn) &&
                                             matches(m, cmd.match)).length >= n,
      frames: () => conns[cmd.conn] !== undefined && conns[cmd.conn].frames.length >= n,
      closed: () => conns[cmd.conn] !== undefined && !conns[cmd.conn].open,
    };
    const check = checks[cmd.for];
    if (!check) throw new Error(`cannot wait for ${cmd.for}`);
    const ok = await waitFor(check, cmd.timeout_ms || 20000);
    if (!ok) throw new Error(`timed out waiting for ${cmd.for}`);
    return {};
  },
  job(cmd) {
    const rt = runtimes[0] || { runtime_id: 'rt-dev', provider: 'claude' };
    const job = { type: 'job_request', job_id: cmd.job_id || `job-${++jobSeq}`,
                  runtime_id: cmd.runtime_id || rt.runtime_id,
                  provider: cmd.provider || rt.provider, prompt: cmd.prompt || '' };
    if (cmd.model) job.model = cmd.model;
    sendText(connAt(cmd.conn), { json: job });
    return { job_id: job.job_id };
  },
  models(cmd) {
    const rt = runtimes.find((r) => !cmd.provider || r.provider === cmd.provider) ||
               { runtime_id: 'rt-dev', provider: cmd.provider || 'claude' };
    const req = { type: 'models_request', request_id: cmd.request_id || `req-${++jobSeq}`,
                  runtime_id: rt.runtime_id, provider: cmd.provider || rt.provider };
    sendText(connAt(cmd.conn), { json: req });
    return { request_id: req.request_id };
  },
  quit() {
    setImmediate(shutdown);
    return {};
  },
};
let jobSeq = 0;

async function runCommand(line) {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch (e) {
    return { ok: false, error: `bad command: ${e.message}` };
  }
  const fn = commands[cmd.cmd];
  if (!fn) return { id: cmd.id, ok: false, error: `unknown command ${cmd.cmd}` };
  try {
    return { id: cmd.id, ok: true, ...(await fn(cmd)) };
  } catch (e) {
    return { id: cmd.id, ok: false, error: e.message };
  }
}

// ---- development mode ----

function say(s) {
  process.stdout.write(`${s}\n`);
}

let midLine = false;
function devShow(json, text) {
  if (!json) return say(`(not JSON) ${text}`);
  if (json.type === 'stream') {
    if (json.delta === '\u200b') return;  // keepalive
    process.stdout.write(json.delta);
    midLine = !json.delta.endsWith('\n');
  } else {
    if (midLine) process.stdout.write('\n');
    midLine = false;
    if (json.type === 'complete') {
      say(json.ok ? `[job ${json.job_id} complete]` : `[job ${json.job_id} failed: ${json.error}]`);
    } else if (json.type === 'models_response') {
      say(`[models of ${json.provider}] current=${json.current || '(none)'}` +
          json.options.map((o) => `\n  ${o.id}  ${o.name}`).join('') +
          (json.error ? `\n  error: ${json.error}` : ''));
    } else {
      say(text);
    }
  }
}

async function devLine(line) {
  const t = line.trim();
  if (t === '') return;
  if (t.startsWith('{')) return say(JSON.stringify(await runCommand(t)));
  const [word, ...rest] = t.split(/\s+/);
  try {
    if (word === 'job') commands.job({ prompt: t.slice(3).trim() });
    else if (word === 'models') commands.models({ provider: rest[0] });
    else if (word === 'quit') commands.quit();
    else say('commands: job PROMPT | models [PROVIDER] | quit');
  } catch (e) {
    say(`error: ${e.message} (is the daemon connected?)`);
  }
}

// ---- start and end ----

function shutdown() {
  for (const c of conns) c.ws.terminate();
  for (const s of sockets) s.destroy();
  server.close();
  process.exit(0);
}

server.listen(opt.port, '127.0.0.1', () => {
  const port = server.address().port;
  const scheme = opt.tls ? 'https' : 'http';
  const base = `${scheme}://127.0.0.1:${port}/api`;
  if (opt.dev) say(`fakeservice: listening, API base ${base}`);
  else say(JSON.stringify({ event: 'listening', port, base }));
  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    if (opt.dev) return devLine(line);
    say(JSON.stringify(await runCommand(line)));
  });
  rl.on('close', shutdown);  // the test (or the person) went away
});
