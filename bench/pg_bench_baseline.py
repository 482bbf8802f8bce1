"""psycopg baselines beside korvel_bench_pg, on the same server and row shape.

Not part of any test run. Needs psycopg in a virtual environment of its own:
    python3 -m venv /tmp/pgbench && /tmp/pgbench/bin/pip install 'psycopg[binary]'
    /tmp/pgbench/bin/python bench/pg_bench_baseline.py "$(cat /tmp/korvel-pg/url)" [enqueue jobs] [processed jobs]

Figures: one INSERT per transaction, multi-row INSERTs of 1000 rows, and a plain loop that claims
one job with FOR UPDATE SKIP LOCKED, calls a no-op and completes it, each transaction on its own.
"""

import os
import sys
import time
import uuid

import psycopg

TABLE = """CREATE TABLE jobs (id text PRIMARY KEY, queue text NOT NULL, task_name text NOT NULL,
    payload bytea NOT NULL, status integer NOT NULL DEFAULT 0, priority integer NOT NULL DEFAULT 0,
    created_at bigint NOT NULL, scheduled_at bigint NOT NULL, started_at bigint, completed_at bigint,
    retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL, timeout_ms bigint NOT NULL)"""
INDEX = "CREATE INDEX jobs_claim ON jobs (queue, status, priority DESC, scheduled_at)"
COLUMNS = "(id, queue, task_name, payload, created_at, scheduled_at, max_retries, timeout_ms)"


def now_ms():
    return int(time.time() * 1000)


def row(i):
    t = now_ms()
    return (str(uuid.uuid4()), "default", "bench.task", bytes([i % 256]) * 64, t, t, 3, 300000)


def fresh(conn, name):
    schema = f"pybench_{name}_{os.getpid()}"
    conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    conn.execute(f'CREATE SCHEMA "{schema}"')
    conn.execute(f'SET search_path TO "{schema}"')
    conn.execute(TABLE)
    conn.execute(INDEX)
    conn.commit()
    return schema


def report(what, n, seconds):
    print(f"{what:34} {n:8d} jobs {seconds:8.3f} s {n / seconds:10.0f} jobs/s")


def multi_row(conn, n):
    for start in range(0, n, 1000):
        rows = [row(i) for i in range(start, min(n, start + 1000))]
        marks = ", ".join(["(%s, %s, %s, %s, %s, %s, %s, %s)"] * len(rows))
        conn.execute(f"INSERT INTO jobs {COLUMNS} VALUES {marks}", [v for r in rows for v in r])
        conn.commit()


def process_all(conn):
    """Claims, calls and completes jobs one at a time until none is due; the number processed."""
    done = 0
    while True:
        claimed = conn.execute(
            "UPDATE jobs SET status = 1, started_at = %s WHERE id = (SELECT id FROM jobs WHERE queue = 'default'"
            " AND status = 0 AND scheduled_at <= %s ORDER BY priority DESC, scheduled_at LIMIT 1"
            " FOR UPDATE SKIP LOCKED) RETURNING id", (now_ms(), now_ms())).fetchone()
        conn.commit()
        if claimed is None:
            return done
        (lambda: None)()
        conn.execute("UPDATE jobs SET status = 2, completed_at = %s WHERE id = %s", (now_ms(), claimed[0]))
        conn.commit()
        done += 1


def main():
    url = sys.argv[1]
    enqueues = int(sys.argv[2]) if len(sys.argv) > 2 else 10000
    processed = int(sys.argv[3]) if len(sys.argv) > 3 else 20000
    with psycopg.connect(url) as conn:
        fresh(conn, "single")
        t0 = time.perf_counter()
        for i in range(enqueues):
            conn.execute(f"INSERT INTO jobs {COLUMNS} VALUES (%s, %s, %s, %s, %s, %s, %s, %s)", row(i))
            conn.commit()
        report("psycopg INSERT per transaction", enqueues, time.perf_counter() - t0)

        fresh(conn, "batch")
        t0 = time.perf_counter()
        multi_row(conn, enqueues)
        report("psycopg multi-row INSERT of 1000", enqueues, time.perf_counter() - t0)

        fresh(conn, "work")
        multi_row(conn, processed)
        t0 = time.perf_counter()
        done = process_all(conn)
        report("psycopg claim + call + complete", done, time.perf_counter() - t0)


if __name__ == "__main__":
    main()
