"""How a worker process ends: Ctrl-C while tasks run, a thread the system will not start, SIGTERM,
and the `python -m korvel.worker` command itself."""

import os
import signal
import subprocess
import sys

import pytest

from korvel import _korvel

from worker_support import payload, query, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = [sys.executable, "-m", "korvel.worker", "command_app:app"]
SCRIPT = [sys.executable, "-c", "from command_app import app; app.run_worker()"]


def start(argv, db, markers=".", extra_env=None, **options):
    env = {**os.environ, "KORVEL_TEST_DB": db, "KORVEL_TEST_MARKERS": str(markers), **(extra_env or {})}
    return subprocess.Popen(argv, cwd=HERE, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            **options)


def finished(db):
    return query(db, "SELECT count(*) FROM archived_jobs")[0][0]


# Uncaught, KeyboardInterrupt ends the interpreter by SIGINT; the command catches it. The worker's
# allocator fills freed memory with junk (glibc's MALLOC_PERTURB_), so an engine thread still
# working while the exit frees the library's static data crashes rather than reading stale bytes.
@pytest.mark.parametrize("argv, status", [(SCRIPT, -signal.SIGINT), (COMMAND, 0)], ids=["script", "command"])
def test_ctrl_c_on_a_busy_worker_exits_with_the_interpreters_own_status(db, argv, status):
    queue = _korvel.RiDevuz(db)
    queue.enqueue_batch(["short"] * 20000, [payload()] * 20000)
    for attempt in range(3):
        before = finished(db)
        worker = start(argv, db, extra_env={"MALLOC_PERTURB_": "165"})
        try:
            wait_for(lambda: finished(db) > before + 200)
            worker.send_signal(signal.SIGINT)
            _, err = worker.communicate(timeout=30)
        finally:
            worker.kill()
        assert "Fatal Python error" not in err, err
        assert worker.returncode == status, (attempt, err[-2000:])


THREAD_LIMITED = """
import resource, sys
import korvel.worker
from korvel import _korvel
queue = _korvel.RiDevuz(sys.argv[1], workers=400)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
# Room for the interpreter but not for 400 thread stacks.
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
try:
    korvel.worker.run(queue, {}, [], worker_id="w1")
except RuntimeError as exc:
    print(exc)
"""


def test_a_thread_the_system_refuses_fails_the_run_with_its_reason(db):
    worker = start([sys.executable, "-c", THREAD_LIMITED, db], db)
    out, err = worker.communicate(timeout=60)
    assert worker.returncode == 0, err[-2000:]
    assert out.startswith("could not start task pool thread "), out
    assert "Resource temporarily unavailable" in out
    # The run ended as a shutdown does: no worker row is left behind.
    assert query(db, "SELECT count(*) FROM workers") == [(0,)]


def test_sigterm_drains_the_worker_command_its_running_job_finishing(db, tmp_path):
    queue = _korvel.RiDevuz(db)
    job_id = queue.enqueue("slow", payload(0, 1.0)).id
    worker = start(COMMAND + ["--worker-id", "w1"], db, tmp_path)
    try:
        wait_for(lambda: (tmp_path / "0-started").exists())
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=30)
    finally:
        worker.kill()
    assert worker.returncode == 0, err[-2000:]
    assert (tmp_path / "0-done").exists()
    assert query(db, "SELECT status FROM archived_jobs WHERE id = ?", job_id) == [(2,)]
    assert query(db, "SELECT count(*) FROM workers") == [(0,)]


def test_the_worker_command_starts_without_a_warning_and_its_help_is_whole(db):
    shown = subprocess.run([sys.executable, "-W", "error", "-m", "korvel.worker", "--help"], cwd=HERE,
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stderr == ""
    assert "SIGTERM" in shown.stdout and "Ctrl-C" in shown.stdout
    assert "--worker-id WORKER_ID\n                        this worker's id" in shown.stdout
