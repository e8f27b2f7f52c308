#!/usr/bin/env python3
"""An ACP agent that answers a prompt with $FLOOD_PIECES message chunks of 64 bytes each, written
as fast as the pipe takes them. With --raw it writes the same lines at once without a handshake.
With -p (print mode) it writes $FLOOD_LINES lines of text: the lines of the file $FLOOD_BLOCK
repeated, the last repetition cut after the line that makes the count."""
import json, os, sys

N = int(os.environ.get("FLOOD_PIECES", "200000"))
PIECE = "0123456789abcdef" * 4


def flood():
    line = json.dumps({"jsonrpc": "2.0", "method": "session/update", "params": {
        "sessionId": "s1", "update": {"sessionUpdate": "agent_message_chunk",
                                      "content": {"type": "text", "text": PIECE}}}}) + "\n"
    block = (line * 1000).encode()
    for _ in range(N // 1000):
        sys.stdout.buffer.write(block)
    sys.stdout.buffer.write(line.encode() * (N % 1000))
    sys.stdout.flush()


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


if "--help" in sys.argv:
    print("Usage: flood [--acp]\n  --acp  speak the Agent Client Protocol")
    sys.exit(0)
def print_flood():
    with open(os.environ["FLOOD_BLOCK"], "rb") as f:
        block = f.read()
    lines = int(os.environ["FLOOD_LINES"])
    per_block = block.count(b"\n")
    out = sys.stdout.buffer
    for _ in range(lines // per_block):
        out.write(block)
    rest = lines % per_block
    if rest:
        cut = 0
        for _ in range(rest):
            cut = block.index(b"\n", cut) + 1
        out.write(block[:cut])
    out.flush()


if "-p" in sys.argv:
    print_flood()
    sys.exit(0)
if "--raw" in sys.argv:
    flood()
    sys.exit(0)
for raw in sys.stdin:
    msg = json.loads(raw)
    method, mid = msg.get("method"), msg.get("id")
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"protocolVersion": 1}})
    elif method == "session/new":
        send({"jsonrpc": "2.0", "id": mid, "result": {"sessionId": "s1"}})
    elif method == "session/prompt":
        flood()
        send({"jsonrpc": "2.0", "id": mid, "result": {"stopReason": "end_turn"}})
    elif mid is not None:
        send({"jsonrpc": "2.0", "id": mid, "result": {}})
