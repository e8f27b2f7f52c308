// The answers that the relay benchmarks send through the peers, and the exact completion message
// each peer must deliver for them. Every peer sends its members in the same order, so the service
// checks a completion by comparing bytes, without parsing it.
//   Print mode: LINES lines of 70 bytes (69 characters and a line feed), a block of 1000 distinct
//   lines repeated; letters, digits, spaces and full stops only, so that a line feed is the one
//   character that JSON escapes. The answer is the text without its last line feed.
//   ACP: N pieces of the same 64 bytes.
'use strict';

const LINE_BYTES = 70;
const BLOCK_LINES = 1000;
const PIECE = '0123456789abcdef'.repeat(4);  // what flood_acp.py sends over ACP

const WORDS = ['the', 'answer', 'is', 'a', 'function', 'that', 'returns', 'value', 'when', 'list',
               'of', 'items', 'and', 'code', 'stream', 'piece'];

function makeBlock() {
  const lines = [];
  for (let i = 0; i < BLOCK_LINES; i++) {
    let s = `line ${String(i).padStart(4, '0')}`;
    for (let w = i; s.length < LINE_BYTES - 1; w = (w * 7 + 3) % WORDS.length) s += ' ' + WORDS[w];
    // No line ends in a space: the answer is trimmed, and it must end where its last line does.
    lines.push(s.slice(0, LINE_BYTES - 2) + '.\n');
  }
  return Buffer.from(lines.join(''));
}
const BLOCK = makeBlock();
const ESCAPED_BLOCK = Buffer.from(BLOCK.toString().replace(/\n/g, '\\n'));

function linesFor(bytes) { return Math.ceil(bytes / LINE_BYTES); }

// The answer's text as JSON escapes it, in chunks.
function* escapedPrintAnswer(lines) {
  let left = lines * (LINE_BYTES + 1) - 2;  // each line feed is two bytes; the last one is trimmed
  while (left > 0) {
    const n = Math.min(left, ESCAPED_BLOCK.length);
    yield ESCAPED_BLOCK.subarray(0, n);
    left -= n;
  }
}

function* acpAnswer(pieces) {
  const chunk = Buffer.from(PIECE.repeat(1000));
  let left = pieces * PIECE.length;
  while (left > 0) {
    const n = Math.min(left, chunk.length);
    yield chunk.subarray(0, n);
    left -= n;
  }
}

// The completion message of a job, in chunks, around the escaped answer.
function* completion(jobId, answerChunks) {
  yield Buffer.from(`{"error":"","job_id":${JSON.stringify(jobId)},"ok":true,"result":"`);
  yield* answerChunks;
  yield Buffer.from('","runtime_id":"rt-claude","type":"complete"}\n');
}

// The bytes of one stream message with this delta.
function streamBytes(jobId, delta) {
  return Buffer.byteLength(JSON.stringify({ delta, job_id: jobId, runtime_id: 'rt-claude',
                                            type: 'stream' }) + '\n');
}

// Whether a Message (ws_peer.js) holds exactly these bytes. Unmasks the message in place.
function sameBytes(msg, expected) {
  const it = expected[Symbol.iterator]();
  let exp = Buffer.alloc(0), eo = 0, ok = true;
  msg.forEachUnmasked((b) => {
    let bo = 0;
    while (ok && bo < b.length) {
      if (eo === exp.length) {
        const next = it.next();
        if (next.done) { ok = false; return; }
        exp = next.value;
        eo = 0;
        continue;
      }
      const n = Math.min(b.length - bo, exp.length - eo);
      if (b.compare(exp, eo, eo + n, bo, bo + n) !== 0) ok = false;
      bo += n;
      eo += n;
    }
  });
  if (!ok || eo !== exp.length) return false;
  for (let next = it.next(); !next.done; next = it.next()) if (next.value.length) return false;
  return true;
}

module.exports = { LINE_BYTES, BLOCK, PIECE, linesFor, escapedPrintAnswer, acpAnswer, completion,
                   streamBytes, sameBytes };
