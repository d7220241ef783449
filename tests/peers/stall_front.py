#!/usr/bin/python3
# A TCP front for a lobby that can stop reading what the host sends, with a
# receive buffer of a chosen size (Node cannot set one on a TCP socket).
# Usage: stall_front.py PORT UPSTREAM_PORT RCVBUF  (RCVBUF 0: the system's
# default). Listens on 127.0.0.1:PORT and passes each connection through to
# 127.0.0.1:UPSTREAM_PORT. Prints "ready", then "stalled" and "resumed" as
# the commands "stall" and "resume" on standard input take effect; ends when
# its standard input closes.
import os
import socket
import sys
import threading

port, upstream_port, rcvbuf = (int(a) for a in sys.argv[1:4])
reading = threading.Event()
reading.set()


def log(line):
    sys.stdout.write(line + '\n')
    sys.stdout.flush()


def pipe(src, dst, from_host):
    try:
        while True:
            if from_host:
                reading.wait()
            data = src.recv(65536)
            if not data:
                dst.shutdown(socket.SHUT_WR)
                return
            dst.sendall(data)
    except OSError:
        for s in (src, dst):
            try:
                s.close()
            except OSError:
                pass


def serve(listener):
    while True:
        host, _ = listener.accept()
        up = socket.create_connection(('127.0.0.1', upstream_port))
        threading.Thread(target=pipe, args=(host, up, True), daemon=True).start()
        threading.Thread(target=pipe, args=(up, host, False), daemon=True).start()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
if rcvbuf > 0:
    # Set before listen: accepted sockets inherit it, and the window scale
    # of their handshake is chosen from it.
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
listener.bind(('127.0.0.1', port))
listener.listen(8)
threading.Thread(target=serve, args=(listener,), daemon=True).start()
log('ready')
for line in sys.stdin:
    command = line.strip()
    if command == 'stall':
        reading.clear()
        log('stalled')
    elif command == 'resume':
        reading.set()
        log('resumed')
os._exit(0)
