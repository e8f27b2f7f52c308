#!/usr/bin/python3
# Writes "fd target" for each descriptor this process holds to the file named by argv[1].
import os
import sys

entries = []
for name in os.listdir("/proc/self/fd"):
    try:
        entries.append((int(name), os.readlink("/proc/self/fd/" + name)))
    except FileNotFoundError:
        pass  # the descriptor listdir used, closed again by now
with open(sys.argv[1], "w") as out:
    for fd, target in sorted(entries):
        out.write(f"{fd} {target}\n")
