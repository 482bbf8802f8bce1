"""A TCP relay on loopback in front of a Redis server that loses one claim's answer, run as
`python claim_cutter.py <server port>`: prints "port <n>", then reads commands on stdin. "arm <job
id> <seconds>" (answered "armed"): the first answer to a script call (EVALSHA or EVAL) that names the job is not passed
on; every relayed connection is cut and, for that many seconds, new ones are closed at once (it then
prints "cut"). The server ran the script; the client sees its connection break, then a server that
cannot be reached."""

import socket
import sys
import threading
import time


class ClaimCutter:
    """The relay (see the module's text)."""

    def __init__(self, target_port):
        self.target = ("127.0.0.1", target_port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sockets = set()  # guarded by lock
        self.marker = None
        self.down_for = 0.0
        self.down_until = 0.0
        self.cut = threading.Event()
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def arm(self, marker, down_for):
        self.marker, self.down_for = marker.encode(), down_for

    def close(self):
        self.closed = True
        self.listener.close()
        self._cut_all()

    def _cut_all(self):
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.sockets.clear()

    def _accept(self):
        while not self.closed:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            if time.monotonic() < self.down_until:
                client.close()
                continue
            server = socket.create_connection(self.target)
            with self.lock:
                self.sockets.update((client, server))
            state = {"script": False}
            threading.Thread(target=self._relay, args=(client, server, state, True), daemon=True).start()
            threading.Thread(target=self._relay, args=(server, client, state, False), daemon=True).start()

    def _relay(self, source, sink, state, from_client):
        try:
            while True:
                chunk = source.recv(65536)
                if not chunk:
                    break
                if from_client:
                    state["script"] = b"EVALSHA" in chunk[:40].upper() or b"EVAL\r\n" in chunk[:40].upper()
                elif self.marker and state["script"] and self.marker in chunk:
                    self.marker = None
                    self.down_until = time.monotonic() + self.down_for
                    self.cut.set()
                    print("cut", flush=True)
                    self._cut_all()
                    return
                sink.sendall(chunk)
        except OSError:
            pass
        finally:
            for s in (source, sink):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


def main():
    relay = ClaimCutter(int(sys.argv[1]))
    print("port", relay.port, flush=True)
    for line in sys.stdin:
        command, marker, seconds = line.split()
        if command == "arm":
            relay.arm(marker, float(seconds))
            print("armed", flush=True)


if __name__ == "__main__":
    main()
