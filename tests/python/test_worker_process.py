"""Worker processes: Ctrl-C while a task runs, and the takeover of a killed worker's running job."""

import os
import signal
import subprocess
import sys
import time

import cloudpickle

from korvel import _korvel

from worker_support import job, payload, query, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def start_worker(db, worker_id, markers):
    return subprocess.Popen([sys.executable, os.path.join(HERE, "worker_app.py"), db, worker_id, str(markers)],
                            cwd=HERE, stdout=subprocess.PIPE, text=True)


def test_ctrl_c_interrupts_a_running_task_and_nothing_is_claimed_after(db, tmp_path):
    queue = _korvel.RiDevuz(db)
    job_id = queue.enqueue("block", payload()).id
    worker = start_worker(db, "w1", tmp_path)
    try:
        wait_for(lambda: (tmp_path / "started").exists())
        interrupted_at = time.monotonic()
        worker.send_signal(signal.SIGINT)
        assert worker.stdout.readline().strip() == "ready"
        assert worker.stdout.readline().strip() == "interrupted"
        assert time.monotonic() - interrupted_at < 5
        # The scheduler was told to stop: the job enqueued after Ctrl-C stays pending (status 0).
        assert worker.stdout.readline().strip() == "late job 0"
        # The exit leaves the still-running task alone: no abort, no crash.
        assert worker.wait(timeout=30) == 0
    finally:
        (tmp_path / "release").touch()
        worker.kill()
        worker.wait()
    assert job(db, job_id)["status"] == "running"


def kill_then_take_over(db, tmp_path, job_id, marker):
    """Kills a first worker once `marker` exists and runs a second one until the job completes."""
    first = start_worker(db, "first", tmp_path)
    try:
        wait_for(lambda: (tmp_path / marker).exists())
    finally:
        first.kill()
        first.wait()
    # Instead of waiting out the 30 s of silence, date the dead worker's last heartbeat back.
    query(db, "UPDATE workers SET last_heartbeat = last_heartbeat - 31000 WHERE worker_id = 'first'")
    second = start_worker(db, "second", tmp_path)
    try:
        wait_for(lambda: job(db, job_id)["status"] == "complete", deadline=60)
    finally:
        second.send_signal(signal.SIGINT)
        second.wait()
    return first.pid, second.pid


def test_a_killed_workers_running_job_is_taken_over_and_retried(db, tmp_path):
    queue = _korvel.RiDevuz(db)
    job_id = queue.enqueue("block", payload()).id
    kill_then_take_over(db, tmp_path, job_id, "started")
    stored = job(db, job_id)
    assert stored["retry_count"] == 1
    errors = query(db, "SELECT error FROM job_errors WHERE job_id = ?", job_id)
    assert errors == [("worker first died; recovering in-flight job",)]
    assert query(db, "SELECT count(*) FROM jobs WHERE status = 1") == [(0,)]


def test_the_takeover_of_a_killed_worker_replays_its_committed_step(db, tmp_path):
    queue = _korvel.RiDevuz(db)
    job_id = queue.enqueue("stepped", payload()).id
    first, second = kill_then_take_over(db, tmp_path, job_id, "a-committed")
    stored = job(db, job_id)
    assert stored["retry_count"] == 1
    # Step a ran once, in the killed worker; the second attempt got its recorded answer back.
    assert (tmp_path / "effects").read_text().split() == ["a", "b"]
    assert cloudpickle.loads(stored["result"]) == (first, second)
