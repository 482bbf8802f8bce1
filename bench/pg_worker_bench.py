"""Processing rate of the native worker on PostgreSQL beside a plain psycopg loop, on one server.

Not part of any test run. Each contender gets a fresh schema with N no-op jobs enqueued beforehand,
and the clock runs from the start of the consumer until every job is done:

- korvel: one worker process, `RiDevuz(backend="postgres", workers=W, scheduler_batch_size=64)
  .run_worker({"noop": noop}, [], threads=W)`, stopped with `request_shutdown` once no job is
  pending or running (jobs enqueued with `enqueue_batch`, 1,000 per call);
- plain loop: the psycopg loop of bench/pg_bench_baseline.py (claim one job with FOR UPDATE SKIP
  LOCKED, call a no-op, complete it; each in its own transaction).

Both tables are analyzed after the bulk load, as autovacuum would have done on a live server: a
table filled a moment ago has no statistics, and the planner then sorts every pending row of the
claim read (ordered by priority, scheduled_at and id) instead of reading the first rows of the
queue index in order. Pass --cold as the last argument to skip it and see that case.

Needs psycopg in a virtual environment of its own, with korvel installed in it:
    python3 -m venv --system-site-packages /tmp/pgbench && /tmp/pgbench/bin/pip install 'psycopg[binary]'
    /tmp/pgbench/bin/pip install --no-build-isolation .
    /tmp/pgbench/bin/python bench/pg_worker_bench.py "$(cat /tmp/korvel-pg/url)" [jobs=20000] [workers=8]
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import time

import psycopg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_bench_baseline as baseline  # noqa: E402

COLD = sys.argv[-1] == "--cold"
ARGS = [a for a in sys.argv[1:] if a != "--cold"]
URL = ARGS[0]
N = int(ARGS[1]) if len(ARGS) > 1 else 20000
WORKERS = int(ARGS[2]) if len(ARGS) > 2 else 8


def analyze(schema):
    if COLD:
        return
    with psycopg.connect(URL, autocommit=True) as conn:
        conn.execute(f'ANALYZE "{schema}".jobs')


def korvel_run(schema):
    import cloudpickle
    from korvel import _korvel

    queue = _korvel.RiDevuz(backend="postgres", db_url=URL, schema=schema, workers=WORKERS)
    body = cloudpickle.dumps(((), None))
    for start in range(0, N, 1000):
        count = min(1000, N - start)
        queue.enqueue_batch(["noop"] * count, [body] * count)
    del queue
    analyze(schema)
    script = textwrap.dedent(f"""
        import threading, time
        import psycopg
        from korvel import _korvel
        queue = _korvel.RiDevuz(backend="postgres", db_url={URL!r}, schema={schema!r}, workers={WORKERS},
                                scheduler_batch_size=64)
        def noop():
            return None
        def stop_when_done():
            with psycopg.connect({URL!r}, autocommit=True) as conn:
                conn.execute('SET search_path TO "{schema}"')
                while conn.execute("SELECT count(*) FROM jobs WHERE status IN (0, 1)").fetchone()[0]:
                    time.sleep(0.05)
            queue.request_shutdown()
        threading.Thread(target=stop_when_done, daemon=True).start()
        start = time.perf_counter()
        queue.run_worker({{"noop": noop}}, [], threads={WORKERS})
        print(time.perf_counter() - start)
    """)
    # Run outside the source tree, so that `korvel` is the installed package with its engine.
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tempfile.gettempdir())
    if out.returncode != 0:
        sys.exit(f"the worker process failed:\n{out.stderr[-4000:]}")
    return float(out.stdout.split()[-1])


def plain_run():
    with psycopg.connect(URL) as conn:
        schema = baseline.fresh(conn, "worker_plain")
        baseline.multi_row(conn, N)
        analyze(schema)
        t0 = time.perf_counter()
        done = baseline.process_all(conn)
        elapsed = time.perf_counter() - t0
    assert done == N, (done, N)
    return elapsed


def drop(schema):
    with psycopg.connect(URL, autocommit=True) as conn:
        conn.execute(f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')


def main():
    schema = f"pybench_worker_{os.getpid()}"
    drop(schema)
    try:
        seconds = korvel_run(schema)
    finally:
        drop(schema)
    baseline.report("korvel native worker" + (" (cold)" if COLD else ""), N, seconds)
    plain = plain_run()
    baseline.report("psycopg claim + call + complete", N, plain)
    print(f"korvel / psycopg loop: {plain / seconds:.2f}x")


if __name__ == "__main__":
    main()
