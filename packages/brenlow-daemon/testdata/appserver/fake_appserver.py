#!/usr/bin/env python3
"""A fake Codex app-server for the client's tests.

argv[1] names the scenario (default "complete"). Every line received is appended, as received,
to $FAKE_RECORD; the server's pid goes to $FAKE_PID. Replies that tests vary come from the
environment: $FAKE_THREAD_RESULT (reply to "thread/start"), $FAKE_TURN_RESULT (reply to
"turn/start"), $FAKE_COMPLETED (params of "turn/completed", "-" for none), $FAKE_MODELS (reply to
"model/list").

Scenarios:
  complete        deltas, the reply, "turn/completed", and a second one that must change nothing
  complete-first  "turn/completed" comes before the reply to "turn/start"
  approvals       asks every approval question (and an unknown one) before completing
  exit-on-init    writes an error line and exits when "initialize" arrives
  quiet-exit      exits when "initialize" arrives, without a word
  exit-mid-turn   one delta, an error line, then exits during the turn
  exit-left-tool  as exit-mid-turn, but first starts a tool in a session of its own that keeps
                  the output open; its pid goes to $FAKE_CHILD_PID
  hang            one delta, then never completes (answers "turn/interrupt" with {})
  pings           writes an empty line every $FAKE_PING seconds, completes after $FAKE_PINGS_FOR
  long-line       writes a line over 10 MiB during the turn, then keeps running
  stderr-flood    writes $FAKE_STDERR_BYTES bytes of error output, then completes
  models-error    answers "model/list" with an error
"""
import json
import os
import subprocess
import sys
import threading
import time

scenario = sys.argv[1] if len(sys.argv) > 1 else "complete"
record = os.environ.get("FAKE_RECORD")
if os.environ.get("FAKE_PID"):
    with open(os.environ["FAKE_PID"], "w") as f:
        f.write(str(os.getpid()))

out = sys.stdout.buffer
lock = threading.Lock()


def rec(line):
    if record:
        with open(record, "ab") as f:
            f.write(line)


def raw(text):
    with lock:
        out.write(text.encode() + b"\n")
        out.flush()


def send(obj):
    raw(json.dumps(obj))


def reply(msg, result):
    send({"id": msg["id"], "result": result})


def note(method, params):
    send({"method": method, "params": params})


def delta(text):
    note("item/agentMessage/delta", {"delta": text})


def completed():
    params = os.environ.get("FAKE_COMPLETED", '{"turn":{"status":"completed","items":[]}}')
    if params == "-":
        send({"method": "turn/completed"})
    else:
        raw('{"method":"turn/completed","params":' + params + "}")


def env_json(name, default):
    return json.loads(os.environ.get(name, default))


def pinger():
    end = time.time() + float(os.environ.get("FAKE_PINGS_FOR", "1"))
    while time.time() < end:
        time.sleep(float(os.environ.get("FAKE_PING", "0.1")))
        raw("")
    completed()


stdin = sys.stdin.buffer
for line in stdin:
    rec(line)
    msg = json.loads(line)
    method = msg.get("method")
    if method == "initialize":
        if scenario == "exit-on-init":
            sys.stderr.write("starting\nfatal: bad config\n  \n")
            sys.stderr.flush()
            os._exit(1)
        if scenario == "quiet-exit":
            os._exit(1)
        reply(msg, {"userAgent": "fake"})
    elif method == "thread/start":
        reply(msg, env_json("FAKE_THREAD_RESULT", '{"thread":{"id":"th-1"}}'))
    elif method == "turn/start":
        turn = env_json("FAKE_TURN_RESULT", '{"turn":{"id":"tu-1"}}')
        if scenario == "complete":
            delta("Hel")
            delta("")
            note("item/agentMessage/delta", {"delta": 5})
            reply(msg, turn)
            delta("lo")
            completed()
            send({"method": "turn/completed", "params": {"turn": {"status": "failed"}}})
        elif scenario == "complete-first":
            delta("early")
            completed()
            reply(msg, turn)
        elif scenario == "approvals":
            reply(msg, turn)
            asks = [
                (1, "execCommandApproval"),
                (2, "applyPatchApproval"),
                (3, "item/commandExecution/requestApproval"),
                (4, "item/fileChange/requestApproval"),
                (5, "item/permissions/requestApproval"),
                ("u-1", "item/tool/requestUserInput"),
                (7, "item/unknown/thing"),
            ]
            for ask_id, ask in asks:
                send({"id": ask_id, "method": ask, "params": {"x": 1}})
                rec(stdin.readline())
            completed()
        elif scenario == "exit-left-tool":
            reply(msg, turn)
            child = subprocess.Popen(["sleep", "1000"], start_new_session=True)
            with open(os.environ["FAKE_CHILD_PID"], "w") as f:
                f.write(str(child.pid))
            delta("partial")
            sys.stderr.write("panic: oops\n")
            sys.stderr.flush()
            os._exit(3)
        elif scenario == "exit-mid-turn":
            reply(msg, turn)
            delta("partial")
            sys.stderr.write("panic: oops\n")
            sys.stderr.flush()
            os._exit(3)
        elif scenario == "hang":
            reply(msg, turn)
            delta("so far")
        elif scenario == "pings":
            reply(msg, turn)
            threading.Thread(target=pinger, daemon=True).start()
        elif scenario == "long-line":
            reply(msg, turn)
            sys.stderr.write("too much\n")
            sys.stderr.flush()
            raw("x" * (10 * 1024 * 1024 + 1))
            while True:
                time.sleep(1000)
        elif scenario == "stderr-flood":
            sys.stderr.write("e" * int(os.environ.get("FAKE_STDERR_BYTES", "5000")))
            sys.stderr.flush()
            reply(msg, turn)
            completed()
        else:
            reply(msg, turn)
    elif method == "turn/interrupt":
        reply(msg, {})
    elif method == "model/list":
        if scenario == "models-error":
            send({"id": msg["id"], "error": {"code": -32000, "message": "no models"}})
        else:
            reply(msg, env_json("FAKE_MODELS", '{"data":[]}'))
