"""A prefork worker's drain while storage is away, side by side for several installs.

Each run enqueues 300 jobs of 0.1 s on a fresh store, starts a prefork worker (4 children, drain
limit 3 s, a beat every 0.5 s) with the interpreter under test, lets it run 20 jobs, then takes
storage away (the SQLite file locked by another process's BEGIN EXCLUSIVE, the PostgreSQL
server halted with scripts/pg_server.sh, or redis-server stopped with SIGSTOP) and sends SIGTERM.
It reports the seconds from SIGTERM to the worker's exit; the goal is the drain limit plus one
storage time-out (10 s on SQLite and PostgreSQL, the 30 s command time-out on Redis).

Usage (KORVEL_PG_DIR / KORVEL_PG_PORT and KORVEL_REDIS_DIR / KORVEL_REDIS_PORT name servers of your
own started by scripts/pg_server.sh and scripts/redis_server.sh, which this halts and resumes;
without them that storage is left out; KINDS=postgres,redis picks the storages to run):
    python bench/prefork_outage_bench.py [runs=5] PYTHON [PYTHON ...]
"""

import glob
import json
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import outages

APP = textwrap.dedent("""
    import json, os, time
    from korvel import Korvel

    app = Korvel(**json.loads(os.environ["STORE"]))


    @app.task(name="count")
    def count(i):
        with open(os.environ["CALLS"], "a") as f:
            f.write(f"{i}\\n")
        time.sleep(0.1)
""")

WORKER = textwrap.dedent("""
    import outage_app
    outage_app.app.run_worker(pool="prefork", app_path="outage_app:app", workers=4, worker_id="w1",
                              drain_timeout_secs=3, heartbeat_interval=0.5)
""")

ENQUEUE = ("import json, os, cloudpickle\n"
           "from korvel import _korvel\n"
           "q = _korvel.RiDevuz(**json.loads(os.environ['STORE']))\n"
           "q.enqueue_batch(['count'] * 300, [cloudpickle.dumps(((i,), {})) for i in range(300)])\n")

def one_drain(python, kind, folder, run):
    calls = os.path.join(folder, "calls")
    open(calls, "w").close()
    if kind == "sqlite":
        path = os.path.join(folder, f"q{run}.db")
        store = {"db_path": path}
    elif kind == "postgres":
        url = open(os.path.join(os.environ["KORVEL_PG_DIR"], "url")).read().strip()
        store = {"backend": "postgres", "db_url": url, "schema": f"outage_bench_{os.getpid()}_{run}"}
    else:
        url = open(os.path.join(os.environ["KORVEL_REDIS_DIR"], "url")).read().strip()
        store = {"backend": "redis", "db_url": url, "namespace": f"outage_bench_{os.getpid()}_{run}"}
    env = {**os.environ, "PYTHONPATH": folder, "KORVEL_PYTHON": python, "CALLS": calls, "STORE": json.dumps(store)}
    for attempt in range(100):  # the server may still be coming back from the last run
        enqueued = subprocess.run([python, "-c", ENQUEUE], cwd=folder, env=env, capture_output=True, text=True)
        if enqueued.returncode == 0:
            break
        time.sleep(0.2)
    else:
        raise SystemExit(f"{python} could not enqueue: {enqueued.stderr[-2000:]}")
    worker = subprocess.Popen([python, "-c", WORKER], cwd=folder, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    while len(open(calls).read().splitlines()) < 20:
        time.sleep(0.02)
    if kind == "sqlite":
        back = outages.take_sqlite(path)
    elif kind == "postgres":
        back = outages.take_postgres()
    else:
        back = outages.take_redis(os.environ["KORVEL_REDIS_DIR"], url)
    signalled = time.monotonic()
    worker.terminate()
    worker.wait(timeout=300)
    exited = time.monotonic() - signalled
    back()
    return exited, worker.returncode


def main():
    args = sys.argv[1:]
    runs = int(args.pop(0)) if args and args[0].isdigit() else 5
    pythons = args or [sys.executable]
    kinds = (["sqlite"] + (["postgres"] if os.environ.get("KORVEL_PG_DIR") else []) +
             (["redis"] if os.environ.get("KORVEL_REDIS_DIR") else []))
    if os.environ.get("KINDS"):
        kinds = [kind for kind in kinds if kind in os.environ["KINDS"].split(",")]
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "outage_app.py"), "w") as f:
            f.write(APP)
        for kind in kinds:
            times = {python: [] for python in pythons}
            for run in range(runs):
                for python in pythons:  # interleaved, so both see the same machine
                    exited, code = one_drain(python, kind, folder, f"{len(times[python])}_{pythons.index(python)}")
                    times[python].append(exited)
                    if code != 0:
                        print(f"  {python}: exit status {code}")
                for leftover in glob.glob(os.path.join(folder, "q*.db*")):
                    os.remove(leftover)
            for python, seconds in times.items():
                print(f"{kind:8} {python}: median {statistics.median(seconds):5.1f} s, max {max(seconds):5.1f} s "
                      f"({' '.join(f'{s:.1f}' for s in seconds)})")


if __name__ == "__main__":
    main()
