"""Throughput of one korvel worker with no event sink, with a Redis-stream sink and with an HTTP
sink in batch mode (max_batch 100) to a loopback receiver, side by side in one run.

The harness is bench/worker_vs_huey.py's: a fresh SQLite file with N no-op jobs enqueued
beforehand, one worker process, the clock running from the start of `run_worker` until it returns
(so the sinks' drain at shutdown is included). Every job publishes "job.started" and
"job.completed"; the line of each contender shows jobs/s and the events its sink delivered.

Usage (from outside the checkout, with korvel installed):
    python /path/to/bench/event_sinks_bench.py [jobs=20000] [workers=4]
The Redis-stream contender needs a redis-server: KORVEL_TEST_REDIS_URL (scripts/redis_server.sh
writes one), or it is skipped.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
WORKERS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
DELIVERY = {"buffer": 1000000, "max_batch": 100}


def run(directory, sinks, env=None):
    """Seconds of the worker run and its sink statistics."""
    import cloudpickle
    from korvel import _korvel

    db = os.path.join(directory, f"{uuid.uuid4().hex}.db")
    config = json.dumps({"sinks": sinks}) if sinks else None
    queue = _korvel.RiDevuz(db, workers=WORKERS)
    body = cloudpickle.dumps(((), None))
    for start in range(0, N, 1000):
        count = min(1000, N - start)
        queue.enqueue_batch(["noop"] * count, [body] * count)
    script = textwrap.dedent(f"""
        import json, sqlite3, threading, time
        from korvel import _korvel
        queue = _korvel.RiDevuz({db!r}, workers={WORKERS}, scheduler_batch_size=64,
                                event_sinks={config!r}, event_sinks_drain=60)
        def noop():
            return None
        def stop_when_done():
            with sqlite3.connect({db!r}) as conn:
                while conn.execute("SELECT count(*) FROM jobs WHERE status IN (0, 1)").fetchone()[0]:
                    time.sleep(0.05)
            queue.request_shutdown()
        threading.Thread(target=stop_when_done, daemon=True).start()
        start = time.perf_counter()
        queue.run_worker({{"noop": noop}}, [], async_concurrency=1)
        print(json.dumps([time.perf_counter() - start, queue.event_sink_stats()]))
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         env={**os.environ, **(env or {})})
    seconds, stats = json.loads(out.stdout.splitlines()[-1])
    return seconds, stats


class Receiver:
    def __init__(self):
        self.events = 0
        self.lock = threading.Lock()
        receiver = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers["content-length"]))
                with receiver.lock:
                    receiver.events += len(json.loads(body))
                self.send_response(200)
                self.send_header("content-length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/events"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


def line(name, seconds, stats, baseline):
    delivered = stats[0]["delivered"] if stats else 0
    dropped = sum(stats[0][k] for k in ("dropped_buffer_full", "dropped_rejected", "dropped_failed",
                                        "dropped_shutdown")) if stats else 0
    rate = N / seconds
    share = f"{100 * rate / baseline:5.1f}% of no sink" if baseline else ""
    print(f"{name:<14} {rate:10.0f} jobs/s  events delivered {delivered:>7} dropped {dropped:>5}  {share}")
    return rate


def main():
    with tempfile.TemporaryDirectory() as directory:
        print(f"{N} no-op jobs, {WORKERS} worker threads")
        seconds, stats = run(directory, None)
        baseline = line("no sink", seconds, stats, None)

        redis_url = os.environ.get("KORVEL_TEST_REDIS_URL")
        if redis_url:
            stream = f"korvel-bench:{uuid.uuid4().hex}"
            sink = {"kind": "redis_streams", "name": "r", "url_env": "KORVEL_BENCH_REDIS_URL", "stream": stream,
                    "max_len": 2 * N, "delivery": DELIVERY}
            seconds, stats = run(directory, [sink], {"KORVEL_BENCH_REDIS_URL": redis_url})
            line("redis_streams", seconds, stats, baseline)
            import socket  # drop the bench stream with a bare DEL: no client package needed
            host, port = redis_url.split("//")[1].split("/")[0].split(":")
            db = redis_url.rsplit("/", 1)[1] if redis_url.count("/") > 2 else "0"
            with socket.create_connection((host, int(port))) as s:
                s.sendall(f"*2\r\n$6\r\nSELECT\r\n${len(db)}\r\n{db}\r\n*2\r\n$3\r\nDEL\r\n${len(stream)}\r\n{stream}\r\n"
                          .encode())
                s.recv(100)
        else:
            print("redis_streams  skipped: KORVEL_TEST_REDIS_URL is unset")

        receiver = Receiver()
        sink = {"kind": "http", "name": "h", "url": receiver.url, "allow": ["127.0.0.1"], "allow_loopback": True,
                "delivery": DELIVERY}
        seconds, stats = run(directory, [sink])
        line("http batch", seconds, stats, baseline)
        print(f"the receiver counted {receiver.events} events")


if __name__ == "__main__":
    main()
