"""Enqueue throughput on fresh SQLite files, side by side in one run.

Prints jobs/s for korvel's single `enqueue`, korvel's `enqueue_batch` (1,000 jobs per call), Python's
own sqlite3 module doing one INSERT per transaction into the same table with the same PRAGMAs korvel's
pool sets, and, when Huey is installed, Huey's SQLite storage enqueueing the same no-op task.

    python3 bench/enqueue_bench.py [--jobs 20000] [--batch-jobs 200000]
"""

import argparse
import os
import sqlite3
import tempfile
import time
import uuid

import cloudpickle

from korvel import _korvel

PAYLOAD = cloudpickle.dumps(((), {}))
PRAGMAS = (
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
)


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def korvel_single(directory, n):
    queue = _korvel.RiDevuz(os.path.join(directory, "single.db"))
    start = time.perf_counter()
    for _ in range(n):
        queue.enqueue("bench.noop", PAYLOAD)
    return rate(n, time.perf_counter() - start)


def korvel_batch(directory, n, per_call=1000):
    queue = _korvel.RiDevuz(os.path.join(directory, "batch.db"))
    names = ["bench.noop"] * per_call
    payloads = [PAYLOAD] * per_call
    calls = max(1, n // per_call)
    start = time.perf_counter()
    for _ in range(calls):
        queue.enqueue_batch(names, payloads)
    return rate(calls * per_call, time.perf_counter() - start)


def raw_sqlite(directory, n):
    """One INSERT per transaction into korvel's own `jobs` table (same columns, same indexes) of a
    freshly migrated file, so the difference to `korvel enqueue` is the engine's own work."""
    path = os.path.join(directory, "raw.db")
    _korvel.RiDevuz(path)  # creates and migrates the schema
    conn = sqlite3.connect(path, isolation_level=None)
    for pragma in PRAGMAS:
        conn.execute(pragma)
    insert = ("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
              "retry_count, max_retries, timeout_ms, cancel_requested, has_deps) "
              "VALUES (?, 'default', 'bench.noop', ?, 0, 0, ?, ?, 0, 3, 300000, 0, 0)")
    start = time.perf_counter()
    for _ in range(n):
        now = time.time_ns() // 1_000_000
        conn.execute("BEGIN IMMEDIATE")
        conn.execute(insert, (str(uuid.uuid4()), PAYLOAD, now, now))
        conn.execute("COMMIT")
    elapsed = time.perf_counter() - start
    conn.close()
    return rate(n, elapsed)


def huey_single(directory, n):
    try:
        from huey import SqliteHuey
    except ImportError:
        return None
    huey = SqliteHuey("bench", filename=os.path.join(directory, "huey.db"))

    @huey.task()
    def noop():
        return None

    start = time.perf_counter()
    for _ in range(n):
        noop()
    return rate(n, time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=20000, help="jobs for each one-at-a-time run")
    parser.add_argument("--batch-jobs", type=int, default=200000, help="jobs for the enqueue_batch run")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        results = [
            ("korvel enqueue", korvel_single(directory, args.jobs)),
            ("korvel enqueue_batch (1000/call)", korvel_batch(directory, args.batch_jobs)),
            ("sqlite3 one INSERT per transaction, same table", raw_sqlite(directory, args.jobs)),
            ("huey SqliteHuey enqueue", huey_single(directory, args.jobs)),
        ]
    width = max(len(name) for name, _ in results)
    for name, value in results:
        shown = "not installed" if value is None else f"{value:12,.0f} jobs/s"
        print(f"{name:<{width}}  {shown}")
    single, raw, huey = results[0][1], results[2][1], results[3][1]
    print(f"korvel enqueue / sqlite3: {single / raw:.2f}")
    if huey is not None:
        print(f"korvel enqueue / huey:    {single / huey:.2f}")


if __name__ == "__main__":
    main()
