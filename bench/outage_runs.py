"""Outage runs: worker processes (tests/python/fault_app.py) work through a backlog of jobs with
max_retries=0 while the server of their own goes away, and the run counts what that cost.

    python bench/outage_runs.py --backend redis --outage restart --runs 4
    python bench/outage_runs.py --backend postgres --outage halt --runs 4

Outages: "restart" (scripts/*_server.sh restart, three times), "kill9" (SIGKILL of the server, then
start; three times; Redis), "stop" (SIGSTOP of the server for 35 s; on PostgreSQL of the postmaster
and every backend, so no connection is answered), "halt" (pg_server.sh halt, 35 s,
resume; PostgreSQL), "lock" (another process holds BEGIN EXCLUSIVE on the file for 35 s; SQLite). The run uses the korvel of the interpreter running it, so the same command
with two virtual environments compares two builds side by side. Per run it prints: jobs completed,
dead, never run, run twice, completed with an attempt charged (retry_count > 0), the jobs left
pending or running, the workers whose row was found gone while they ran (judged dead, "registered it
again" in their log), and the seconds from the server's last return to the last job's end."""

import argparse
import collections
import json
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import cloudpickle
import outages

from korvel import _korvel

ROOT = pathlib.Path(__file__).resolve().parents[1]
APP_DIR = ROOT / "tests" / "python"
FREEZE_S = 35.0


def free_port():
    """A loopback port nobody listens on now, below the ephemeral range (from which a client
    connection could take it before the server binds it)."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


class Server:
    """A server of the run's own, driven by scripts/<backend>_server.sh."""

    def __init__(self, backend):
        self.backend = backend
        if backend == "sqlite":
            self.dir = tempfile.mkdtemp(prefix="korvel-outage-sqlite-", dir="/tmp")
            self.url = os.path.join(self.dir, "faults.db")
            return
        self.dir = tempfile.mkdtemp(prefix=f"korvel-outage-{backend}-", dir="/tmp")
        os.chmod(self.dir, 0o777)
        prefix = "KORVEL_PG" if backend == "postgres" else "KORVEL_REDIS"
        self.script = ROOT / "scripts" / ("pg_server.sh" if backend == "postgres" else "redis_server.sh")
        self.env = {**os.environ, f"{prefix}_DIR": self.dir, f"{prefix}_PORT": str(free_port())}
        self.run("start")
        self.url = pathlib.Path(self.dir, "url").read_text().strip()

    def run(self, command):
        done = subprocess.run(["bash", str(self.script), command], env=self.env, capture_output=True, text=True,
                              timeout=180)
        if done.returncode != 0:
            raise RuntimeError(f"{self.script.name} {command}: {done.stdout}{done.stderr}")

    def pid(self):
        if self.backend == "redis":
            return int(pathlib.Path(self.dir, "redis.pid").read_text())
        return int(pathlib.Path(self.dir, "data", "postmaster.pid").read_text().split()[0])

    def outage(self, kind):
        if kind == "restart":
            self.run("restart")
        elif kind == "kill9":
            os.kill(self.pid(), signal.SIGKILL)
            time.sleep(0.5)
            self.run("start")
        elif kind == "stop" and self.backend == "postgres":
            back = outages.freeze_postgres(self.dir)
            try:
                time.sleep(FREEZE_S)
            finally:
                back()
        elif kind == "stop":
            pid = self.pid()
            os.kill(pid, signal.SIGSTOP)
            try:
                time.sleep(FREEZE_S)
            finally:
                os.kill(pid, signal.SIGCONT)
        elif kind == "lock":
            back = outages.take_sqlite(self.url)
            try:
                time.sleep(FREEZE_S)
            finally:
                back()
        elif kind == "halt":
            back = outages.take_postgres(self.env)
            try:
                time.sleep(FREEZE_S)
            finally:
                back()
        else:
            raise ValueError(kind)

    def close(self):
        if self.backend != "sqlite":
            subprocess.run(["bash", str(self.script), "stop"], env=self.env, capture_output=True, timeout=120)
        shutil.rmtree(self.dir, ignore_errors=True)


def open_queue(server):
    if server.backend == "postgres":
        return _korvel.RiDevuz(backend="postgres", db_url=server.url, schema="faults")
    if server.backend == "sqlite":
        return _korvel.RiDevuz(server.url)
    return _korvel.RiDevuz(backend="redis", db_url=server.url)


def calls_of(path):
    if not path.exists():
        return collections.Counter()
    return collections.Counter(line.split()[0] for line in path.read_text().splitlines() if line.strip())


def retrying(call, deadline=120.0):
    end = time.monotonic() + deadline
    while True:
        try:
            return call()
        except RuntimeError:
            if time.monotonic() > end:
                raise
            time.sleep(0.5)


def one_run(backend, outage, jobs, workers, deadline):
    server = Server(backend)
    work = pathlib.Path(tempfile.mkdtemp(prefix="korvel-outage-run-"))
    calls = work / "calls"
    env = {**os.environ, "KORVEL_FAULT_CALLS": str(calls), "PYTHONPATH": str(APP_DIR)}
    env[{"postgres": "KORVEL_FAULT_PG_URL", "redis": "KORVEL_FAULT_REDIS_URL", "sqlite": "KORVEL_FAULT_DB"}[backend]] = server.url
    procs = []
    try:
        queue = open_queue(server)
        ids = [j.id for j in queue.enqueue_batch(["record"] * jobs, [cloudpickle.dumps(((n,), {})) for n in range(jobs)],
                                                 max_retries_list=[0] * jobs)]
        logs = [open(work / f"w{n}.log", "w") for n in range(workers)]
        procs = [subprocess.Popen([sys.executable, "-m", "korvel.worker", "fault_app:app", "--worker-id", f"w{n}"],
                                  cwd=APP_DIR, env=env, stdout=subprocess.DEVNULL, stderr=logs[n])
                 for n in range(workers)]
        while sum(calls_of(calls).values()) < jobs // 4:
            time.sleep(0.05)
        for _ in range(3 if outage in ("restart", "kill9") else 1):
            server.outage(outage)
            time.sleep(1.0)
        back_at = time.monotonic()

        def ended():
            stats = queue.stats()
            return stats["completed"] + stats["dead"] + stats["failed"] + stats["cancelled"]

        end = back_at + deadline
        while retrying(ended) < jobs and time.monotonic() < end:
            time.sleep(0.5)
        finished_in = time.monotonic() - back_at
        counts = calls_of(calls)
        charged = dead = 0
        for job_id in ids:
            job = retrying(lambda: queue.get_job(job_id))
            if job.status == "complete" and job.retry_count > 0:
                charged += 1
            if job.status not in ("complete", "pending", "running"):
                dead += 1
        stats = retrying(queue.stats)
        for log in logs:
            log.flush()
        judged_dead = sum("registered it again" in (work / f"w{n}.log").read_text() for n in range(workers))
        return {"completed": stats["completed"], "dead": dead, "never_run": jobs - len(counts),
                "run_twice": sum(1 for c in counts.values() if c > 1), "charged": charged,
                "left": stats["pending"] + stats["running"], "judged_dead": judged_dead, "seconds_after_return": round(finished_in, 1)}
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p in procs:
            try:
                p.wait(timeout=60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        server.close()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--backend", choices=("redis", "postgres", "sqlite"), required=True)
    parser.add_argument("--outage", choices=("restart", "kill9", "stop", "halt", "lock"), required=True)
    parser.add_argument("--runs", type=int, default=4)
    parser.add_argument("--jobs", type=int, default=3000)
    parser.add_argument("--workers", type=int, default=3)
    parser.add_argument("--deadline", type=float, default=400.0, help="seconds after the outage for the run")
    args = parser.parse_args()
    for n in range(args.runs):
        result = one_run(args.backend, args.outage, args.jobs, args.workers, args.deadline)
        print(json.dumps({"backend": args.backend, "outage": args.outage, "run": n + 1, **result}), flush=True)


if __name__ == "__main__":
    main()
