#!/usr/bin/python3
"""A court server that never finishes its answer: on loopback, each connection gets the
five-byte header of a TLS handshake record of 16 KiB and then one byte of it every
INTERVAL seconds, until the client goes.

    dripping_server.py INTERVAL

Prints its port on the first line, then "connected" for each connection it accepts.
"""

import socket
import sys
import threading
import time


def drip(connection, interval):
    try:
        connection.sendall(b"\x16\x03\x03\x40\x00")
        while True:
            time.sleep(interval)
            connection.sendall(b"\x02")
    except OSError:
        pass
    finally:
        connection.close()


def main():
    interval = float(sys.argv[1])
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        print("connected", flush=True)
        threading.Thread(target=drip, args=(connection, interval), daemon=True).start()


if __name__ == "__main__":
    main()
