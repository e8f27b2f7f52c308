// The relay benchmarks' service side (ws_peer.js) and check (answer_text.js): a figure is worth
// only as much as the counting behind it. Frames arrive cut at every possible place, pieces and
// keepalives are told apart, a message of many frames is kept whole, pings are answered, and the
// byte comparison of a completion notices any change.
//   node harness_test.js
'use strict';
const assert = require('assert');
const { EventEmitter } = require('events');
const ws = require('./ws_peer.js');
const answer = require('./answer_text.js');

// A client frame: masked with the given key (a zero key leaves the payload as it is).
function frame(op, payload, { fin = true, mask = [0x12, 0x34, 0x56, 0x78] } = {}) {
  const body = Buffer.from(payload);
  let head;
  if (body.length < 126) head = Buffer.from([0, body.length]);
  else if (body.length < 65536) {
    head = Buffer.alloc(4); head[1] = 126; head.writeUInt16BE(body.length, 2);
  } else {
    head = Buffer.alloc(10); head[1] = 127; head.writeBigUInt64BE(BigInt(body.length), 2);
  }
  head[0] = (fin ? 0x80 : 0) | op;
  head[1] |= 0x80;
  return Buffer.concat([head, Buffer.from(mask), body.map((b, i) => b ^ mask[i & 3])]);
}

// A connection fed through a fake upgrade; written bytes are collected.
function connect() {
  const server = new EventEmitter();
  let conn;
  ws.acceptChannels(server, (c) => (conn = c));
  const socket = new EventEmitter();
  socket.written = [];
  socket.write = (b) => socket.written.push(Buffer.from(b));
  socket.setNoDelay = socket.pause = socket.resume = () => {};
  server.emit('upgrade', { headers: { 'sec-websocket-key': 'dGhlIHNhbXBsZSBub25jZQ==' } }, socket,
              Buffer.alloc(0));
  return { conn, socket };
}

const streamMsg = (delta) => JSON.stringify({ delta, job_id: 'j1', runtime_id: 'rt-claude',
                                               type: 'stream' }) + '\n';
const completeMsg = (result) => JSON.stringify({ error: '', job_id: 'j1', ok: true, result,
                                                 runtime_id: 'rt-claude',
                                                 type: 'complete' }) + '\n';

// The handshake answers with the key's accept value.
{
  const { socket } = connect();
  assert.match(socket.written[0].toString(), /Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK\+xOo=/);
}

// One stream of frames, fed whole, cut at every place up to 3 cuts apart, and byte by byte.
const long = 'x'.repeat(70000);  // a 64-bit length
const wire = Buffer.concat([
  frame(1, streamMsg('first piece\n')),
  frame(9, 'pi'),                                        // a ping between messages
  frame(1, streamMsg('\u200b')),                         // a keepalive
  frame(1, streamMsg('y'.repeat(300))),                  // a 16-bit length
  frame(1, completeMsg(long).slice(0, 4096), { fin: false }),
  frame(9, ''),                                          // a ping inside a fragmented message
  frame(0, completeMsg(long).slice(4096), { fin: true, mask: [0, 0, 0, 0] }),
]);
const cuts = [[wire.length], [1], [2], [5], [13], [4096 + 7]];
for (let step = 1; step <= 3; step++) cuts.push([step]);
cuts.push([1]);  // byte by byte
for (const [size] of cuts) {
  const { conn, socket } = connect();
  const others = [];
  conn.counter = ws.newCounter((m) => others.push(m));
  // Copies: a kept message is unmasked in place, as a socket's chunks are never reused.
  for (let i = 0; i < wire.length; i += size) conn.push(Buffer.from(wire.subarray(i, i + size)));
  const c = conn.counter;
  assert.strictEqual(c.pieces, 2, `pieces, cut every ${size}`);
  assert.strictEqual(c.pieceBytes, Buffer.byteLength(streamMsg('first piece\n')) +
                                   Buffer.byteLength(streamMsg('y'.repeat(300))));
  assert.strictEqual(c.keepalives, 1);
  assert.strictEqual(others.length, 1);
  assert.ok(others[0].bytes().equals(Buffer.from(completeMsg(long))),
            `completion, cut every ${size}`);
  const pongs = socket.written.slice(1).map((b) => b.toString('latin1'));
  assert.deepStrictEqual(pongs, ['\x8a\x02pi', '\x8a\x00']);
}

// Without a counter every message reaches onMessage whole.
{
  const { conn } = connect();
  const got = [];
  conn.onMessage = (m) => got.push(m.bytes().toString());
  conn.push(Buffer.concat([frame(1, streamMsg('a')), frame(1, '{"type":"x"}')]));
  assert.deepStrictEqual(got, [streamMsg('a'), '{"type":"x"}']);
}

// The byte comparison: the expected completion passes; a changed, missing or extra byte fails.
{
  const lines = 2500;  // more than one block of lines, and a part of one
  const expected = Buffer.concat([...answer.completion('j1', answer.escapedPrintAnswer(lines))]);
  // What a relay sends: the text of the lines, trimmed, through JSON.
  const text = Buffer.concat([...Array(Math.floor(lines / 1000)).fill(answer.BLOCK),
                              answer.BLOCK.subarray(0, (lines % 1000) * answer.LINE_BYTES)]);
  assert.ok(expected.equals(Buffer.from(completeMsg(text.toString().trim()))));
  const cases = [
    ['as sent', expected, true],
    ['one byte changed', Buffer.from(expected).fill('X', 90000, 90001), false],
    ['last byte missing', expected.subarray(0, expected.length - 1), false],
    ['a byte more', Buffer.concat([expected, Buffer.from('\n')]), false],
  ];
  for (const [name, bytes, want] of cases) {
    const { conn } = connect();
    let msg;
    conn.onMessage = (m) => (msg = m);
    // Cut into frames of 4096 bytes, as the daemon sends a long message.
    const frames = [];
    for (let i = 0; i < bytes.length; i += 4096) {
      frames.push(frame(i ? 0 : 1, bytes.subarray(i, i + 4096), { fin: i + 4096 >= bytes.length }));
    }
    conn.push(Buffer.concat(frames));
    assert.strictEqual(answer.sameBytes(msg, answer.completion('j1',
                                                             answer.escapedPrintAnswer(lines))),
                       want, name);
  }
}
console.log('ok');
