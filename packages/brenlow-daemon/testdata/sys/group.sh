#!/bin/sh
# Starts a grandchild in the background that shares our standard output, prints its pid, and
# waits. A kill of our process group alone ends both.
sleep 300 &
echo "$!"
wait
