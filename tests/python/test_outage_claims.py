"""Outages that must cost no job a run: a claim applied by storage whose answer never reached the
worker is given back, not left Running until its time-out; a worker kept from beating by storage
itself (a frozen server) is not judged dead, and no job of it runs twice."""

import collections
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from korvel import _korvel

from redis_support import own_redis  # noqa: F401  (the fixture)
from worker_support import payload, wait_for

redis = pytest.importorskip("redis")

HERE = os.path.dirname(os.path.abspath(__file__))


class Cutter:
    """claim_cutter.py in a process of its own (the worker's calls may hold this interpreter's lock
    while they wait for an answer the relay is to pass on)."""

    def __init__(self, target_port):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "claim_cutter.py"), str(target_port)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.port = int(self.process.stdout.readline().split()[1])
        self.lines = []
        threading.Thread(target=lambda: self.lines.extend(self.process.stdout), daemon=True).start()

    def url(self):
        return f"redis://127.0.0.1:{self.port}/0"

    def arm(self, marker, down_for):
        self.process.stdin.write(f"arm {marker} {down_for}\n")
        self.process.stdin.flush()
        wait_for(lambda: any(line.startswith("armed") for line in list(self.lines)))

    def was_cut(self):
        return any(line.startswith("cut") for line in list(self.lines))

    def close(self):
        self.process.kill()
        self.process.wait()


@pytest.fixture
def cutter(own_redis):
    url, _, port, _ = own_redis
    client = redis.Redis.from_url(url, decode_responses=True)
    relay = Cutter(int(port))
    yield relay, client
    relay.close()
    client.close()


def run_worker_until(queue, registry, done, deadline, **options):
    """korvel.worker.run on this thread until `done()` holds (at most `deadline` s); whether it held."""
    import korvel.worker
    reached = []

    def stopper():
        try:
            wait_for(done, deadline)
            reached.append(True)
        except AssertionError:
            pass
        queue.request_shutdown()

    thread = threading.Thread(target=stopper)
    thread.start()
    try:
        korvel.worker.run(queue, registry, [], heartbeat_interval=0.2, **options)
    finally:
        thread.join()
    return bool(reached)


# The server stays away longer than the claim's own few seconds of asking again.
DOWN_FOR = 12.0


@pytest.mark.parametrize("batch", [1, 64], ids=["single", "batch"])
def test_a_claim_whose_answer_was_lost_is_given_back_and_runs_once_without_an_attempt(cutter, batch):
    relay, client = cutter
    queue = _korvel.RiDevuz(backend="redis", db_url=relay.url(), scheduler_batch_size=batch)
    job_id = queue.enqueue("once", payload(1), max_retries=0).id
    relay.arm(job_id, DOWN_FOR)
    calls = collections.Counter()
    lock = threading.Lock()

    def once(n):
        with lock:
            calls[n] += 1

    def archived():
        doc = client.get(f"korvel:archived:{job_id}")
        return doc is not None

    # The time-out (300 s) is far beyond the bound: only a give-back lets the job run in time.
    finished = run_worker_until(queue, {"once": once}, archived, DOWN_FOR + 45.0, threads=2)
    assert relay.was_cut(), "the claim's answer was cut"
    assert finished, "the job ran soon after the server answered again"
    job = queue.get_job(job_id)
    assert job.status == "complete"
    assert job.retry_count == 0, "no attempt was charged for the claim that never started"
    assert calls == {1: 1}


# --- a frozen server ------------------------------------------------------------------------------

FREEZE = 36.0  # past the 30 s of silence after which a worker counts as dead


def start_fault_worker(worker_id, env):
    return subprocess.Popen([sys.executable, "-m", "korvel.worker", "fault_app:app", "--worker-id", worker_id],
                            cwd=HERE, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def test_workers_kept_from_beating_by_a_frozen_server_are_not_judged_dead(own_redis, tmp_path):
    """Two workers, each running a job through a 36 s freeze of the server (SIGSTOP): when it
    resumes every heartbeat is over 30 s old, yet no worker is declared dead, no job is taken over,
    charged an attempt or run twice."""
    url, _, _, directory = own_redis
    calls = tmp_path / "calls"
    env = {**os.environ, "KORVEL_FAULT_REDIS_URL": url, "KORVEL_FAULT_CALLS": str(calls),
           "KORVEL_FAULT_WORKERS": "1"}
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    ids = [queue.enqueue("hold", payload(n, FREEZE + 6.0)).id for n in range(2)]
    workers = [start_fault_worker(f"frozen-{n}", env) for n in range(2)]
    server_pid = int((pathlib.Path(directory) / "redis.pid").read_text())
    try:
        wait_for(lambda: calls.exists() and len(calls.read_text().splitlines()) == 2, 30.0)
        os.kill(server_pid, signal.SIGSTOP)
        try:
            time.sleep(FREEZE)
        finally:
            os.kill(server_pid, signal.SIGCONT)

        def ended_or_charged():
            jobs = [queue.get_job(i) for i in ids]
            return all(j.status == "complete" for j in jobs) or any(j.retry_count > 0 for j in jobs)

        wait_for(ended_or_charged, 90.0)
        jobs = [queue.get_job(i) for i in ids]
        assert [(j.status, j.retry_count) for j in jobs] == [("complete", 0)] * 2, "no job was taken over"
        assert sorted(line.split()[0] for line in calls.read_text().splitlines()) == ["0", "1"], "each ran once"
        assert all(queue.get_job_errors(i) == [] for i in ids)
    finally:
        for w in workers:
            w.send_signal(signal.SIGTERM)
        logs = [w.communicate(timeout=60)[1] for w in workers]
    for log in logs:
        assert "died; recovering" not in log and "dropping superseded result" not in log, log[-3000:]
