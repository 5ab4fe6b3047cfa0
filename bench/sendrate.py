"""The simulated phone's own send rate: every stored file of a backup folder read whole and
sent in 32 KiB blocks (one write each, as the simulator frames an upload) over a local
socket to a plain reader that only counts the bytes. Prints "<bytes> <seconds>"."""

import os
import socket
import sqlite3
import struct
import sys
import threading
import time

BLOCK = 32768


def stored_files(folder):
    db = sqlite3.connect("file:" + os.path.join(folder, "Manifest.db") + "?mode=ro", uri=True)
    rows = db.execute("SELECT fileID FROM Files WHERE flags = 1 ORDER BY domain, relativePath").fetchall()
    db.close()
    out = []
    for (fid,) in rows:
        for p in (os.path.join(folder, fid[:2], fid), os.path.join(folder, fid)):
            if os.path.isfile(p):
                out.append((fid, p))
                break
    return out


def main():
    folder = sys.argv[1]
    files = stored_files(folder)
    a, b = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    counted = [0]

    def reader():
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while True:
            n = b.recv_into(view)
            if n == 0:
                break
            counted[0] += n

    t = threading.Thread(target=reader)
    t.start()
    start = time.monotonic()
    payload = 0
    for fid, path in files:
        for name in ("/private/var/mobile/" + fid, fid[:2] + "/" + fid):
            n = name.encode("utf-8")
            a.sendall(struct.pack(">I", len(n)) + n)
        with open(path, "rb") as f:
            data = f.read()
        sent = 0
        while sent < len(data):
            chunk = data[sent:sent + BLOCK]
            a.sendall(struct.pack(">I", len(chunk) + 1) + b"\x0c" + chunk)
            sent += len(chunk)
        a.sendall(struct.pack(">I", 1) + b"\x00")
        payload += len(data)
    a.shutdown(socket.SHUT_WR)
    t.join()
    print(payload, time.monotonic() - start)


if __name__ == "__main__":
    main()
