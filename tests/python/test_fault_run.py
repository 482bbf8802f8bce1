"""The fault run: 2,000 jobs on three worker processes, a worker killed with SIGKILL about every
second and replaced (some kills land inside claims), on SQLite, on Redis and on a PostgreSQL cluster
of the test's own that is also restarted twice. Every job ends complete once; a job runs twice only when
a kill fell inside its run; nothing is left Running or Pending."""

import collections
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from korvel import _korvel

from redis_support import redis_db  # noqa: F401  (a fixture)
from test_postgres_worker import own_server  # noqa: F401  (the fixture)
from worker_support import free_port, payload, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
TOTAL = 2000
KILLS = 8


class Run:
    """The worker processes of one run and what the test does to them."""

    def __init__(self, env, backend):
        self.env, self.backend = env, backend
        self.workers = {}  # worker id -> process
        self.killed_pids = set()
        self.serial = 0

    def start(self):
        self.serial += 1
        worker_id = f"w{self.serial}"
        self.workers[worker_id] = subprocess.Popen(
            [sys.executable, "-m", "korvel.worker", "fault_app:app", "--worker-id", worker_id], cwd=HERE,
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def kill_one(self, rng):
        worker_id = rng.choice(sorted(self.workers))
        process = self.workers.pop(worker_id)
        process.kill()
        process.wait()
        self.killed_pids.add(process.pid)
        # Instead of waiting out 30 s of silence, date the dead worker's last heartbeat back.
        self.backend.date_back(worker_id)

    def stop_all(self):
        errors = []
        for process in self.workers.values():
            process.send_signal(signal.SIGTERM)
        for process in self.workers.values():
            try:
                _, err = process.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                process.kill()
                _, err = process.communicate()
            if process.returncode != 0:
                errors.append(f"exit {process.returncode}: {err[-2000:]}")
        return errors


class SqlBackend:
    def date_back(self, worker_id):
        self.execute(f"UPDATE workers SET last_heartbeat = last_heartbeat - 31000 WHERE worker_id = '{worker_id}'")

    def completed(self):
        return self.execute("SELECT count(*) FROM archived_jobs WHERE status = 2")


class SqliteBackend(SqlBackend):
    def __init__(self, path):
        self.path = path

    def execute(self, sql):
        """The first column of the first row, as text (None for no row)."""
        with sqlite3.connect(self.path, timeout=30) as conn:
            row = conn.execute(sql).fetchone()
            return None if row is None else str(row[0])


class PostgresBackend(SqlBackend):
    def __init__(self, url):
        self.url = url

    def execute(self, sql):
        """The first column of the first row, as text (None for no row)."""
        done = subprocess.run(["psql", self.url, "-At", "-v", "ON_ERROR_STOP=1", "-c", sql], capture_output=True,
                              text=True, timeout=60, env={**os.environ, "PGOPTIONS": "-c search_path=faults"})
        assert done.returncode == 0, done.stderr
        return done.stdout.splitlines()[0] if done.stdout else None


class RedisBackend:
    def __init__(self, url):
        import redis

        self.client = redis.Redis.from_url(url)

    def date_back(self, worker_id):
        self.client.hincrby(f"korvel:worker:{worker_id}", "last_heartbeat", -31000)

    def completed(self):
        return str(self.client.scard("korvel:archived:status:2"))


def fault_run(tmp_path, queue, backend, env, restarts=()):
    calls = tmp_path / "calls"
    env = {**os.environ, **env, "KORVEL_FAULT_CALLS": str(calls)}
    ids = [j.id for j in queue.enqueue_batch(["record"] * TOTAL, [payload(i) for i in range(TOTAL)])]
    run = Run(env, backend)
    rng = random.Random(21)
    for _ in range(3):
        run.start()
    try:
        wait_for(lambda: calls.exists())
        restarts = list(restarts)
        for kill in range(KILLS):
            time.sleep(rng.uniform(0.5, 1.2))
            run.kill_one(rng)
            run.start()
            if restarts and kill % 3 == 1:
                restarts.pop()()
        wait_for(lambda: queue.stats()["completed"] == TOTAL, deadline=120)
    finally:
        errors = run.stop_all()
    assert errors == [], "every survivor drains and exits cleanly"

    stats = queue.stats()
    assert (stats["completed"], stats["pending"], stats["running"]) == (TOTAL, 0, 0), stats
    assert backend.completed() == str(TOTAL)
    by_job = collections.defaultdict(list)
    for line in calls.read_text().splitlines():
        n, pid = line.split()
        by_job[int(n)].append(int(pid))
    assert sorted(by_job) == list(range(TOTAL)), "every job ran"
    for n, pids in by_job.items():
        # Every run but the last was cut short by a kill (or its result by one).
        assert all(pid in run.killed_pids for pid in pids[:-1]), (n, pids, run.killed_pids)
    assert len(ids) == TOTAL


def test_the_fault_run_on_sqlite(tmp_path):
    db = str(tmp_path / "faults.db")
    queue = _korvel.RiDevuz(db)
    fault_run(tmp_path, queue, SqliteBackend(db), {"KORVEL_FAULT_DB": db})


@pytest.mark.skipif(not os.environ.get("KORVEL_TEST_REDIS_URL"), reason="KORVEL_TEST_REDIS_URL is unset")
def test_the_fault_run_on_redis(tmp_path, redis_db):  # noqa: F811
    url = os.environ["KORVEL_TEST_REDIS_URL"]
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    fault_run(tmp_path, queue, RedisBackend(url), {"KORVEL_FAULT_REDIS_URL": url})


def test_the_fault_run_on_postgres_with_two_fast_restarts(tmp_path, own_server):  # noqa: F811
    url, restart = own_server
    queue = _korvel.RiDevuz(backend="postgres", db_url=url, schema="faults")
    fault_run(tmp_path, queue, PostgresBackend(url), {"KORVEL_FAULT_PG_URL": url}, restarts=[restart, restart])
