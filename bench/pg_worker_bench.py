"""Processing rate of the native worker on PostgreSQL beside a plain psycopg loop, on one server.

Not part of any test run. Each contender gets a fresh schema with N no-op jobs enqueued beforehand,
and the clock runs from the start of the consumer until every job is done:

- korvel: one worker process, `RiDevuz(backend="postgres", workers=W[, scheduler_batch_size=64])
  .run_worker({"noop": noop}, [], threads=W)`, with default claims and with batch 64, stopped
  with `request_shutdown` once no job is pending or running (jobs enqueued with `enqueue_batch`,
  1,000 per call);
- plain loop: the psycopg loop of bench/pg_bench_baseline.py (claim one job with FOR UPDATE SKIP
  LOCKED, call a no-op, complete it; each in its own transaction);
- pgqueuer (when installed): a `QueueManager` over one psycopg connection, draining the queue
  with `batch_size=10` and an async no-op entrypoint.

A backlog run then enqueues 1,000 and 50,000 jobs and times a fixed window of task bodies (the
first to the 1,000th) of a default-claims worker, so a deep backlog shows as a slower rate.

Both tables are analyzed after the bulk load, as autovacuum would have done on a live server: a
table filled a moment ago has no statistics, and the planner then sorts every pending row of the
claim read (ordered by priority, scheduled_at and id) instead of reading the first rows of the
queue index in order. Pass --cold to skip it and see that case.

The contenders run in rounds (three unless said otherwise), in the opposite order every other
round, so that none always runs first or right after the same neighbour. A figure is the median of
its rounds (the range beside it), and a ratio is the median of the ratios of one round, whose two
runs were minutes apart at most: on a shared machine a single loop of short round trips, such as
the psycopg loop, moves by several times between minutes as the machine's load changes.

Needs psycopg (and pgqueuer for its run) in a virtual environment of its own, with korvel installed in it:
    python3 -m venv --system-site-packages /tmp/pgbench && /tmp/pgbench/bin/pip install 'psycopg[binary]' pgqueuer
    /tmp/pgbench/bin/pip install --no-build-isolation .
    /tmp/pgbench/bin/python bench/pg_worker_bench.py "$(cat /tmp/korvel-pg/url)" [jobs=20000] [workers=8] [rounds=3]

--against=PYTHON adds korvel's two worker runs with another interpreter, one with another build of
korvel installed (say the main branch's, beside a change), alternating with this one's in the same
rounds. --only=NAME,NAME runs only the named contenders ("korvel default", "other default", ...).
"""

import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import psycopg

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pg_bench_baseline as baseline  # noqa: E402

COLD = "--cold" in sys.argv
AGAINST = next((a.split("=", 1)[1] for a in sys.argv if a.startswith("--against=")), None)
ONLY = next((a.split("=", 1)[1].split(",") for a in sys.argv if a.startswith("--only=")), None)
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
URL = ARGS[0]
N = int(ARGS[1]) if len(ARGS) > 1 else 20000
WORKERS = int(ARGS[2]) if len(ARGS) > 2 else 8
ROUNDS = int(ARGS[3]) if len(ARGS) > 3 else 3
WINDOW = 1000


def analyze(schema):
    if COLD:
        return
    with psycopg.connect(URL, autocommit=True) as conn:
        conn.execute(f'ANALYZE "{schema}".jobs')


def enqueue(schema, count):
    import cloudpickle
    from korvel import _korvel

    queue = _korvel.RiDevuz(backend="postgres", db_url=URL, schema=schema, workers=WORKERS)
    body = cloudpickle.dumps(((), None))
    for start in range(0, count, 1000):
        chunk = min(1000, count - start)
        queue.enqueue_batch(["noop"] * chunk, [body] * chunk)
    del queue
    analyze(schema)


def run_worker(schema, batch, stop_after=None, python=sys.executable):
    """Seconds from the start of the worker until no job is left (or, with `stop_after`, from the
    first task body to the `stop_after`-th)."""
    options = f", scheduler_batch_size={batch}" if batch else ""
    script = textwrap.dedent(f"""
        import threading, time
        import psycopg
        from korvel import _korvel
        queue = _korvel.RiDevuz(backend="postgres", db_url={URL!r}, schema={schema!r}, workers={WORKERS}{options})
        lock = threading.Lock()
        marks = []
        def noop():
            with lock:
                marks.append(time.perf_counter())
                if len(marks) == {stop_after or 0}:
                    queue.request_shutdown()
        def stop_when_done():
            with psycopg.connect({URL!r}, autocommit=True) as conn:
                conn.execute('SET search_path TO "{schema}"')
                while conn.execute("SELECT count(*) FROM jobs WHERE status IN (0, 1)").fetchone()[0]:
                    time.sleep(0.05)
            queue.request_shutdown()
        if not {stop_after or 0}:
            threading.Thread(target=stop_when_done, daemon=True).start()
        start = time.perf_counter()
        queue.run_worker({{"noop": noop}}, [], threads={WORKERS})
        print(marks[{stop_after or 0} - 1] - marks[0] if {stop_after or 0} else time.perf_counter() - start)
    """)
    # Run outside the source tree, so that `korvel` is the installed package with its engine.
    out = subprocess.run([python, "-c", script], capture_output=True, text=True, cwd=tempfile.gettempdir())
    if out.returncode != 0:
        sys.exit(f"the worker process failed:\n{out.stderr[-4000:]}")
    return float(out.stdout.split()[-1])


def in_fresh_schema(name, body):
    schema = f"pybench_{name}_{os.getpid()}"
    drop(schema)
    try:
        return body(schema)
    finally:
        drop(schema)


def korvel_run(batch=None, python=sys.executable):
    def body(schema):
        enqueue(schema, N)
        return N / run_worker(schema, batch, python=python)
    return in_fresh_schema(f"worker_{batch or 1}", body)


def backlog_rate(pending):
    def body(schema):
        enqueue(schema, pending)
        return (WINDOW - 1) / run_worker(schema, None, WINDOW)
    return in_fresh_schema(f"backlog_{pending}", body)


def pgqueuer_run():
    import pgqueuer  # noqa: F401  (the run is skipped when it is not installed)

    def body(schema):
        script = textwrap.dedent(f"""
            import asyncio, time
            import psycopg
            from pgqueuer.adapters.drivers.psycopg import PsycopgDriver
            from pgqueuer.core.qm import QueueManager
            from pgqueuer.domain.types import QueueExecutionMode
            from pgqueuer.queries import Queries

            async def run():
                conn = await psycopg.AsyncConnection.connect({URL!r}, autocommit=True)
                queries = Queries(PsycopgDriver(conn))
                await queries.install()
                for start in range(0, {N}, 1000):
                    count = min(1000, {N} - start)
                    await queries.enqueue(["noop"] * count, [None] * count, [0] * count)
                await conn.execute('ANALYZE "{schema}".pgqueuer')
                qm = QueueManager(queries)

                @qm.entrypoint("noop")
                async def noop(job):
                    return None

                start = time.perf_counter()
                await qm.run(batch_size=10, mode=QueueExecutionMode.drain)
                print(time.perf_counter() - start)
                await conn.close()

            asyncio.run(run())
        """)
        env = dict(os.environ, PGQUEUER_SCHEMA=schema)
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                             cwd=tempfile.gettempdir(), env=env)
        if out.returncode != 0:
            sys.exit(f"the pgqueuer run failed:\n{out.stderr[-4000:]}")
        return N / float(out.stdout.split()[-1])
    return in_fresh_schema("pgqueuer", body)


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


AIMS = (
    ("korvel default / psycopg loop", "korvel default", "psycopg loop", 1.5),
    ("korvel batch 64 / psycopg loop", "korvel batch 64", "psycopg loop", None),
    ("korvel batch 64 / pgqueuer (batch 10)", "korvel batch 64", "pgqueuer", 1.0),
    ("korvel default / pgqueuer (batch 10)", "korvel default", "pgqueuer", None),
    ("default, 50k pending / 1k pending", "backlog 50k", "backlog 1k", 0.8),
    ("korvel default / other build's default", "korvel default", "other default", None),
    ("korvel batch 64 / other build's batch 64", "korvel batch 64", "other batch 64", None),
)


def main():
    runs = (
        ("korvel default", lambda: korvel_run()),
        ("korvel batch 64", lambda: korvel_run(64)),
        ("psycopg loop", lambda: N / plain_run()),
        ("pgqueuer", pgqueuer_run),
        ("backlog 1k", lambda: backlog_rate(1000)),
        ("backlog 50k", lambda: backlog_rate(50000)),
    )
    if AGAINST:
        runs += (
            ("other default", lambda: korvel_run(python=AGAINST)),
            ("other batch 64", lambda: korvel_run(64, python=AGAINST)),
        )
    if ONLY:
        runs = tuple(run for run in runs if run[0] in ONLY)
    rounds = []
    skipped = set()
    for r in range(ROUNDS):
        results = {}
        for name, run in runs if r % 2 == 0 else reversed(runs):
            if name in skipped:
                continue
            try:
                results[name] = run()
            except ImportError as exc:
                print(f"{name}: skipped ({exc})")
                skipped.add(name)
        rounds.append(results)
        print(f"round {r + 1}: " + ", ".join(f"{name} {rate:.0f}" for name, rate in results.items()), flush=True)
    cold = " (cold)" if COLD else ""
    print(f"\n{'jobs/s':<20} {'median':>10}  range over {ROUNDS} rounds{cold}")
    for name, _ in runs:
        rates = [res[name] for res in rounds if name in res]
        if rates:
            print(f"{name:<20} {statistics.median(rates):>10.0f}  {min(rates):.0f} - {max(rates):.0f}")
    print(f"\n{'ratio (median of the rounds)':<40} {'measured':>9} {'aim':>6}  per round")
    for label, top, bottom, aim in AIMS:
        ratios = [res[top] / res[bottom] for res in rounds if top in res and bottom in res]
        if ratios:
            target = f">= {aim:g}x" if aim is not None else ""
            each = " ".join(f"{x:.2f}" for x in ratios)
            print(f"{label:<40} {statistics.median(ratios):>8.2f}x {target:>6}  {each}")


if __name__ == "__main__":
    main()
