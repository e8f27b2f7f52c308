#!/usr/bin/env python3
"""A fake Agent Client Protocol agent for the client's tests.

argv[1] names the scenario (default "ok"). Every line received is appended, as received, to
$FAKE_RECORD; the agent's pid goes to $FAKE_PID. The "session/new" result is $FAKE_NEW_RESULT
(default {"sessionId":"sess-1"}); a permission request carries $FAKE_PERMISSION_PARAMS.

Scenarios:
  ok              chunks around the prompt (one before "session/new" is answered), then its reply
  echo            one chunk holding the prompt's text
  silent          never answers anything; exits when its input ends
  silent-linger   never answers, and keeps its output open after its input ends
  exit-on-init    exits as soon as "initialize" arrives
  init-error      answers "initialize" with an error
  model-error     answers "session/set_config_option" with an error
  permission      asks for permission during the prompt; the answer's line becomes the chunk
  fs              asks to read a file during the prompt; the answer's line becomes the chunk
  exit-mid-prompt exits while the prompt waits for its reply
  hang            sends one chunk during the prompt and never replies
  grandchild      starts a grandchild in its group, names it in a chunk ("child:<pid>"), hangs
  exit-left-tool  during the prompt starts a tool in a session of its own that keeps the output
                  open, names it in a chunk ("child:<pid>"), and exits with status 1
  shapes          during the prompt, updates of every shape (SHAPES below), then its reply
"""
import json
import os
import subprocess
import sys
import time

scenario = sys.argv[1] if len(sys.argv) > 1 else "ok"
record = os.environ.get("FAKE_RECORD")
if os.environ.get("FAKE_PID"):
    with open(os.environ["FAKE_PID"], "w") as f:
        f.write(str(os.getpid()))

stdin = sys.stdin.buffer
out = sys.stdout.buffer


def rec(line):
    if record:
        with open(record, "ab") as f:
            f.write(line)


def send(obj):
    out.write(json.dumps(obj).encode() + b"\n")
    out.flush()


def reply(msg, result):
    send({"jsonrpc": "2.0", "id": msg["id"], "result": result})


def error(msg, code, message):
    send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": code, "message": message}})


def update(kind, content):
    send({"jsonrpc": "2.0", "method": "session/update",
          "params": {"sessionId": "sess-1", "update": {"sessionUpdate": kind, "content": content}}})


def chunk(text):
    update("agent_message_chunk", {"type": "text", "text": text})


# Updates as written on the wire, some with members of the wrong type, in other letter cases or
# twice; the chunks that count carry a, b, c, e, f and "h\u00e9\n".
SHAPES = [
    '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}',
    '{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":5}}',
    '{"sessionUpdate":"agent_message_chunk","content":{"type":7,"text":"x"}}',
    '{"sessionUpdate":"agent_message_chunk","content":{"type":null,"text":"b"}}',
    '{"sessionUpdate":null,"content":{"type":"text","text":"x"}}',
    '{"sessionUpdate":["agent_message_chunk"],"content":{"type":"text","text":"x"}}',
    '{"sessionUpdate":"agent_message_chunk","content":null}',
    '{"sessionUpdate":"agent_message_chunk","content":"x"}',
    '{"sessionUpdate":"agent_message_chunk","content":{"Text":"c","type":"text"}}',
    '{"sessionUpdate":"agent_message_chunk","content":{"text":"d","TEXT":"e"}}',
    '{"SessionUpdate":"agent_message_chunk","content":{"text":"f"}}',
    '{"sessionUpdate":"agent_message_chunk","content":{"text":null}}',
    '{"sessionUpdate":"agent_message_chunk","content":{"text":"h\\u00e9\\n"}}',
]


def hang():
    while True:
        time.sleep(1000)


def ask(method, params):
    """Sends a request of the agent and returns the client's answer line."""
    send({"jsonrpc": "2.0", "id": "ask-1", "method": method, "params": params})
    line = stdin.readline()
    rec(line)
    return line.decode().rstrip("\n")


for line in stdin:
    rec(line)
    msg = json.loads(line)
    method = msg.get("method")
    if scenario.startswith("silent"):
        continue
    if method == "initialize":
        if scenario == "exit-on-init":
            sys.stderr.write("fake agent: giving up\n")
            os._exit(2)
        if scenario == "init-error":
            error(msg, -32000, "boom")
            continue
        reply(msg, {"protocolVersion": 1, "agentCapabilities": {}})
    elif method == "session/new":
        if scenario == "ok":
            chunk("early ")
        reply(msg, json.loads(os.environ.get("FAKE_NEW_RESULT", '{"sessionId":"sess-1"}')))
    elif method == "session/set_config_option":
        if scenario == "model-error":
            error(msg, -32602, "unknown model")
        else:
            reply(msg, {})
    elif method == "session/prompt":
        if scenario == "ok":
            chunk("Hel")
            chunk("")
            update("agent_thought_chunk", {"type": "text", "text": "thinking"})
            update("agent_message_chunk", {"type": "image", "text": "lo"})
            send({"jsonrpc": "2.0", "method": "other/note", "params": {}})
            reply(msg, {"stopReason": "end_turn"})
        elif scenario == "shapes":
            for u in SHAPES:
                out.write(b'{"jsonrpc":"2.0","method":"session/update","params":{"update":' +
                          u.encode() + b'}}\n')
            out.write(b'{"jsonrpc":"2.0","method":"session/update","params":{"update":[]}}\n')
            out.write(b'{"jsonrpc":"2.0","method":"session/update","params":{"update":{\n')
            reply(msg, {"stopReason": "end_turn"})
        elif scenario == "echo":
            chunk(msg["params"]["prompt"][0]["text"])
            reply(msg, {"stopReason": "end_turn"})
        elif scenario == "permission":
            params = json.loads(os.environ.get("FAKE_PERMISSION_PARAMS", "{}"))
            chunk(ask("session/request_permission", params))
            reply(msg, {"stopReason": "end_turn"})
        elif scenario == "fs":
            chunk(ask("fs/read_text_file", {"path": "/etc/hostname"}))
            reply(msg, {"stopReason": "end_turn"})
        elif scenario == "exit-mid-prompt":
            os._exit(1)
        elif scenario == "hang":
            chunk("working")
            hang()
        elif scenario == "exit-left-tool":
            child = subprocess.Popen(["sleep", "1000"], start_new_session=True)
            chunk("child:%d" % child.pid)
            os._exit(1)
        elif scenario == "grandchild":
            child = subprocess.Popen(["sleep", "1000"])
            chunk("child:%d" % child.pid)
            hang()
        else:
            reply(msg, {"stopReason": "end_turn"})

if scenario == "silent-linger":
    hang()
