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
//   /endless                   an endless body; the number of bytes written goes to the log
//   /bytes?n=N                 N bytes of "a"
//   /files/PATH                the file ROOT/PATH, 404 when there is none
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

function handle(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const u = new URL(req.url, 'http://x');
    if (u.pathname !== '/_log') {
      log.push(`${req.method} ${req.url} ${req.headers['user-agent'] || '-'}`);
    }
    const body = Buffer.concat(chunks).toString('latin1');
    const p = u.pathname;
    if (p === '/_log') {
      res.end(log.map((l) => l + '\n').join(''));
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
      res.writeHead(200, {'Content-Type': 'application/octet-stream'});
      const chunk = Buffer.alloc(65536, 'e');
      let written = 0;
      const more = () => {
        while (!res.destroyed && res.write(chunk)) written += chunk.length;
        if (!res.destroyed) written += chunk.length;
      };
      res.on('drain', more);
      res.on('close', () => log.push(`ENDLESS-CLOSED ${written} -`));
      more();
    } else if (p === '/bytes') {
      res.end(Buffer.alloc(Number(u.searchParams.get('n')), 'a'));
    } else if (p.startsWith('/files/') && root) {
      const file = path.resolve(root, decodeURIComponent(p.slice('/files/'.length)));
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
  log.push(`CONNECT ${req.url} ${req.headers['user-agent'] || '-'}`);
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
