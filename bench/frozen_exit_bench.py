"""How long a worker takes to exit on SIGTERM (a drain, limit 3 s) or Ctrl-C while its storage server
answers nothing, side by side for several installs.

Each try enqueues 2000 jobs of 0.1 s on a fresh schema or namespace, starts `python -m korvel.worker`
(native or prefork pool, 4 threads or children) with the interpreter under test, lets it run 20 jobs,
takes the server away and sends the signal to the worker's process group, and reports the seconds
until the worker exited (storage comes back once it did, or after --outage-limit seconds). Outages: "freeze" stops the server's processes with SIGSTOP (PostgreSQL: the
postmaster and every backend; the sockets stay open and acknowledged, nothing is answered), "stop"
halts PostgreSQL with scripts/pg_server.sh (connections refused) and is the same SIGSTOP as "freeze"
on Redis. The goal is the drain limit plus one storage time-out (10 s on PostgreSQL, the 30 s command
time-out on Redis).

    python3 bench/frozen_exit_bench.py --python ../main/.venv/bin/python --python .venv/bin/python \
        --backend postgres --pool prefork --signal term --outage freeze --tries 5

The servers are those of $KORVEL_PG_DIR and $KORVEL_REDIS_DIR (started by scripts/pg_server.sh and
scripts/redis_server.sh; KORVEL_PG_PORT and KORVEL_REDIS_PORT as they were started with).
"""

import argparse
import contextlib
import json
import os
import pathlib
import signal
import statistics
import subprocess
import tempfile
import time
import uuid

import outages
from prefork_outage_bench import APP  # task "count": notes its call, then works for 0.1 s

ENQUEUE = ("import json, os, cloudpickle\n"
           "from korvel import _korvel\n"
           "q = _korvel.RiDevuz(**json.loads(os.environ['STORE']))\n"
           "q.enqueue_batch(['count'] * 2000, [cloudpickle.dumps(((i,), {})) for i in range(2000)])\n")


def url_of(variable):
    return pathlib.Path(os.environ[variable], "url").read_text().strip()


def take_away(backend, outage, url):
    if backend == "postgres" and outage == "stop":
        return outages.take_postgres()
    if backend == "postgres":
        return outages.freeze_postgres(os.environ["KORVEL_PG_DIR"])
    return outages.take_redis(os.environ["KORVEL_REDIS_DIR"], url)


def one_try(python, args, folder):
    scope = "frozen_" + uuid.uuid4().hex[:10]
    if args.backend == "postgres":
        url = url_of("KORVEL_PG_DIR")
        store = {"backend": "postgres", "db_url": url, "schema": scope}
    else:
        url = url_of("KORVEL_REDIS_DIR")
        store = {"backend": "redis", "db_url": url, "namespace": scope}
    calls = pathlib.Path(folder, scope + ".calls")
    calls.write_text("")
    env = {**os.environ, "PYTHONPATH": folder, "KORVEL_PYTHON": python, "CALLS": str(calls),
           "STORE": json.dumps(store)}
    subprocess.run([python, "-c", ENQUEUE], cwd=folder, env=env, check=True)
    argv = [python, "-m", "korvel.worker", "outage_app:app", "--pool", args.pool, "--concurrency", "4",
            "--worker-id", scope, "--drain-timeout", "3"]
    worker = subprocess.Popen(argv, cwd=folder, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              text=True, start_new_session=True)
    try:
        deadline = time.monotonic() + 60
        while len(calls.read_text().splitlines()) < 20 and time.monotonic() < deadline:
            time.sleep(0.05)
        back = take_away(args.backend, args.outage, url)
        try:
            signalled = time.monotonic()
            os.killpg(worker.pid, signal.SIGTERM if args.signal == "term" else signal.SIGINT)
            try:
                _, err = worker.communicate(timeout=args.outage_limit)
            except subprocess.TimeoutExpired:
                back()
                back = lambda: None
                _, err = worker.communicate(timeout=300)
            exited = time.monotonic() - signalled
        finally:
            back()
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(worker.pid, signal.SIGKILL)
        worker.wait()
    return exited, worker.returncode, err


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--python", action="append", required=True, help="an interpreter with korvel (repeatable)")
    parser.add_argument("--backend", choices=("postgres", "redis"), required=True)
    parser.add_argument("--pool", choices=("native", "prefork"), default="native")
    parser.add_argument("--signal", choices=("term", "int"), default="term")
    parser.add_argument("--outage", choices=("freeze", "stop"), default="freeze")
    parser.add_argument("--tries", type=int, default=5)
    parser.add_argument("--outage-limit", type=float, default=45.0, metavar="SECONDS",
                        help="storage comes back after this long if the worker has not exited by then")
    parser.add_argument("--log-over", type=float, metavar="SECONDS", help="print the log of each try slower")
    args = parser.parse_args()
    figures = {python: [] for python in args.python}
    with tempfile.TemporaryDirectory(prefix="korvel-frozen-bench-") as folder:
        pathlib.Path(folder, "outage_app.py").write_text(APP)
        for _ in range(args.tries):
            for python in args.python:  # interleaved, so every install sees the same machine
                exited, status, err = one_try(python, args, folder)
                figures[python].append(exited)
                print(f"{python}: {exited:.1f} s (exit {status})", flush=True)
                if args.log_over is not None and exited > args.log_over:
                    print(err[-4000:], flush=True)
    for python, values in figures.items():
        print(f"{args.backend} {args.outage} {args.pool} sig{args.signal} {python}: " +
              " ".join(f"{v:.1f}" for v in values) +
              f"  median {statistics.median(values):.1f} max {max(values):.1f}")


if __name__ == "__main__":
    main()
