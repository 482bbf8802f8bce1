"""A loopback HTTP receiver for event sink tests, and helpers to build queues with sinks."""

import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from korvel import _korvel


class Receiver:
    """Records every POST (headers, body) and answers with the statuses given, then 200."""

    def __init__(self, statuses=(), hold=None, tls=None):
        self.requests = []
        self.statuses = list(statuses)
        self.hold = hold  # an Event the handler waits on before answering, or None
        # tls: an ssl.SSLContext to serve HTTPS with, or None
        self.lock = threading.Lock()
        self.arrived = threading.Condition(self.lock)
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["content-length"]))
                with receiver.lock:
                    receiver.requests.append((dict(self.headers.items()), body))
                    status = receiver.statuses.pop(0) if receiver.statuses else 200
                    receiver.arrived.notify_all()
                if receiver.hold is not None:
                    receiver.hold.wait(30)
                self.send_response(status)
                if status == 301:
                    self.send_header("location", "http://127.0.0.1:1/elsewhere")
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls is not None:
            self.server.socket = tls.wrap_socket(self.server.socket, server_side=True)
        scheme = "https" if tls is not None else "http"
        self.url = f"{scheme}://127.0.0.1:{self.server.server_address[1]}/events"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        if self.hold is not None:
            self.hold.set()
        self.server.shutdown()
        self.server.server_close()

    def events(self):
        """Every envelope received, in arrival order (batch bodies flattened)."""
        out = []
        with self.lock:
            for _, body in self.requests:
                doc = json.loads(body)
                out.extend(doc if isinstance(doc, list) else [doc])
        return out


def http_sink(url, name="h", **extra):
    sink = {"kind": "http", "name": name, "url": url, "allow": ["127.0.0.1"], "allow_loopback": True}
    sink.update(extra)
    return sink


def queue_with(db, *sinks, **options):
    return _korvel.RiDevuz(db, event_sinks=json.dumps({"sinks": list(sinks)}), **options)


STAT_KEYS = ["name", "kind", "delivered", "dropped_buffer_full", "dropped_rejected", "dropped_failed",
             "dropped_shutdown", "queued"]


def settled_total(stats):
    return sum(stats[k] for k in STAT_KEYS[2:7])
