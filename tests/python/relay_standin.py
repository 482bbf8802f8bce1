"""A scheduler stand-in that speaks the relay protocol to one attached executor, for the tests.

It listens on 127.0.0.1 or a Unix socket, accepts one connection, records the executor's frames
and answers the hello as told: "ack" (a hello_ack with `capabilities`), "close" (hang up),
"proto2" (a hello_ack of protocol 2) or "job" (a job frame first)."""

import json
import os
import queue
import socket
import ssl
import threading

_LENGTH = {"success": "result_len", "task_log": "extra_len", "step_commit": "payload_len"}
# A text too long for the header follows the kind's own trailing bytes.
_LONG_TEXT = {"failure": "error", "task_log": "message"}


def frame(header: dict, trailing: bytes = b"") -> bytes:
    return json.dumps(header, separators=(",", ":")).encode() + b"\n" + trailing


class StandIn:
    def __init__(self, reply="ack", capabilities=("lease",), unix_path=None, tls=None):
        """`tls`: (certificate file, key file) to serve TLS with, and optionally the CA file whose
        client certificates it requires."""
        self.reply, self.capabilities, self.tls = reply, list(capabilities), tls
        if unix_path:
            self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.server.bind(unix_path)
            self.address = "unix:" + unix_path
        else:
            self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.server.bind(("127.0.0.1", 0))
            self.address = f":{self.server.getsockname()[1]}"
        self.server.listen(1)
        self.hello_line = None
        self.client_subject = None
        self.frames: "queue.Queue" = queue.Queue()
        self.conn = None
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def port(self):
        return self.server.getsockname()[1]

    def _serve(self):
        conn, _ = self.server.accept()
        if self.tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls[:2])
            if len(self.tls) > 2:
                context.verify_mode = ssl.CERT_REQUIRED
                context.load_verify_locations(self.tls[2])
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()
                self.connected.set()
                return
            peer = conn.getpeercert()
            self.client_subject = dict(pair[0] for pair in peer["subject"]) if peer else None
        self.conn = conn
        reader = conn.makefile("rb")
        self.hello_line = reader.readline()
        self.connected.set()
        if self.reply == "close":
            conn.close()
            return
        if self.reply == "job":
            conn.sendall(frame({"type": "job", "id": "j", "task_name": "t", "payload_len": 0, "retry_count": 0,
                                "max_retries": 0, "queue": "q", "timeout_ms": 0}))
        else:
            conn.sendall(frame({"type": "hello_ack", "scheduler_id": "sched-1",
                                "protocol_version": 2 if self.reply == "proto2" else 1,
                                "capabilities": self.capabilities}))
        while True:
            try:
                line = reader.readline()
            except OSError:  # the executor reset the connection
                line = b""
            if not line:
                self.frames.put(None)
                return
            header = json.loads(line)
            n = header.get(_LENGTH.get(header["type"], ""), None) or 0
            trailing = reader.read(n) if n else b""
            field = _LONG_TEXT.get(header["type"])
            if field and f"{field}_len" in header:
                header[field] = reader.read(header[f"{field}_len"]).decode()
            self.frames.put((line.rstrip(b"\n").decode(), header, trailing))

    def send(self, header: dict, trailing: bytes = b"") -> None:
        self.connected.wait(10)
        self.conn.sendall(frame(header, trailing))

    def next(self, kind=None, timeout=20.0):
        """The next frame (raw header line, header, trailing), skipping heartbeats unless asked for."""
        while True:
            item = self.frames.get(timeout=timeout)
            if item is None:
                return None
            if kind is None and item[1]["type"] == "heartbeat":
                continue
            if kind is not None and item[1]["type"] != kind:
                continue
            return item

    def close(self):
        if self.conn is not None:
            try:
                self.conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.conn.close()
        self.server.close()


def job_frame(job_id, task_name, payload: bytes, lease=None, retry_count=0, max_retries=3):
    header = {"type": "job", "id": job_id, "task_name": task_name, "payload_len": len(payload),
              "retry_count": retry_count, "max_retries": max_retries, "queue": "default", "timeout_ms": 0,
              "namespace": None, "disabled_middleware": [], "metadata": None}
    if lease is not None:
        header["lease"] = lease
    return header
