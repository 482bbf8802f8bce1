"""Throughput of one korvel worker process beside Huey's SQLite consumer and a plain sqlite3 loop.

Each contender gets a fresh SQLite file with N no-op jobs enqueued beforehand, and the clock runs
from the start of the consumer until every job is done:

- korvel: one worker process (`RiDevuz.run_worker`, native pool, `workers` threads);
- Huey: `huey_consumer`-equivalent `Consumer` of a `SqliteHuey`, thread workers, the same count;
- plain loop: Python over the sqlite3 module, claiming, calling and completing each job in its own
  transactions.

Usage (Huey is needed only here):  pip install huey cloudpickle
    python bench/worker_vs_huey.py [jobs=20000] [workers=4]
"""

import os
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
WORKERS = int(sys.argv[2]) if len(sys.argv) > 2 else 4


def korvel_run(directory):
    import cloudpickle
    from korvel import _korvel

    db = os.path.join(directory, "korvel.db")
    queue = _korvel.RiDevuz(db, workers=WORKERS)
    body = cloudpickle.dumps(((), None))
    for start in range(0, N, 1000):
        count = min(1000, N - start)
        queue.enqueue_batch(["noop"] * count, [body] * count)
    script = textwrap.dedent(f"""
        import sqlite3, threading, time
        from korvel import _korvel
        queue = _korvel.RiDevuz({db!r}, workers={WORKERS}, scheduler_batch_size=64)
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
        print(time.perf_counter() - start)
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True)
    return float(out.stdout.split()[-1])


def huey_run(directory):
    from huey import SqliteHuey
    from huey.consumer import Consumer

    huey = SqliteHuey(filename=os.path.join(directory, "huey.db"))
    done = []

    @huey.task()
    def noop():
        done.append(1)

    for _ in range(N):
        noop()
    consumer = Consumer(huey, workers=WORKERS, worker_type="thread", periodic=False, check_worker_health=False,
                        initial_delay=0.001, backoff=1.0, max_delay=0.01)
    start = time.perf_counter()
    consumer.start()
    while len(done) < N:
        time.sleep(0.01)
    elapsed = time.perf_counter() - start
    consumer.stop(graceful=False)
    return elapsed


def plain_run(directory):
    db = os.path.join(directory, "plain.db")
    conn = sqlite3.connect(db, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE jobs (id INTEGER PRIMARY KEY, task TEXT, payload BLOB, status INTEGER)")
    conn.executemany("INSERT INTO jobs (task, payload, status) VALUES ('noop', x'00', 0)", [()] * N)
    tasks = {"noop": lambda: None}
    start = time.perf_counter()
    while True:
        conn.execute("BEGIN IMMEDIATE")
        row = conn.execute("UPDATE jobs SET status = 1 WHERE id = (SELECT id FROM jobs WHERE status = 0 "
                           "ORDER BY id LIMIT 1) RETURNING id, task").fetchone()
        conn.execute("COMMIT")
        if row is None:
            break
        tasks[row[1]]()
        conn.execute("BEGIN IMMEDIATE")
        conn.execute("UPDATE jobs SET status = 2 WHERE id = ?", (row[0],))
        conn.execute("COMMIT")
    return time.perf_counter() - start


def main():
    results = {}
    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        for name, run in (("korvel", korvel_run), ("huey", huey_run), ("plain sqlite3 loop", plain_run)):
            try:
                results[name] = N / run(directory)
            except ImportError as exc:
                print(f"{name}: skipped ({exc})")
    for name, rate in results.items():
        print(f"{name:<20} {rate:>10.0f} jobs/s")
    if "korvel" in results:
        for other in ("huey", "plain sqlite3 loop"):
            if other in results:
                print(f"korvel / {other}: {results['korvel'] / results[other]:.2f}x")


if __name__ == "__main__":
    main()
