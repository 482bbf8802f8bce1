"""Throughput of one korvel worker process beside Huey's SQLite consumer and a plain sqlite3 loop.

Each contender gets a fresh SQLite file with N no-op jobs enqueued beforehand, and the clock runs
from the start of the consumer until every job is done:

- korvel: one worker process (`RiDevuz.run_worker`, native pool, `workers` threads), with default
  claims and with `scheduler_batch_size=64`;
- Huey: `huey_consumer`-equivalent `Consumer` of a `SqliteHuey`, thread workers, the same count, at
  Huey's default durability (synchronous=FULL) and at korvel's (synchronous=NORMAL);
- plain loop: Python over the sqlite3 module at synchronous=NORMAL, claiming, calling and
  completing each job in its own transactions.

A backlog run then enqueues 1,000 and 100,000 jobs and times a fixed window of task bodies (the
first to the 1,000th) of a batch-64 worker, so a deep backlog shows as a slower rate.

Memory: a default worker runs 100,000 jobs and its resident set is read after the 10,000th and the
100,000th task body; it should stay flat.

Statements per job: when the statement counter is built (cmake -DKORVEL_BUILD_BENCH=ON builds
build/bench/libkorvel_sqlite_statement_count.so; or name it in KORVEL_STATEMENT_COUNTER), a default
worker runs the N jobs once more with it preloaded, and every SQL statement it starts is counted
(BEGIN and COMMIT included; shown apart), with the most frequent texts.

Usage (Huey is needed only here; add it to the venv that runs the bench):  pip install huey cloudpickle
    python bench/worker_vs_huey.py [jobs=20000] [workers=4]
"""

import os
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import time

from huey_runner import timed_backlog

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
WORKERS = int(sys.argv[2]) if len(sys.argv) > 2 else 4
WINDOW = 1000


def enqueue(db, count):
    import cloudpickle
    from korvel import _korvel

    queue = _korvel.RiDevuz(db, workers=WORKERS)
    body = cloudpickle.dumps(((), None))
    for start in range(0, count, 1000):
        chunk = min(1000, count - start)
        queue.enqueue_batch(["noop"] * chunk, [body] * chunk)


def run_worker(db, batch, stop_after, from_start=True, env=None):
    """Runs a worker process until `stop_after` task bodies ran: seconds from the start of the
    worker (or from the first body) to the last body."""
    options = f", scheduler_batch_size={batch}" if batch else ""
    script = textwrap.dedent(f"""
        import threading, time
        from korvel import _korvel
        queue = _korvel.RiDevuz({db!r}, workers={WORKERS}{options})
        lock = threading.Lock()
        marks = []
        def noop():
            with lock:
                marks.append(time.perf_counter())
                if len(marks) == {stop_after}:
                    queue.request_shutdown()
        start = time.perf_counter()
        queue.run_worker({{"noop": noop}}, [], async_concurrency=1)
        print(marks[{stop_after} - 1] - (start if {from_start} else marks[0]))
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         cwd=tempfile.gettempdir(), env=env)
    return float(out.stdout.split()[-1])


def resident_growth(directory, jobs=100000, early=10000):
    """Resident set of a default worker process (MiB) after `early` and after `jobs` task bodies."""
    db = os.path.join(directory, "memory.db")
    enqueue(db, jobs)
    script = textwrap.dedent(f"""
        import os, threading
        from korvel import _korvel
        queue = _korvel.RiDevuz({db!r}, workers={WORKERS})
        lock = threading.Lock()
        done = [0]
        seen = {{}}
        page = os.sysconf("SC_PAGE_SIZE")
        def rss():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * page / 2**20
        def noop():
            with lock:
                done[0] += 1
                if done[0] in ({early}, {jobs}):
                    seen[done[0]] = rss()
                if done[0] == {jobs}:
                    queue.request_shutdown()
        queue.run_worker({{"noop": noop}}, [], async_concurrency=1)
        print(seen[{early}], seen[{jobs}])
    """)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         cwd=tempfile.gettempdir())
    first, last = (float(x) for x in out.stdout.split()[-2:])
    return first, last


def korvel_run(directory, batch=None):
    db = os.path.join(directory, f"korvel-{batch}.db")
    enqueue(db, N)
    return run_worker(db, batch, N)


def backlog_rate(directory, pending):
    db = os.path.join(directory, f"backlog-{pending}.db")
    enqueue(db, pending)
    return (WINDOW - 1) / run_worker(db, 64, WINDOW, from_start=False)


def huey_run(directory, synchronous=None):
    from huey import Huey
    from huey.storage import SqliteStorage

    class Storage(SqliteStorage):
        def _create_connection(self):
            conn = super()._create_connection()
            if synchronous is not None:
                conn.execute(f"pragma synchronous={synchronous}")
            return conn

    huey = Huey("huey", storage_class=Storage, filename=os.path.join(directory, f"huey-{synchronous}.db"))
    return timed_backlog(huey, N, WORKERS)


def plain_run(directory):
    db = os.path.join(directory, "plain.db")
    conn = sqlite3.connect(db, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("PRAGMA synchronous=NORMAL")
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


def statement_counter():
    named = os.environ.get("KORVEL_STATEMENT_COUNTER")
    if named:
        return named
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, os.pardir, "build", "bench", "libkorvel_sqlite_statement_count.so")
    return built if os.path.exists(built) else None


def statements_per_job(directory):
    """Statements a default worker starts per job: (all, BEGIN/COMMIT/ROLLBACK only, top texts)."""
    counter = statement_counter()
    if counter is None:
        raise ImportError("statement counter not built (cmake -DKORVEL_BUILD_BENCH=ON)")
    db = os.path.join(directory, "korvel-count.db")
    enqueue(db, N)
    out = os.path.join(directory, "statements.txt")
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(counter), KORVEL_STATEMENT_COUNT_OUT=out)
    run_worker(db, None, N, env=env)
    with open(out) as f:
        total = int(f.readline().split()[0])
        rows = [line.rstrip("\n").split("\t", 1) for line in f]
    framing = sum(int(n) for n, sql in rows if sql in ("BEGIN", "BEGIN IMMEDIATE", "BEGIN EXCLUSIVE", "COMMIT", "ROLLBACK"))
    return total / N, framing / N, [(int(n) / N, sql) for n, sql in rows[:12]]


AIMS = (
    ("korvel default / huey NORMAL", "korvel default", "huey NORMAL", 1.0),
    ("korvel default / plain sqlite3 loop", "korvel default", "plain sqlite3 loop", 0.5),
    ("korvel batch 64 / huey NORMAL", "korvel batch 64", "huey NORMAL", 2.0),
    ("korvel batch 64 / plain sqlite3 loop", "korvel batch 64", "plain sqlite3 loop", 1.0),
    ("korvel default / huey FULL", "korvel default", "huey FULL", None),
    ("batch 64, 100k pending / 1k pending", "backlog 100k", "backlog 1k", 0.8),
)


def main():
    results = {}
    runs = (
        ("korvel default", lambda d: N / korvel_run(d)),
        ("korvel batch 64", lambda d: N / korvel_run(d, 64)),
        ("huey FULL", lambda d: N / huey_run(d)),
        ("huey NORMAL", lambda d: N / huey_run(d, 1)),
        ("plain sqlite3 loop", lambda d: N / plain_run(d)),
        ("backlog 1k", lambda d: backlog_rate(d, 1000)),
        ("backlog 100k", lambda d: backlog_rate(d, 100000)),
    )
    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        for name, run in runs:
            try:
                results[name] = run(directory)
            except ImportError as exc:
                print(f"{name}: skipped ({exc})")
        memory = resident_growth(directory)
        try:
            counted = statements_per_job(directory)
        except ImportError as exc:
            counted = None
            print(f"statements per job: skipped ({exc})")
    for name, rate in results.items():
        print(f"{name:<20} {rate:>10.0f} jobs/s")
    print(f"\nmemory, default worker: {memory[0]:.1f} MiB resident after 10,000 jobs, {memory[1]:.1f} MiB after "
          f"100,000 ({memory[1] - memory[0]:+.1f} MiB)")
    if counted is not None:
        per_job, framing, top = counted
        print(f"\nstatements per job, default claims: {per_job:.2f} ({framing:.2f} of them BEGIN/COMMIT; "
              f"{per_job - framing:.2f} without)   aim <= 5")
        for share, sql in top:
            print(f"  {share:5.2f}  {sql[:110]}")
    print(f"\n{'ratio':<40} {'measured':>9} {'aim':>6}")
    for label, top, bottom, aim in AIMS:
        if top in results and bottom in results:
            target = f">= {aim:g}x" if aim is not None else ""
            print(f"{label:<40} {results[top] / results[bottom]:>8.2f}x {target:>6}")


if __name__ == "__main__":
    main()
