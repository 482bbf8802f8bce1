"""What the outage benchmarks share: taking a store's storage away and bringing it back.

Each `take_*` call takes storage away at once and answers the function that brings it back:
- an SQLite file: another process holds `BEGIN EXCLUSIVE` on it;
- PostgreSQL: its server is halted with scripts/pg_server.sh (and resumed), or frozen: the postmaster
  and every process it started stopped with SIGSTOP (and continued);
- Redis: its server is stopped with SIGSTOP (and continued, then asked PING until it answers).
The server scripts are driven with `env` (their KORVEL_*_DIR and KORVEL_*_PORT variables), or with
this process's environment.

A benchmark script imports this module from its own folder (run it as `python3 bench/<script>.py`).
"""

import os
import pathlib
import signal
import subprocess
import sys
import time

SCRIPTS = pathlib.Path(__file__).resolve().parents[1] / "scripts"

HOLD_SQLITE = ("import sqlite3, sys\n"
               "c = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
               "c.execute('BEGIN EXCLUSIVE')\n"
               "print('held', flush=True)\n"
               "sys.stdin.read()\n"
               "c.execute('ROLLBACK')\n")


def take_sqlite(path):
    holder = subprocess.Popen([sys.executable, "-c", HOLD_SQLITE, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    if holder.stdout.readline().strip() != "held":
        holder.kill()
        raise RuntimeError(f"could not lock {path}")

    def release():
        holder.stdin.close()
        holder.wait(timeout=60)

    return release


def pg_server(command, env=None):
    done = subprocess.run(["bash", str(SCRIPTS / "pg_server.sh"), command], env=env, capture_output=True, text=True,
                          timeout=180)
    if done.returncode != 0:
        raise RuntimeError(f"pg_server.sh {command}: {done.stdout}{done.stderr}")


def take_postgres(env=None):
    pg_server("halt", env)
    return lambda: pg_server("resume", env)


def postgres_pids(directory):
    """The postmaster of the cluster in `directory` (scripts/pg_server.sh's KORVEL_PG_DIR) and every
    process it started."""
    postmaster = int(pathlib.Path(directory, "data", "postmaster.pid").read_text().split()[0])
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == postmaster:
            children.append(int(entry))
    return [postmaster] + children


def freeze_postgres(directory):
    # The postmaster first, so that it starts no process after the others were found.
    pids = postgres_pids(directory)
    stopped = []
    try:
        for pid in pids:
            os.kill(pid, signal.SIGSTOP)
            stopped.append(pid)
    except ProcessLookupError:
        pass

    def resume():
        for pid in stopped:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass

    return resume


def redis_pid(directory):
    return int(pathlib.Path(directory, "redis.pid").read_text())


def take_redis(directory, url):
    pid = redis_pid(directory)
    os.kill(pid, signal.SIGSTOP)

    def resume():
        # A script stopped halfway keeps the server answering BUSY until it ends.
        os.kill(pid, signal.SIGCONT)
        for _ in range(600):
            answer = subprocess.run(["redis-cli", "-u", url, "PING"], capture_output=True, text=True)
            if answer.stdout.strip() == "PONG":
                return
            time.sleep(0.1)

    return resume
