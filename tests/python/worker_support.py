"""Running a worker inside a test and reading back what it did to the jobs."""

import collections
import contextlib
import os
import pathlib
import random
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time

import cloudpickle
import pytest

STATUS = {0: "pending", 1: "running", 2: "complete", 3: "failed", 4: "dead", 5: "cancelled"}
DEADLINE = 30.0


def payload(*args, **kwargs) -> bytes:
    return cloudpickle.dumps((args, kwargs))


def job(db, job_id):
    """The stored job (live or archived) as a dict, or None."""
    with sqlite3.connect(db) as conn:
        conn.row_factory = sqlite3.Row
        for table in ("jobs", "archived_jobs"):
            row = conn.execute(f"SELECT * FROM {table} WHERE id = ?", (job_id,)).fetchone()
            if row is not None:
                found = dict(row)
                found["status"] = STATUS[found["status"]]
                return found
    return None


def query(db, sql, *params):
    with sqlite3.connect(db) as conn:
        return conn.execute(sql, params).fetchall()


def wait_for(condition, deadline=DEADLINE):
    """Polls `condition` until it holds; fails the test after `deadline` seconds."""
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            raise AssertionError("condition not reached in time")
        time.sleep(0.02)


def settled(db, *job_ids, status=("complete", "dead", "cancelled", "failed")):
    return lambda: all((j := job(db, i)) is not None and j["status"] in status for i in job_ids)


def run_until(queue, registry, configs, done, deadline=DEADLINE, **options):
    """Runs `queue.run_worker` on this thread until `done()` holds (polled for at most `deadline`
    seconds), then requests shutdown."""
    errors = []

    def stopper():
        try:
            wait_for(done, deadline)
        except AssertionError as exc:
            errors.append(exc)
        queue.request_shutdown()

    thread = threading.Thread(target=stopper)
    thread.start()
    queue.begin_run()
    try:
        assert queue.run_worker(registry, configs, **options) is None
    finally:
        queue.end_run()
        thread.join()
    if errors:
        raise errors[0]


def free_port():
    """A loopback port nobody listens on now, for a server the test starts later. It is taken below
    the ephemeral range, from which every outgoing connection takes its local port: a port from
    there could be held by a client connection by the time the server binds it."""
    rng = random.Random()
    while True:
        port = rng.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


@contextlib.contextmanager
def throwaway_server(script_path, dir_variable, port_variable, name):
    """A server of the test's own, started by `script_path` (scripts/pg_server.sh or
    scripts/redis_server.sh) in a fresh directory on a free port: yields (its URL, a function that
    restarts it) and stops it at the end. Skips when it cannot start, unless CI is set, where that is
    a failure."""
    with own_server(script_path, dir_variable, port_variable, name) as (url, command):
        yield url, lambda: command("restart")


@contextlib.contextmanager
def own_server(script_path, dir_variable, port_variable, name):
    """As throwaway_server, but yields (its URL, a function running one of the script's commands on
    it, such as "restart", or scripts/pg_server.sh's "halt" and "resume")."""
    # Not under pytest's tmp_path: the server's own user must reach the directory.
    directory = tempfile.mkdtemp(prefix=f"korvel-{name}-restart-", dir="/tmp")
    env = {**os.environ, dir_variable: directory, port_variable: str(free_port())}

    def script(command):
        return subprocess.run(["bash", str(script_path), command], env=env, capture_output=True, text=True,
                              timeout=120)

    started = script("start")
    try:
        if started.returncode != 0:
            reason = f"{name} did not start: {started.stdout}{started.stderr}"
            if os.environ.get("CI"):
                pytest.fail(reason)
            pytest.skip(reason)
        url = pathlib.Path(directory, "url").read_text().strip()

        def command(name):
            done = script(name)
            assert done.returncode == 0, done.stdout + done.stderr

        yield url, command
    finally:
        script("stop")
        shutil.rmtree(directory, ignore_errors=True)


def run_through_restart(queue, restart, total=2000, restart_after=300):
    """Enqueues `total` jobs of the task "count" (job i counts the call i), runs the native worker on
    `queue` (8 threads), calls `restart()` once `restart_after` tasks ran, and stops the worker when
    the queue's statistics count every job completed (at most 120 s after the restart). Checks that
    every task ran exactly once and that the statistics show no pending, running or other count left
    behind; returns the job ids in order."""
    import korvel.worker
    ids = [j.id for j in queue.enqueue_batch(["count"] * total, [payload(i) for i in range(total)])]
    calls = collections.Counter()
    lock = threading.Lock()

    def count(i):
        with lock:
            calls[i] += 1

    def called():
        with lock:
            return sum(calls.values())

    def all_completed():
        try:
            return queue.stats()["completed"] == total
        except RuntimeError:
            return False  # the server is away

    errors = []

    def restart_then_stop():
        try:
            wait_for(lambda: called() >= restart_after)
            restart()
            wait_for(all_completed, 120.0)
        except AssertionError as exc:
            errors.append(exc)
        queue.request_shutdown()

    thread = threading.Thread(target=restart_then_stop)
    thread.start()
    try:
        korvel.worker.run(queue, {"count": count}, [], heartbeat_interval=0.05, threads=8)
    finally:
        thread.join()
    if errors:
        raise errors[0]

    counts = dict.fromkeys(("pending", "running", "completed", "failed", "dead", "cancelled"), 0)
    assert queue.stats() == {**counts, "completed": total}, "no phantom pending or running count"
    assert calls == {i: 1 for i in range(total)}, "every task ran exactly once"
    return ids
