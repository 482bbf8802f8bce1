"""Durable steps on a fresh SQLite file: commit and replay rates, side by side in one run.

A task's attempt commits `--steps` run steps of one kilobyte each, then a retry of the same job
replays them. Printed beside the commits: Python's own sqlite3 module doing one-row INSERT
transactions into the same `job_steps` table of a freshly migrated file with the PRAGMAs korvel's
pool sets, so the difference is the engine's own work (claim fence, sequence checks, limits).
The same durability on both sides: WAL, synchronous=NORMAL, one BEGIN IMMEDIATE transaction per
row. The plain loop checkpoints the WAL inline (sqlite3's default every 1,000 pages), where korvel
checkpoints from a background thread; a second plain loop with "PRAGMA wal_autocheckpoint = 0"
shows the inserts alone, without any checkpoint in the timed loop.

    python3 bench/steps_bench.py [--steps 1000] [--rounds 3]
"""

import argparse
import os
import sqlite3
import tempfile
import time
import uuid

from korvel import _korvel

RESULT = b"\x5a" * 1024
PRAGMAS = (
    "PRAGMA journal_mode = WAL",
    "PRAGMA busy_timeout = 5000",
    "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = NORMAL",
)


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def running_job(path):
    job_id = str(uuid.uuid4())
    now = time.time_ns() // 1_000_000
    with sqlite3.connect(path) as conn:
        conn.execute("INSERT INTO jobs (id, queue, task_name, payload, status, priority, created_at, scheduled_at, "
                     "started_at, retry_count, max_retries, timeout_ms, cancel_requested, has_deps) "
                     "VALUES (?, 'default', 'bench.steps', x'00', 1, 0, ?, ?, ?, 0, 3, 300000, 0, 0)",
                     (job_id, now, now, now))
    return job_id


def korvel_steps(directory, n):
    """(commits/s, replays/s): one attempt commits n steps, a second attempt replays all of them."""
    path = os.path.join(directory, "steps.db")
    queue = _korvel.RiDevuz(path)
    os.environ["KORVEL_CLAIM_OWNER"] = "bench-worker"
    steps = queue.inherited_worker_steps()
    job_id = running_job(path)

    session = steps.open_step_session(job_id, 0)
    start = time.perf_counter()
    for _ in range(n):
        session.commit_run(session.begin_run("step"), RESULT)
    commits = rate(n, time.perf_counter() - start)

    start = time.perf_counter()
    retry = steps.open_step_session(job_id, 0)
    for _ in range(n):
        retry.begin_run("step")
    replays = rate(n, time.perf_counter() - start)
    return commits, replays


def raw_sqlite(directory, n, extra_pragmas=()):
    path = os.path.join(directory, "raw.db")
    _korvel.RiDevuz(path)  # creates and migrates the schema
    job_id = running_job(path)
    conn = sqlite3.connect(path, isolation_level=None)
    for pragma in PRAGMAS + tuple(extra_pragmas):
        conn.execute(pragma)
    insert = ("INSERT INTO job_steps (id, job_id, step_key, seq, kind, result, result_len, created_at) "
              "VALUES (?, ?, ?, ?, 'run', ?, ?, ?)")
    start = time.perf_counter()
    for i in range(n):
        conn.execute("BEGIN IMMEDIATE")
        conn.execute(insert, (str(uuid.uuid4()), job_id, f"step#{i}", i, RESULT, len(RESULT), time.time_ns() // 1_000_000))
        conn.execute("COMMIT")
    elapsed = time.perf_counter() - start
    conn.close()
    return rate(n, elapsed)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    best = {"commits": 0.0, "replays": 0.0, "raw": 0.0, "bare": 0.0}
    for _ in range(args.rounds):
        with tempfile.TemporaryDirectory() as directory:
            commits, replays = korvel_steps(directory, args.steps)
            raw = raw_sqlite(directory, args.steps)
        with tempfile.TemporaryDirectory() as directory:
            bare = raw_sqlite(directory, args.steps, ("PRAGMA wal_autocheckpoint = 0",))
        best = {"commits": max(best["commits"], commits), "replays": max(best["replays"], replays),
                "raw": max(best["raw"], raw), "bare": max(best["bare"], bare)}
    print(f"steps per attempt: {args.steps} x {len(RESULT)} bytes (best of {args.rounds})")
    print(f"korvel step commits      {best['commits']:>12,.0f} /s")
    print(f"sqlite3 one-row INSERTs  {best['raw']:>12,.0f} /s   commits/raw  {best['commits'] / best['raw']:.2f}x")
    print(f"  no checkpoint in loop  {best['bare']:>12,.0f} /s   commits/raw  {best['commits'] / best['bare']:.2f}x")
    print(f"korvel step replays      {best['replays']:>12,.0f} /s   replays/commits {best['replays'] / best['commits']:.1f}x")


if __name__ == "__main__":
    main()
