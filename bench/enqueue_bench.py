"""Enqueue throughput and memory on fresh SQLite files, side by side in one run.

Compares korvel with Python's own sqlite3 module writing the same rows into korvel's own freshly
migrated `jobs` table (same columns, same indexes, the same four PRAGMAs korvel's pool sets):
  - korvel `enqueue`, one job per call, against one INSERT per transaction ("BEGIN IMMEDIATE",
    INSERT, "COMMIT");
  - korvel `enqueue_batch` of 1,000 jobs per call against `executemany` of 1,000 rows in one
    transaction;
  - the resident memory of a process making 100,000 single enqueues (after a warm-up and at the end);
  - when Huey is installed, Huey's SQLite storage enqueueing a no-op task.
The sqlite3 side gets time-ordered version 7 ids made before the clock starts, so it pays only for
SQLite and the module. Each pair runs `--rounds` times, alternating, each run on a fresh file; the
median of each side is reported, and the ratios korvel / sqlite3 from those medians.

With `--against DIR` it instead compares two builds of korvel: the installed one and the `korvel`
package with its engine in DIR (say /work/baseline, or another checkout's src/ with its built
_korvel module linked into src/korvel/), each round running both builds' single and batch enqueues
in child processes, in alternating order. With `--pg URL` as well, those enqueues go to a fresh
PostgreSQL schema per run (dropped after it, psql must be on PATH) instead of SQLite files.

    python3 bench/enqueue_bench.py [--jobs 20000] [--batch-jobs 200000] [--rounds 3] [--rss-jobs 100000]
                                   [--dir DIRECTORY]   (where the files go; default the system temp dir)
                                   [--against DIR [--pg URL]]
"""

import argparse
import json
import os
import secrets
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

import cloudpickle

from korvel import _korvel

PAYLOAD = cloudpickle.dumps(((), {}))
BATCH = 1000
PRAGMAS = (
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
)
INSERT = ("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
          "retry_count, max_retries, timeout_ms, cancel_requested, has_deps) "
          "VALUES (?, 'default', 'bench.noop', ?, 0, 0, ?, ?, 0, 3, 300000, 0, 0)")


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def uuid7_texts(n):
    """n increasing version 7 UUID texts, as korvel makes them (time, then a counter, then random)."""
    ms = time.time_ns() // 1_000_000
    counter = secrets.randbits(41)
    out = []
    for _ in range(n):
        counter += 1
        tail = secrets.randbits(32)
        value = (ms << 80) | (0x7 << 76) | ((counter >> 30) & 0xFFF) << 64 | 0x2 << 62 \
            | (counter & 0x3FFFFFFF) << 32 | tail
        h = f"{value:032x}"
        out.append(f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}")
    return out


class Fresh:
    """Names fresh database files in one directory (or, with a PostgreSQL URL, fresh schemas)."""

    def __init__(self, directory, pg_url=None):
        self.directory = directory
        self.count = 0
        self.pg_url = pg_url
        self.schemas = []

    def open(self, name):
        """A queue on a fresh store."""
        if not self.pg_url:
            return _korvel.RiDevuz(self.path(name))
        self.count += 1
        schema = f"enqueue_bench_{os.getpid()}_{self.count}"
        self.schemas.append(schema)
        return _korvel.RiDevuz(backend="postgres", db_url=self.pg_url, schema=schema)

    def drop_schemas(self):
        for schema in self.schemas:
            subprocess.run(["psql", self.pg_url, "-qc", f"DROP SCHEMA IF EXISTS {schema} CASCADE"], check=True,
                           capture_output=True)

    def path(self, name):
        self.count += 1
        return os.path.join(self.directory, f"{name}-{self.count}.db")


def korvel_single(fresh, n):
    queue = fresh.open("single")
    start = time.perf_counter()
    for _ in range(n):
        queue.enqueue("bench.noop", PAYLOAD)
    return rate(n, time.perf_counter() - start)


def korvel_batch(fresh, n):
    queue = fresh.open("batch")
    names = ["bench.noop"] * BATCH
    payloads = [PAYLOAD] * BATCH
    calls = max(1, n // BATCH)
    start = time.perf_counter()
    for _ in range(calls):
        queue.enqueue_batch(names, payloads)
    return rate(calls * BATCH, time.perf_counter() - start)


def sqlite3_connection(fresh, name):
    path = fresh.path(name)
    _korvel.RiDevuz(path)  # creates and migrates the schema
    conn = sqlite3.connect(path, isolation_level=None)
    for pragma in PRAGMAS:
        conn.execute(pragma)
    return conn


def sqlite3_single(fresh, n):
    """One INSERT per transaction: the difference to `korvel enqueue` is the engine's own work."""
    conn = sqlite3_connection(fresh, "raw-single")
    ids = uuid7_texts(n)
    start = time.perf_counter()
    for job_id in ids:
        now = time.time_ns() // 1_000_000
        conn.execute("BEGIN IMMEDIATE")
        conn.execute(INSERT, (job_id, PAYLOAD, now, now))
        conn.execute("COMMIT")
    elapsed = time.perf_counter() - start
    conn.close()
    return rate(n, elapsed)


def sqlite3_batch(fresh, n):
    """executemany of BATCH rows in one transaction, against `korvel enqueue_batch`."""
    conn = sqlite3_connection(fresh, "raw-batch")
    calls = max(1, n // BATCH)
    ids = uuid7_texts(calls * BATCH)
    start = time.perf_counter()
    for c in range(calls):
        now = time.time_ns() // 1_000_000
        rows = [(job_id, PAYLOAD, now, now) for job_id in ids[c * BATCH:(c + 1) * BATCH]]
        conn.execute("BEGIN IMMEDIATE")
        conn.executemany(INSERT, rows)
        conn.execute("COMMIT")
    elapsed = time.perf_counter() - start
    conn.close()
    return rate(calls * BATCH, elapsed)


def huey_single(fresh, n):
    try:
        from huey import SqliteHuey
    except ImportError:
        return None
    huey = SqliteHuey("bench", filename=fresh.path("huey"))

    @huey.task()
    def noop():
        return None

    start = time.perf_counter()
    for _ in range(n):
        noop()
    return rate(n, time.perf_counter() - start)


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def korvel_rss(fresh, n):
    """Resident memory (KiB) after a warm-up of n/10 single enqueues and after all n."""
    queue = _korvel.RiDevuz(fresh.path("rss"))
    warm = max(1, n // 10)
    for _ in range(warm):
        queue.enqueue("bench.noop", PAYLOAD)
    after_warm = rss_kib()
    for _ in range(n - warm):
        queue.enqueue("bench.noop", PAYLOAD)
    return after_warm, rss_kib()


def paired(fresh, rounds, first, second, n):
    a, b = [], []
    for _ in range(rounds):
        a.append(first(fresh, n))
        b.append(second(fresh, n))
    return statistics.median(a), statistics.median(b)


def build_rates(package_dir, directory, args):
    """Single and batch enqueue rates of the build in `package_dir` (None: the installed one), in a
    child process of its own."""
    env = dict(os.environ, PYTHONPATH=package_dir) if package_dir else dict(os.environ)
    pg = ["--pg", args.pg] if args.pg else []
    out = subprocess.run([sys.executable, __file__, "--child", "--jobs", str(args.jobs), "--batch-jobs",
                          str(args.batch_jobs), "--dir", directory, *pg], env=env, check=True, capture_output=True,
                         text=True)
    return json.loads(out.stdout)


def compare_builds(args):
    builds = [("this", None), ("other", os.path.abspath(args.against))]
    rates = {name: {"single": [], "batch": []} for name, _ in builds}
    with tempfile.TemporaryDirectory(prefix="korvel-bench-", dir=args.dir) as directory:
        for round_no in range(args.rounds):
            for name, package_dir in builds if round_no % 2 == 0 else builds[::-1]:
                got = build_rates(package_dir, directory, args)
                for kind in ("single", "batch"):
                    rates[name][kind].append(got[kind])
    for kind, label in (("single", "enqueue"), ("batch", f"enqueue_batch ({BATCH}/call)")):
        this, other = (statistics.median(rates[name][kind]) for name, _ in builds)
        print(f"{label:<26} this {this:12,.0f} jobs/s   other {other:12,.0f} jobs/s   this/other {this / other:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=20000, help="jobs for each one-at-a-time run")
    parser.add_argument("--batch-jobs", type=int, default=200000, help="jobs for each batch run")
    parser.add_argument("--rounds", type=int, default=3, help="alternating runs of each pair")
    parser.add_argument("--rss-jobs", type=int, default=100000, help="single enqueues of the memory run")
    parser.add_argument("--dir", default=None, help="directory for the database files")
    parser.add_argument("--against", default=None, help="directory holding another build's korvel package")
    parser.add_argument("--pg", default=None, help="with --against: a PostgreSQL URL to enqueue to instead")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        fresh = Fresh(tempfile.mkdtemp(dir=args.dir), args.pg)
        try:
            print(json.dumps({"single": korvel_single(fresh, args.jobs),
                              "batch": korvel_batch(fresh, args.batch_jobs)}))
        finally:
            fresh.drop_schemas()
        return
    if args.against:
        compare_builds(args)
        return

    with tempfile.TemporaryDirectory(prefix="korvel-bench-", dir=args.dir) as directory:
        fresh = Fresh(directory)
        single, raw_single = paired(fresh, args.rounds, korvel_single, sqlite3_single, args.jobs)
        batch, raw_batch = paired(fresh, args.rounds, korvel_batch, sqlite3_batch, args.batch_jobs)
        huey = huey_single(fresh, args.jobs)
        rss_warm, rss_end = korvel_rss(fresh, args.rss_jobs)

    results = [
        ("korvel enqueue", single),
        ("sqlite3 one INSERT per transaction, same table", raw_single),
        (f"korvel enqueue_batch ({BATCH}/call)", batch),
        (f"sqlite3 executemany ({BATCH} rows/transaction)", raw_batch),
        ("huey SqliteHuey enqueue", huey),
    ]
    width = max(len(name) for name, _ in results)
    for name, value in results:
        shown = "not installed" if value is None else f"{value:12,.0f} jobs/s"
        print(f"{name:<{width}}  {shown}")
    print(f"korvel enqueue / sqlite3 single:         {single / raw_single:.2f}")
    print(f"korvel enqueue_batch / sqlite3 executemany: {batch / raw_batch:.2f}")
    if huey is not None:
        print(f"korvel enqueue / huey:                   {single / huey:.2f}")
    print(f"RSS over {args.rss_jobs:,} enqueues: {rss_warm:,} KiB after {max(1, args.rss_jobs // 10):,}, "
          f"{rss_end:,} KiB at the end ({rss_end - rss_warm:+,} KiB)")


if __name__ == "__main__":
    main()
