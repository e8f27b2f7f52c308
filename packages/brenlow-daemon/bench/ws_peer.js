// The job channel's server side for the benchmarks, on the bare socket: the upgrade, frames in and
// out, pings answered. It does only what the benchmark needs, so that the service is not what
// limits a fast relay: a frame costs a header read and an array push; stream messages are counted
// by their first bytes and never parsed; other messages are kept masked, as they arrived, and are
// unmasked only when the handler asks (after the time has been taken).
'use strict';
const crypto = require('crypto');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// The bytes of a message, still masked: parts of { buf, mask, off } (off: the position of buf's
// first byte in its frame, where the mask's phase starts).
class Message {
  constructor(parts, length, at) {
    this.parts = parts;
    this.length = length;
    this.at = at;  // process.hrtime.bigint() when its last byte was read
  }
  // The first n bytes (or fewer), unmasked.
  head(n) {
    const out = Buffer.alloc(Math.min(n, this.length));
    let o = 0;
    for (const p of this.parts) {
      for (let i = 0; i < p.buf.length && o < out.length; i++) {
        out[o++] = p.buf[i] ^ p.mask[(p.off + i) & 3];
      }
      if (o === out.length) break;
    }
    return out;
  }
  // Calls fn with each unmasked piece in order (pieces are unmasked in place: call once).
  forEachUnmasked(fn) {
    for (const p of this.parts) {
      const b = p.buf, m = p.mask;
      if (m[0] | m[1] | m[2] | m[3]) {
        for (let i = 0; i < b.length; i++) b[i] ^= m[(p.off + i) & 3];
      }
      fn(b);
    }
  }
  // The whole message, unmasked (small messages).
  bytes() {
    const out = [];
    this.forEachUnmasked((b) => out.push(b));
    return Buffer.concat(out);
  }
}

// What a stream message starts with, in the member order every peer here sends.
const STREAM_HEAD = Buffer.from('{"delta":"');
const KEEPALIVE_HEAD = Buffer.from('{"delta":"\u200b"');

// One accepted connection. onMessage(Message) gets every message, unless a counter is set: then
// stream messages are only counted (counter.pieces, counter.pieceBytes, counter.keepalives,
// counter.lastPieceAt) and the rest go to counter.onOther(Message). A stream message is known by
// its first bytes, unmasked as they arrive; its payload is never kept.
const HEAD = KEEPALIVE_HEAD.length;
const UNKNOWN = 0, STREAM = 1, KEEPALIVE = 2, OTHER = 3;

class Conn {
  constructor(socket) {
    this.socket = socket;
    this.onMessage = () => {};
    this.counter = null;
    this.onClose = () => {};
    this.hdr = Buffer.alloc(14);
    this.hdrLen = 0;
    this.inPayload = false;
    this.left = 0;       // payload bytes of the current frame still to come
    this.control = false;
    this.fin = false;
    this.mask = Buffer.alloc(4);
    this.frameOff = 0;
    this.now = 0n;       // when the chunk being read arrived
    // The current data message.
    this.parts = [];
    this.msgLen = 0;
    this.head = Buffer.alloc(HEAD);
    this.headLen = 0;
    this.kind = UNKNOWN;
    this.ctl = [];       // the current control frame
  }

  send(text) {
    const body = Buffer.from(text);
    let h;
    if (body.length < 126) {
      h = Buffer.from([0x81, body.length]);
    } else if (body.length < 65536) {
      h = Buffer.alloc(4);
      h[0] = 0x81; h[1] = 126; h.writeUInt16BE(body.length, 2);
    } else {
      h = Buffer.alloc(10);
      h[0] = 0x81; h[1] = 127; h.writeBigUInt64BE(BigInt(body.length), 2);
    }
    this.socket.write(Buffer.concat([h, body]));
  }

  close() { this.socket.destroy(); }

  // The header's length once its first two bytes are known.
  headerSize() {
    const l = this.hdr[1] & 0x7f;
    return 2 + (l === 126 ? 2 : l === 127 ? 8 : 0) + (this.hdr[1] & 0x80 ? 4 : 0);
  }

  startFrame() {
    const h = this.hdr;
    this.fin = (h[0] & 0x80) !== 0;
    let l = h[1] & 0x7f, at = 2;
    if (l === 126) { l = h.readUInt16BE(2); at = 4; }
    else if (l === 127) { l = Number(h.readBigUInt64BE(2)); at = 10; }
    const masked = (h[1] & 0x80) !== 0, m = this.mask;
    for (let k = 0; k < 4; k++) m[k] = masked ? h[at + k] : 0;
    this.left = l;
    this.frameOff = 0;
    this.control = (h[0] & 0x0f) >= 8;
    this.inPayload = true;
    if (l === 0) this.endFrame();
  }

  classify() {
    const c = this.counter;
    // Byte loops: for a few bytes they cost less than a call into Buffer's native code.
    const h = this.head;
    let k = 0;
    if (c && this.headLen >= STREAM_HEAD.length) {
      while (k < STREAM_HEAD.length && h[k] === STREAM_HEAD[k]) k++;
    }
    if (k < STREAM_HEAD.length) {
      this.kind = OTHER;
      return;
    }
    if (this.headLen === HEAD) while (k < HEAD && h[k] === KEEPALIVE_HEAD[k]) k++;
    this.kind = k === HEAD ? KEEPALIVE : STREAM;
    if (this.parts.length) this.parts = [];
  }

  payload(chunk, i, n) {
    if (this.control) {
      this.ctl.push({ buf: chunk.subarray(i, i + n), mask: Buffer.from(this.mask),
                      off: this.frameOff });
    } else {
      if (this.kind === UNKNOWN) {
        const m = this.mask, take = Math.min(HEAD - this.headLen, n);
        for (let k = 0; k < take; k++) {
          this.head[this.headLen++] = chunk[i + k] ^ m[(this.frameOff + k) & 3];
        }
        if (this.headLen === HEAD) this.classify();
      }
      if (this.kind === UNKNOWN || this.kind === OTHER) {
        this.parts.push({ buf: chunk.subarray(i, i + n), mask: Buffer.from(this.mask),
                          off: this.frameOff });
      }
      this.msgLen += n;
    }
    this.frameOff += n;
  }

  endFrame() {
    this.inPayload = false;
    this.hdrLen = 0;
    if (this.control) {
      const op = this.hdr[0] & 0x0f;
      const body = new Message(this.ctl, this.ctl.reduce((n, p) => n + p.buf.length, 0), 0).bytes();
      this.ctl = [];
      if (op === 9) this.socket.write(Buffer.concat([Buffer.from([0x8a, body.length]), body]));
      else if (op === 8) this.socket.end(Buffer.from([0x88, 0]));
      return;
    }
    if (!this.fin) return;
    if (this.kind === UNKNOWN) this.classify();
    const kind = this.kind, c = this.counter;
    const len = this.msgLen;
    this.kind = UNKNOWN;
    this.headLen = 0;
    this.msgLen = 0;
    if (kind === STREAM) {
      c.pieces++;
      c.pieceBytes += len;
      c.lastPieceAt = this.now;
      return;
    }
    if (kind === KEEPALIVE) {
      c.keepalives++;
      return;
    }
    const msg = new Message(this.parts, len, this.now);
    this.parts = [];
    if (c) c.onOther(msg);
    else this.onMessage(msg);
  }

  push(chunk) {
    this.now = process.hrtime.bigint();
    let i = 0;
    const n = chunk.length;
    while (i < n) {
      if (!this.inPayload) {
        // Fast path: the whole header in this chunk.
        if (this.hdrLen === 0 && n - i >= 14) {
          const b1 = chunk[i + 1] & 0x7f;
          const size = 2 + (b1 === 126 ? 2 : b1 === 127 ? 8 : 0) + (chunk[i + 1] & 0x80 ? 4 : 0);
          for (let k = 0; k < size; k++) this.hdr[k] = chunk[i + k];
          this.hdrLen = size;
          i += size;
          this.startFrame();
          continue;
        }
        this.hdr[this.hdrLen++] = chunk[i++];
        if (this.hdrLen >= 2 && this.hdrLen === this.headerSize()) this.startFrame();
        continue;
      }
      const take = Math.min(this.left, n - i);
      this.payload(chunk, i, take);
      i += take;
      this.left -= take;
      if (this.left === 0) this.endFrame();
    }
  }
}

// Serves the job channel on an http or https server: onOpen(Conn) for each connection.
function acceptChannels(server, onOpen) {
  server.on('upgrade', (req, socket, head) => {
    const key = req.headers['sec-websocket-key'];
    const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
    socket.setNoDelay(true);
    socket.write('HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n' +
                 `Connection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const conn = new Conn(socket);
    socket.on('data', (c) => {
      conn.push(c);
      // A small read means that messages arrive one by one as they are written, and reading each
      // on its own costs this process more than the writer spends on it: let them gather in the
      // socket for a millisecond and read them together, as a service faster than node would.
      if (c.length < 16384) {
        socket.pause();
        setTimeout(() => socket.resume(), 1);
      }
    });
    socket.on('error', () => {});
    socket.on('close', () => conn.onClose());
    onOpen(conn);
    if (head && head.length) conn.push(head);
  });
}

function newCounter(onOther) {
  return { pieces: 0, pieceBytes: 0, keepalives: 0, lastPieceAt: 0n, onOther };
}

module.exports = { acceptChannels, newCounter };
