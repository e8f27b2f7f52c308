#!/usr/bin/env python3
"""A scripted JSON-RPC peer for the framing tests.

argv[1] is a JSON list of steps, run in order:
  ["read"]               read one line from stdin and append it, as received, to $PEER_RECORD
  ["reply", result]      answer the last request read: {"jsonrpc":"2.0","id":<its id>,"result":...}
  ["write", text]        write text and a line feed to stdout, as given (may be malformed)
  ["writeraw", text]     write text to stdout without a line feed
  ["big", n]             write a line of n bytes of "x" (and its line feed)
  ["stderr", text]       write text to stderr
  ["stderrbig", n]       write n bytes of "e" to stderr
  ["sleep", seconds]
  ["drain"]              read and record lines until stdin ends
  ["close"]              close stdout and stderr
  ["spawn", mode]        start a grandchild that holds stdout open and sleeps: "group" stays in our
                         process group, "escape" starts a session of its own; its pid goes to
                         $PEER_CHILD_PID
  ["exit", code]
  ["hang"]               sleep for good
When the steps run out the peer exits with status 0. Its own pid goes to $PEER_PID when set.
"""
import json
import os
import subprocess
import sys
import time

record = os.environ.get("PEER_RECORD")
if os.environ.get("PEER_PID"):
    with open(os.environ["PEER_PID"], "w") as f:
        f.write(str(os.getpid()))

stdin = sys.stdin.buffer
out = sys.stdout.buffer
last = None


def rec(line):
    if record:
        with open(record, "ab") as f:
            f.write(line)


def send(b):
    out.write(b)
    out.flush()


for step in json.loads(sys.argv[1]):
    op = step[0]
    if op == "read":
        line = stdin.readline()
        if not line:
            sys.exit(0)
        rec(line)
        try:
            last = json.loads(line)
        except ValueError:
            last = None
    elif op == "reply":
        send(json.dumps({"jsonrpc": "2.0", "id": last["id"], "result": step[1]}).encode() + b"\n")
    elif op == "write":
        send(step[1].encode() + b"\n")
    elif op == "writeraw":
        send(step[1].encode())
    elif op == "big":
        send(b"x" * step[1] + b"\n")
    elif op == "stderr":
        sys.stderr.write(step[1])
        sys.stderr.flush()
    elif op == "stderrbig":
        sys.stderr.write("e" * step[1])
        sys.stderr.flush()
    elif op == "sleep":
        time.sleep(step[1])
    elif op == "drain":
        for line in stdin:
            rec(line)
    elif op == "close":
        sys.stdout.flush()
        os.close(1)
        os.close(2)
    elif op == "spawn":
        child = subprocess.Popen(["sleep", "1000"], start_new_session=(step[1] == "escape"))
        with open(os.environ["PEER_CHILD_PID"], "w") as f:
            f.write(str(child.pid))
    elif op == "exit":
        sys.stdout.flush()
        os._exit(step[1])
    elif op == "hang":
        while True:
            time.sleep(1000)
