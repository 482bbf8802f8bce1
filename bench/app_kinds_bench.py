"""Throughput of one worker over apps with one or two kinds of task, side by side with other builds.

Each run gets a fresh store (an SQLite file, a PostgreSQL schema, an emptied Redis database) with
its jobs enqueued beforehand, then one worker process (`RiDevuz.run_worker`, native pool,
`workers` threads, async_concurrency 100) runs until every job ran; the clock runs from the start
of the worker to its last task body, and the worker's claims are counted (the storage calls that
took jobs): on PostgreSQL the server's commits per job, on Redis its script calls per job (the
server serves this bench alone while it runs).

Apps:
- sync: the no-op sync task `noop` alone, N jobs of it;
- unused-async: the same plus an `async def` task that is registered and never enqueued, N `noop`
  jobs (the worker claims for two kinds of room, one of which never has a job);
- mixed: `noop` and an `async def` no-op, N/2 jobs of each, enqueued interleaved.

With --task-ms the tasks are no longer no-ops: each sleeps that long (`time.sleep`, `asyncio.sleep`).

Each app runs with default claims and with `scheduler_batch_size=64`. The contenders (this build
and the builds named with --against LABEL=PYTHON, an interpreter with another korvel installed)
run in rounds, in the opposite order every other round; a figure is the median jobs per second
of its rounds, a ratio the median of the per-round ratios against the first contender.

Usage:
    python3 bench/app_kinds_bench.py [--jobs 20000] [--workers 4] [--task-ms 0] [--rounds 3]
        [--backends sqlite,postgres,redis] [--apps sync,unused-async,mixed] [--batches default,64]
        [--pg URL] [--redis URL] [--against main=../main/.venv/bin/python ...]
PostgreSQL and Redis run only when their URL is given (the Redis database is emptied per run).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

WORKER = textwrap.dedent("""
    import asyncio, json, sys, threading, time
    from korvel import _korvel
    cfg = json.loads(sys.argv[1])
    kwargs = dict(workers=cfg["workers"])
    if cfg["batch"]:
        kwargs["scheduler_batch_size"] = cfg["batch"]
    if cfg["backend"] == "sqlite":
        queue = _korvel.RiDevuz(cfg["target"], **kwargs)
    elif cfg["backend"] == "postgres":
        queue = _korvel.RiDevuz(backend="postgres", db_url=cfg["target"], schema=cfg["schema"], **kwargs)
    else:
        queue = _korvel.RiDevuz(backend="redis", db_url=cfg["target"], **kwargs)
    if cfg["enqueue"]:
        names = ["anoop" if cfg["app"] == "mixed" and i % 2 else "noop" for i in range(cfg["jobs"])]
        body = bytes.fromhex(cfg["body"])
        for start in range(0, len(names), 1000):
            chunk = names[start:start + 1000]
            queue.enqueue_batch(chunk, [body] * len(chunk))
        sys.exit(0)
    lock = threading.Lock()
    marks = []
    total = cfg["jobs"]
    def mark():
        with lock:
            marks.append(time.perf_counter())
            if len(marks) == total:
                queue.request_shutdown()
    pause = cfg["task_ms"] / 1000
    def noop():
        if pause:
            time.sleep(pause)
        mark()
    async def anoop():
        if pause:
            await asyncio.sleep(pause)
        mark()
    anoop._korvel_is_async = True
    async def unused():
        pass
    unused._korvel_is_async = True
    registry = {"noop": noop}
    if cfg["app"] == "mixed":
        registry["anoop"] = anoop
    elif cfg["app"] == "unused-async":
        registry["unused"] = unused
    start = time.perf_counter()
    queue.run_worker(registry, [], async_concurrency=100)
    print(json.dumps({"seconds": marks[total - 1] - start, "ran": len(marks)}))
""")


def fresh_store(backend, args, directory, count):
    if backend == "sqlite":
        return os.path.join(directory, f"run-{count}.db"), None
    if backend == "postgres":
        return args.pg, "bench_" + uuid.uuid4().hex[:12]
    import redis

    with redis.Redis.from_url(args.redis) as client:
        client.flushdb()
    return args.redis, None


def drop_schema(url, schema):
    import psycopg

    with psycopg.connect(url, autocommit=True) as conn:
        conn.execute(f"DROP SCHEMA IF EXISTS {schema} CASCADE")


def round_trips(backend, target):
    """PostgreSQL: the server's commits so far; Redis: its script calls so far; SQLite: nothing."""
    if backend == "postgres":
        import psycopg

        with psycopg.connect(target, autocommit=True) as conn:
            conn.execute("SELECT pg_stat_clear_snapshot()")
            return conn.execute("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()").fetchone()[0]
    if backend == "redis":
        import redis

        with redis.Redis.from_url(target) as client:
            stats = client.info("commandstats")
        return sum(stats.get(f"cmdstat_{c}", {}).get("calls", 0) for c in ("evalsha", "eval", "fcall"))
    return None


def one_run(python, backend, app, batch, args, directory, count):
    import cloudpickle

    target, schema = fresh_store(backend, args, directory, count)
    cfg = {"backend": backend, "target": target, "schema": schema, "workers": args.workers, "batch": batch,
           "app": app, "jobs": args.jobs, "task_ms": args.task_ms}
    setup = dict(cfg, enqueue=True, body=cloudpickle.dumps(((), None)).hex())
    subprocess.run([python, "-c", WORKER, json.dumps(setup)], check=True, cwd=tempfile.gettempdir())
    before = round_trips(backend, target)
    try:
        out = subprocess.run([python, "-c", WORKER, json.dumps(dict(cfg, enqueue=False))], check=True,
                             capture_output=True, text=True, cwd=tempfile.gettempdir(), timeout=args.timeout)
        if before is not None:
            time.sleep(1.0)  # PostgreSQL counts a backend's commits when it reports them
            after = round_trips(backend, target)
    except subprocess.TimeoutExpired:
        return None, None
    finally:
        if schema:
            drop_schema(target, schema)
    per_job = (after - before) / args.jobs if before is not None else None
    return args.jobs / json.loads(out.stdout.strip().splitlines()[-1])["seconds"], per_job


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=20000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--task-ms", type=float, default=0, help="how long each task body sleeps")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--backends", default="sqlite,postgres,redis")
    parser.add_argument("--apps", default="sync,unused-async,mixed")
    parser.add_argument("--batches", default="default,64")
    parser.add_argument("--pg")
    parser.add_argument("--redis")
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--against", action="append", default=[], help="LABEL=PYTHON")
    args = parser.parse_args()
    contenders = [("this", sys.executable)] + [tuple(a.split("=", 1)) for a in args.against]
    backends = [b for b in args.backends.split(",") if b == "sqlite" or (b == "postgres" and args.pg)
                or (b == "redis" and args.redis)]
    batches = [None if b == "default" else int(b) for b in args.batches.split(",")]
    count = 0
    with tempfile.TemporaryDirectory() as directory:
        for backend in backends:
            for app in args.apps.split(","):
                for batch in batches:
                    rates = {label: [] for label, _ in contenders}
                    trips = {label: [] for label, _ in contenders}
                    for r in range(args.rounds):
                        order = contenders if r % 2 == 0 else list(reversed(contenders))
                        for label, python in order:
                            count += 1
                            rate, per_job = one_run(python, backend, app, batch, args, directory, count)
                            rates[label].append(rate)
                            if per_job is not None:
                                trips[label].append(per_job)
                    first = contenders[0][0]
                    parts = []
                    for label, _ in contenders:
                        got = [x for x in rates[label] if x]
                        text = f"{label} {statistics.median(got):8.0f}/s ({min(got):.0f}-{max(got):.0f})" if got else f"{label} timed out"
                        if trips[label]:
                            what = "commits" if backend == "postgres" else "scripts"
                            text += f" {statistics.median(trips[label]):.2f} {what}/job"
                        if label != first and got:
                            ratios = [a / b for a, b in zip(rates[first], rates[label]) if a and b]
                            if ratios:
                                text += f" [{first}/{label} {statistics.median(ratios):.2f}x]"
                        parts.append(text)
                    print(f"{backend:8} {app:12} batch={batch or 'default':7}  " + "  ".join(parts), flush=True)


if __name__ == "__main__":
    main()
