#!/usr/bin/env node
// A small web server for the HTTPS tests: one https listener with the test CA's server
// certificate and one plain http listener that also serves as a CONNECT proxy. Both listen on
// 127.0.0.1 at ports of the system's choosing and print {"https":P,"http":Q} as their first line.
// It ends when its standard input closes.
//
//   node server.js CERT_DIR [ROOT]
//
// Routes (on both listeners):
//   /echo                      200, the request as JSON: method, url, headers (raw pairs), body
//   /status/CODE[?reason=R]    that status, with the reason phrase R or node's standard one
//   /redirect?to=URL&code=C    status C (302) with Location URL
//   /loop                      302 to /loop, for ever
//   /hang                      never answers
//   /drip                      headers and one byte of body, then nothing
//   /endless[?status=CODE]     an endless body (with that status, 200 by default); once the client
//                              has gone, "ENDLESS-CLOSED URL BYTES-WRITTEN" goes to the log
//   /bytes?n=N                 N bytes of "a"
//   /files/PATH                the file ROOT/PATH, 404 when there is none
//   /held/PATH                 as /files/PATH, but held until /_open has been asked for
//   /stall/PATH                as /files/PATH for version.txt and checksums.txt; any other file
//                              gets its headers and one byte of body, then nothing
//   /_open                     answers the held requests, and every later one at once
//   /_wait?match=T[&timeout_ms=N]  200 once a log line holds T, 504 after N ms (20000)
//   /_log                      the requests seen so far, one "METHOD URL USER-AGENT" line each
//                              (CONNECT lines for the proxy), not counting /_log itself
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const net = require('net');
const path = require('path');

const [certDir, root] = process.argv.slice(2);
const log = [];
const logWaiters = [];  // {match, res, timer}
let opened = false;
const held = [];  // requests of /held/ waiting for /_open: [res, relative path]

function record(line) {
  log.push(line);
  for (let i = logWaiters.length - 1; i >= 0; i--) {
    const w = logWaiters[i];
    if (line.includes(w.match)) {
      clearTimeout(w.timer);
      logWaiters.splice(i, 1);
      w.res.end('ok');
    }
  }
}

function serveFile(res, rel) {
  const file = path.resolve(root, decodeURIComponent(rel));
  if (!file.startsWith(path.resolve(root) + path.sep)) {
    res.writeHead(403);
    res.end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404);
      res.end('not found');
    } else {
      res.end(data);
    }
  });
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const u = new URL(req.url, 'http://x');
    if (!u.pathname.startsWith('/_')) {
      record(`${req.method} ${req.url} ${req.headers['user-agent'] || '-'}`);
    }
    const body = Buffer.concat(chunks).toString('latin1');
    const p = u.pathname;
    if (p === '/_log') {
      res.end(log.map((l) => l + '\n').join(''));
    } else if (p === '/_wait') {
      const match = u.searchParams.get('match') || '';
      if (log.some((l) => l.includes(match))) {
        res.end('ok');
        return;
      }
      const w = {match, res};
      w.timer = setTimeout(() => {
        logWaiters.splice(logWaiters.indexOf(w), 1);
        res.writeHead(504);
        res.end('timed out');
      }, Number(u.searchParams.get('timeout_ms') || 20000));
      logWaiters.push(w);
    } else if (p === '/_open') {
      opened = true;
      for (const [r, rel] of held.splice(0)) serveFile(r, rel);
      res.end('ok');
    } else if (p.startsWith('/held/') && root) {
      const rel = p.slice('/held/'.length);
      if (opened) serveFile(res, rel);
      else held.push([res, rel]);
    } else if (p.startsWith('/stall/') && root) {
      const rel = p.slice('/stall/'.length);
      if (rel === 'version.txt' || rel === 'checksums.txt') {
        serveFile(res, rel);
      } else {
        res.writeHead(200, {'Content-Type': 'application/octet-stream'});
        res.write('x');
      }
    } else if (p === '/echo') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({method: req.method, url: req.url, headers: req.rawHeaders, body}));
    } else if (p.startsWith('/status/')) {
      const code = Number(p.slice('/status/'.length));
      const reason = u.searchParams.get('reason');
      if (reason !== null) res.writeHead(code, reason); else res.writeHead(code);
      res.end(code === 204 || code === 304 ? undefined : 'status body');
    } else if (p === '/redirect') {
      res.writeHead(Number(u.searchParams.get('code') || 302), {Location: u.searchParams.get('to')});
      res.end();
    } else if (p === '/loop') {
      res.writeHead(302, {Location: '/loop'});
      res.end();
    } else if (p === '/hang') {
      // never answers
    } else if (p === '/drip') {
      res.writeHead(200, {'Content-Type': 'text/plain'});
      res.write('x');
    } else if (p === '/endless') {
      res.writeHead(Number(u.searchParams.get('status') || 200),
                    {'Content-Type': 'application/octet-stream'});
      const chunk = Buffer.alloc(65536, 'e');
      let written = 0;
      const more = () => {
        while (!res.destroyed && res.write(chunk)) written += chunk.length;
        if (!res.destroyed) written += chunk.length;
      };
      res.on('drain', more);
      res.on('close', () => record(`ENDLESS-CLOSED ${req.url} ${written}`));
      more();
    } else if (p === '/bytes') {
      res.end(Buffer.alloc(Number(u.searchParams.get('n')), 'a'));
    } else if (p.startsWith('/files/') && root) {
      serveFile(res, p.slice('/files/'.length));
    } else {
      res.writeHead(404);
      res.end('no such route');
    }
  });
}

const tlsServer = https.createServer({
  cert: fs.readFileSync(path.join(certDir, 'server.pem')),
  key: fs.readFileSync(path.join(certDir, 'server-key.pem')),
}, handle);
const plainServer = http.createServer(handle);
plainServer.on('connect', (req, clientSocket, head) => {
  record(`CONNECT ${req.url} ${req.headers['user-agent'] || '-'}`);
  const [host, port] = req.url.split(':');
  const upstream = net.connect(Number(port), host, () => {
    clientSocket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
    upstream.write(head);
    upstream.pipe(clientSocket);
    clientSocket.pipe(upstream);
  });
  const close = () => { upstream.destroy(); clientSocket.destroy(); };
  upstream.on('error', close);
  clientSocket.on('error', close);
});

let ready = 0;
const announce = () => {
  if (++ready < 2) return;
  process.stdout.write(JSON.stringify({https: tlsServer.address().port,
                                       http: plainServer.address().port}) + '\n');
};
tlsServer.listen(0, '127.0.0.1', announce);
plainServer.listen(0, '127.0.0.1', announce);
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
