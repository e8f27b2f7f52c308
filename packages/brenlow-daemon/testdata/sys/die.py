#!/usr/bin/python3
# "die.py exit N" exits with status N; "die.py signal N" dies of signal N, with its default action
# restored first (a signal ignored by whoever started the tests would otherwise not kill).
import os
import signal
import sys

how, n = sys.argv[1], int(sys.argv[2])
if how == "exit":
    sys.exit(n)
if n not in (signal.SIGKILL, signal.SIGSTOP):
    signal.signal(n, signal.SIG_DFL)
os.kill(os.getpid(), n)
signal.pause()
