"""A fake network printer for tests: accepts TCP connections on 127.0.0.1 and stores what each
connection sends as OUTDIR/job-N.bin (N = 1, 2, ... in the order of connection). A job file
appears whole: it is written under a .part name and renamed when the sender has closed.

Usage: printer_sink.py PORTFILE OUTDIR
It binds a free port and writes its number to PORTFILE (also atomically) once it listens."""

import os
import socket
import sys
import threading


def main():
    port_file, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(port_file + ".part", "w") as f:
        f.write("%d\n" % srv.getsockname()[1])
    os.rename(port_file + ".part", port_file)

    def receive(conn, n):
        chunks = []
        with conn:
            while True:
                b = conn.recv(65536)
                if not b:
                    break
                chunks.append(b)
        path = os.path.join(out_dir, "job-%d.bin" % n)
        with open(path + ".part", "wb") as f:
            f.write(b"".join(chunks))
        os.rename(path + ".part", path)

    n = 0
    while True:
        conn, _ = srv.accept()
        n += 1
        threading.Thread(target=receive, args=(conn, n), daemon=True).start()


if __name__ == "__main__":
    main()
