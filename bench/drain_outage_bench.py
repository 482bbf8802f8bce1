"""How long a native worker's drain takes while its storage is away, side by side.

A worker process (threads running sync tasks, or the event loop running async ones) with a drain limit
of 3 s runs a backlog; storage goes away (PostgreSQL halted with scripts/pg_server.sh, the SQLite
file held by another connection's BEGIN EXCLUSIVE, redis-server stopped with SIGSTOP), the worker
gets SIGTERM, and the time until it exits is printed. Run it as

    python3 bench/drain_outage_bench.py --python ../main/.venv/bin/python --python .venv/bin/python \
        --backend postgres --kind sync --tries 5

PostgreSQL and Redis are the servers of $KORVEL_PG_DIR and $KORVEL_REDIS_DIR (their scripts' own
variables); each try uses a fresh schema or namespace, and storage comes back after each try.
"""

import argparse
import os
import pathlib
import signal
import statistics
import subprocess
import tempfile
import time
import uuid

import outages

DRAIN_LIMIT = 3

WORKER = """
import asyncio, logging, os, sys, time
import korvel.log_config, korvel.worker
from korvel import _korvel
korvel.log_config.configure(logging.WARNING)
backend, url, scope, kind, calls = sys.argv[1:]
if backend == "sqlite":
    queue = _korvel.RiDevuz(url, workers=4)
elif backend == "postgres":
    queue = _korvel.RiDevuz(backend=backend, db_url=url, schema=scope, workers=4)
else:
    queue = _korvel.RiDevuz(backend=backend, db_url=url, namespace=scope, workers=4)

def note(i):
    with open(calls, "a") as f:
        f.write(f"{i}\\n")

def count(i):
    note(i)
    time.sleep(0.1)

async def acount(i):
    note(i)
    await asyncio.sleep(0.1)
acount._korvel_is_async = True

korvel.worker.run(queue, {"count": count if kind == "sync" else acount}, [], drain_timeout_secs=%d,
                  heartbeat_interval=float(os.environ.get("BEAT", "5")))
""" % DRAIN_LIMIT


def url_of(variable):
    return pathlib.Path(os.environ[variable], "url").read_text().strip()


def outage(backend, url):
    """Takes storage away; returns the function that brings it back."""
    if backend == "sqlite":
        return outages.take_sqlite(url)
    if backend == "postgres":
        return outages.take_postgres()
    return outages.take_redis(os.environ["KORVEL_REDIS_DIR"], url)


def one_try(python, backend, kind, directory):
    scope = "drain_" + uuid.uuid4().hex[:10]
    if backend == "sqlite":
        url = os.path.join(directory, scope + ".db")
    else:
        url = url_of("KORVEL_PG_DIR" if backend == "postgres" else "KORVEL_REDIS_DIR")
    enqueue = ("from korvel import _korvel; import cloudpickle, sys\n"
               "b, url, scope = sys.argv[1:]\n"
               "q = (_korvel.RiDevuz(url) if b == 'sqlite' else _korvel.RiDevuz(backend=b, db_url=url, schema=scope) "
               "if b == 'postgres' else _korvel.RiDevuz(backend=b, db_url=url, namespace=scope))\n"
               "q.enqueue_batch(['count'] * 2000, [cloudpickle.dumps(((i,), {})) for i in range(2000)])\n")
    subprocess.run([python, "-c", enqueue, backend, url, scope], check=True, cwd=directory)
    calls = pathlib.Path(directory, scope + ".calls")
    calls.write_text("")
    worker = subprocess.Popen([python, "-c", WORKER, backend, url, scope, kind, str(calls)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory)
    try:
        deadline = time.monotonic() + 60
        while len(calls.read_text().splitlines()) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        back = outage(backend, url)
        try:
            signalled = time.monotonic()
            print(f"SIGTERM at {time.strftime('%H:%M:%S')}.{int(time.time() * 1000) % 1000:03d}", flush=True)
            worker.send_signal(signal.SIGTERM)
            _, err = worker.communicate(timeout=180)
            exited = time.monotonic() - signalled
        finally:
            back()
    finally:
        worker.kill()
    return exited, worker.returncode, err


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, help="an interpreter with korvel (repeatable)")
    parser.add_argument("--backend", choices=("sqlite", "postgres", "redis"), required=True)
    parser.add_argument("--kind", choices=("sync", "async"), default="sync")
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--log", action="store_true", help="print the log of each try slower than --log-over")
    parser.add_argument("--log-over", type=float, default=0.0, metavar="SECONDS")
    args = parser.parse_args()
    figures = {python: [] for python in args.python}
    with tempfile.TemporaryDirectory(prefix="korvel-drain-bench-") as directory:
        for _ in range(args.tries):
            for python in args.python:
                exited, status, err = one_try(python, args.backend, args.kind, directory)
                figures[python].append(exited)
                print(f"{python}: {exited:.1f} s (exit {status})", flush=True)
                if args.log and exited > args.log_over:
                    print(err[-4000:], flush=True)
    for python, values in figures.items():
        print(f"{args.backend} {args.kind} {python}: " + " ".join(f"{v:.1f}" for v in values) +
              f"  median {statistics.median(values):.1f} max {max(values):.1f}")


if __name__ == "__main__":
    main()
