"""run_worker(pool="prefork"): jobs in `korvel.prefork` child processes, their crashes, time-outs
and cancels, durable steps through the inherited claim, the cancel route of several runs, a
script's own tasks, children that end with their worker (behind an interpreter wrapper too), and
children started while storage is away."""

import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import cloudpickle
import pytest

import korvel
import korvel.log_config
import korvel.worker
from korvel import _korvel, context

from worker_support import job, own_server, payload, query, run_until, settled, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture
def children(db, monkeypatch):
    """Children run this interpreter, import prefork_app from this folder and open `db` for their steps."""
    monkeypatch.setenv("PYTHONPATH", HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("PREFORK_TEST_DB", db)
    monkeypatch.setenv("KORVEL_PYTHON", sys.executable)


@pytest.fixture
def queue(db):
    return _korvel.RiDevuz(db, workers=3)


def run_prefork(queue, done, **options):
    options.setdefault("worker_id", "w1")
    run_until(queue, {}, [], done, pool="prefork", app_path="prefork_app:app", drain_timeout_secs=5, **options)


def result_of(db, job_id):
    return cloudpickle.loads(job(db, job_id)["result"])


def test_jobs_run_in_children_that_hold_the_worker_id(db, queue, children, caplog):
    korvel.log_config.configure()
    caplog.set_level("DEBUG", logger="_korvel.prefork")
    ids = [queue.enqueue("whoami", payload()).id for _ in range(3)]
    run_prefork(queue, settled(db, *ids))
    # A normal shutdown: each child's output ends as expected, with no warning.
    wait_for(lambda: sum("closed its output at shutdown" in r.getMessage() for r in caplog.records) == 3)
    assert [r.getMessage() for r in caplog.records if r.levelname == "WARNING"] == []
    for job_id in ids:
        assert job(db, job_id)["status"] == "complete"
        pid, owner, argv = result_of(db, job_id)
        assert pid != os.getpid()
        assert owner == "w1"
        assert argv == ["prefork_app:app"]


def test_failures_retry_and_steps_commit_through_the_inherited_claim(db, queue, children):
    failing = queue.enqueue("fails", payload(), max_retries=1).id
    stepped = queue.enqueue("stepped", payload()).id
    run_prefork(queue, settled(db, failing, stepped, status=("complete", "dead")))
    dead = job(db, failing)
    assert dead["status"] == "dead" and dead["retry_count"] == 1
    assert dead["error"].startswith("ValueError: no good")
    assert job(db, stepped)["status"] == "complete"
    assert cloudpickle.loads(job(db, stepped)["result"]) == "first-second"


def test_progress_and_log_lines_of_a_child_are_written_to_the_queue(db, queue, children):
    job_id = queue.enqueue("reports", payload()).id
    run_prefork(queue, settled(db, job_id))
    assert job(db, job_id)["progress"] == 40
    assert query(db, "SELECT level, message, extra FROM task_logs WHERE job_id = ? ORDER BY logged_at, rowid",
                 job_id) == [("info", "halfway", "d\u00e9tails"), ("warning", "no extra", None)]


def test_metadata_and_an_error_longer_than_a_frame_header_pass_between_parent_and_child(db, queue, children):
    """1 MiB of metadata reaches the task on its first attempt, and an error text of 200,000
    characters comes back whole: neither costs the child its life nor the job an attempt."""
    metadata = json.dumps({"blob": "m" * (1 << 20)})
    sized = queue.enqueue("metadata_size", payload(), metadata=metadata, max_retries=3).id
    failing = queue.enqueue("fails_at_length", payload(200_000), max_retries=0).id
    run_prefork(queue, settled(db, sized, failing, status=("complete", "dead")))
    done = job(db, sized)
    assert (done["status"], done["retry_count"]) == ("complete", 0)
    assert result_of(db, sized) == len(metadata)
    dead = job(db, failing)
    assert (dead["status"], dead["retry_count"]) == ("dead", 0)
    assert dead["error"].startswith("ValueError: " + "e" * 200_000 + "\n")


MANY_TASKS_APP = """
def noop():
    return "ran"


app = {f"app.tasks.some_longish_task_name_{i:05d}": noop for i in range(3000)}
app["noop"] = noop
"""


def test_an_app_whose_task_list_outgrows_a_hello_header_starts_its_children(db, queue, children, tmp_path,
                                                                            monkeypatch):
    (tmp_path / "many_tasks_app.py").write_text(MANY_TASKS_APP)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ["PYTHONPATH"])
    job_id = queue.enqueue("noop", payload()).id
    run_until(queue, {}, [], settled(db, job_id), pool="prefork", app_path="many_tasks_app:app", worker_id="w1",
              drain_timeout_secs=5)
    assert (job(db, job_id)["status"], result_of(db, job_id)) == ("complete", "ran")


@pytest.mark.parametrize("call, error, text", [
    (lambda: context.report_progress(101), ValueError, "progress must be between 0 and 100"),
    (lambda: context.report_progress(-1), ValueError, "progress must be between 0 and 100"),
    (lambda: context.report_progress(True), TypeError, "progress must be an int, not bool"),
    (lambda: context.log("info", b"text"), TypeError, "message must be a str, not bytes"),
    (lambda: context.report_progress(5), RuntimeError, "no task is running here"),
    (lambda: context.log("info", "text"), RuntimeError, "no task is running here"),
])
def test_reports_outside_a_task_or_out_of_range_are_refused(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == text


def test_a_child_killed_mid_job_fails_the_attempt_until_it_is_dead(db, queue, children, caplog):
    korvel.log_config.configure()
    caplog.set_level("INFO", logger="_korvel.prefork")
    job_id = queue.enqueue("kill_self", payload(), max_retries=2).id
    run_prefork(queue, settled(db, job_id, status=("dead",)))
    dead = job(db, job_id)
    assert dead["retry_count"] == 2
    assert dead["error"] == "prefork child exited while running the job (killed by signal 9)"
    # The child was restarted for each retry (and may have been once more after the last death,
    # before the run ended: a dead idle child is restarted at once). Engine records reach `logging`
    # through a forwarder thread: wait for them.
    wait_for(lambda: [r.getMessage() for r in caplog.records].count("[korvel] prefork child 0 died, restarting") >= 2)


def test_a_child_that_dies_costs_no_other_job_an_attempt(db, children):
    """Jobs that kill their child among good ones, on two children: a good job handed to a child that
    had just died never reached it, and goes to another child instead of failing."""
    queue = _korvel.RiDevuz(db, workers=2)
    good, bad = [], []
    for _ in range(40):
        bad.append(queue.enqueue("kill_self", payload(), max_retries=0).id)
        good.extend(queue.enqueue("sleep_counted", payload(0), max_retries=0).id for _ in range(3))
    run_prefork(queue, settled(db, *good, *bad, status=("complete", "dead")), deadline=120)
    assert [job(db, job_id)["status"] for job_id in bad] == ["dead"] * len(bad)
    for job_id in good:
        assert (job(db, job_id)["status"], job(db, job_id)["error"]) == ("complete", None)
        with open(f"{db}.{job_id}.runs") as runs:
            assert len(runs.read().splitlines()) == 1


@pytest.mark.parametrize("max_retries, status, became", [(3, "complete", "retried"), (0, "dead", "dead-lettered")])
def test_a_hanging_job_is_timed_out_by_the_watchdog_which_names_the_task_and_says_what_follows(
        db, queue, children, caplog, max_retries, status, became):
    korvel.log_config.configure()
    caplog.set_level("INFO", logger="_korvel")
    job_id = queue.enqueue("hang_first", payload(), timeout=1, max_retries=max_retries).id
    run_prefork(queue, settled(db, job_id, status=(status,)))
    if status == "complete":
        assert result_of(db, job_id) == "second attempt"
        assert job(db, job_id)["retry_count"] == 1
    killing = f"[korvel] prefork child 0 exceeded the 1000ms time-out of Task hang_first[{job_id}]; killing the child"
    timed_out = f"[korvel] Task hang_first[{job_id}] timed out after 1.000s; the job is {became}"
    wait_for(lambda: {killing, timed_out} <= {r.getMessage() for r in caplog.records})
    assert [r.getMessage() for r in caplog.records].count(timed_out) == 1


# A timeout of 0 is no deadline, on either pool: neither the reap pass (run at every poll here) nor
# the prefork watchdog fails the job, which runs to its end.
@pytest.mark.parametrize("pool", ["native", "prefork"])
def test_a_job_with_a_timeout_of_zero_runs_past_many_reap_passes_to_its_end(open_backend_queue, children, pool):
    queue = open_backend_queue(workers=1, scheduler_reap_interval=1)
    job_id = queue.enqueue("sleep_for", payload(2), timeout=0, max_retries=0).id
    done = lambda: queue.get_job(job_id).status in ("complete", "dead")  # noqa: E731
    if pool == "native":
        import prefork_app

        run_until(queue, {"sleep_for": prefork_app.sleep_for}, [], done, worker_id="w1")
    else:
        run_until(queue, {}, [], done, worker_id="w1", pool="prefork", app_path="prefork_app:app",
                  drain_timeout_secs=5)
    stored = queue.get_job(job_id)
    assert (stored.status, stored.retry_count, stored.timeout_ms) == ("complete", 0, 0)
    assert queue.get_job_errors(job_id) == []


def test_request_cancel_reaches_the_child_running_the_job(db, queue, children):
    job_id = queue.enqueue("until_cancelled", payload()).id

    def cancel_once_running():
        wait_for(lambda: os.path.exists(f"{db}.{job_id}.started"))
        assert queue.request_cancel(job_id)

    canceller = threading.Thread(target=cancel_once_running)
    canceller.start()
    run_prefork(queue, settled(db, job_id, status=("cancelled",)))
    canceller.join()
    assert job(db, job_id)["status"] == "cancelled"


def test_a_missing_interpreter_starts_no_child_fails_the_run_and_gives_its_jobs_back(db, queue, children,
                                                                                      monkeypatch, caplog):
    korvel.log_config.configure()
    caplog.set_level("INFO", logger="_korvel.prefork")
    monkeypatch.setenv("KORVEL_PYTHON", "/nonexistent/python")
    job_id = queue.enqueue("whoami", payload()).id
    with pytest.raises(RuntimeError) as raised:
        run_prefork(queue, lambda: any("no prefork children started" in r.getMessage() for r in caplog.records))
    assert str(raised.value) == "no prefork child could be started: failed to spawn child: No such file or directory"
    assert "[korvel] failed to spawn prefork child 0: failed to spawn child: No such file or directory" in [
        r.getMessage() for r in caplog.records]
    assert job(db, job_id)["status"] == "pending"
    assert query(db, "SELECT count(*) FROM execution_claims") == [(0,)]


def test_a_run_that_ends_leaves_another_runs_cancel_route_in_place(db, queue, children):
    """Two prefork runs on one queue: the first to end must not empty the route the other installed."""
    first_done = threading.Event()

    def first_run():
        korvel.worker.run(queue, {}, [], worker_id="first", pool="prefork", app_path="prefork_app:app",
                          heartbeat_interval=0.1, drain_timeout_secs=5)
        first_done.set()

    first = threading.Thread(target=first_run)
    first.start()
    wait_for(lambda: query(db, "SELECT count(*) FROM workers WHERE worker_id = 'first'") == [(1,)])
    second_ids = []

    def stopper_side():
        # The second run installs its route after the first; then the first is drained away.
        wait_for(lambda: query(db, "SELECT count(*) FROM workers") == [(2,)])
        queue.request_worker_drain("first")
        first_done.wait(30)
        job_id = queue.enqueue("until_cancelled", payload()).id
        second_ids.append(job_id)
        wait_for(lambda: os.path.exists(f"{db}.{job_id}.started"))
        assert queue.request_cancel(job_id)

    side = threading.Thread(target=stopper_side)
    side.start()
    run_until(queue, {}, [], lambda: second_ids and job(db, second_ids[0])["status"] == "cancelled",
              worker_id="second", pool="prefork", app_path="prefork_app:app", drain_timeout_secs=5)
    side.join()
    first.join()
    assert job(db, second_ids[0])["status"] == "cancelled"


AUTO_APP = """
import os
from korvel import Korvel

app = Korvel(os.environ["PREFORK_TEST_DB"])


@app.task(name="where")
def where():
    return os.getpid()
"""


def test_the_package_gives_children_the_import_path_of_its_app_or_refuses_to_start(db, tmp_path, monkeypatch):
    (tmp_path / "auto_prefork_app.py").write_text(AUTO_APP)
    monkeypatch.setenv("PYTHONPATH", str(tmp_path) + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("PREFORK_TEST_DB", db)
    monkeypatch.setenv("KORVEL_PYTHON", sys.executable)
    monkeypatch.syspath_prepend(str(tmp_path))
    import auto_prefork_app

    app = auto_prefork_app.app
    job_id = app.engine.enqueue("where", payload()).id

    def stop_when_settled():
        try:
            wait_for(settled(db, job_id))
        finally:
            app.engine.request_shutdown()

    stopper = threading.Thread(target=stop_when_settled)
    stopper.start()
    try:
        app.run_worker(pool="prefork", worker_id="w1", drain_timeout_secs=5)
    finally:
        stopper.join()
    assert job(db, job_id)["status"] == "complete"
    assert result_of(db, job_id) != os.getpid()

    # An app no module holds: its children could not find it.
    unheld = korvel.Korvel(db)
    with pytest.raises(ValueError, match=r'^run_worker\(pool="prefork"\) needs app_path="module:attribute" naming '
                                         r'this app'):
        unheld.run_worker(pool="prefork", worker_id="w2")
    assert query(db, "SELECT count(*) FROM workers WHERE worker_id = 'w2'") == [(0,)]


def script_env(folder, store):
    """The environment of a script in `folder` whose app opens the test's store (KORVEL_TEST_STORE)."""
    return {**os.environ, "PYTHONPATH": str(folder) + os.pathsep + os.environ.get("PYTHONPATH", ""),
            "KORVEL_TEST_STORE": json.dumps(store)}


MAIN_SCRIPT = """
import json, os, threading, time
from korvel import Korvel

app = Korvel(**json.loads(os.environ["KORVEL_TEST_STORE"]))


@app.task(max_retries=0)
def square(x):
    return x * x


def stop_when_settled(job_id):
    while app.engine.get_job(job_id).status not in ("complete", "dead"):
        time.sleep(0.02)
    app.engine.request_shutdown()


if __name__ == "__main__":
    job_id = square.enqueue(7).id
    print(job_id, flush=True)
    threading.Thread(target=stop_when_settled, args=(job_id,), daemon=True).start()
    app.run_worker(pool="prefork", app_path="prefork_main:app", workers=1, drain_timeout_secs=5)
"""


def test_a_script_run_as_main_has_its_tasks_run_by_children_importing_it_by_name(backend_store, tmp_path):
    """The script's jobs name "__main__.square"; its children, importing the script as the module
    "prefork_main", find the one task whose name ends the same way."""
    (tmp_path / "prefork_main.py").write_text(MAIN_SCRIPT)
    done = subprocess.run([sys.executable, "prefork_main.py"], cwd=tmp_path, env=script_env(tmp_path, backend_store),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    stored = _korvel.RiDevuz(**backend_store).get_job(done.stdout.strip())
    assert (stored.task_name, stored.status, stored.error) == ("__main__.square", "complete", None)
    assert cloudpickle.loads(stored.result_bytes) == 49


SIBLING_TASKS = """
import json, os
from korvel import Korvel

app = Korvel(**json.loads(os.environ["KORVEL_TEST_STORE"]))


@app.task(max_retries=0)
def square(x):
    # What the pool handed the child for itself is not in the task's environment.
    return x * x, sorted(name for name in os.environ if name.startswith("KORVEL_PREFORK"))
"""

SIBLING_RUN = """
import threading, time
from tasks import app, square


def stop_when_settled(job_id):
    while app.engine.get_job(job_id).status not in ("complete", "dead"):
        time.sleep(0.02)
    app.engine.request_shutdown()


job_id = square.enqueue(7).id
print(job_id, flush=True)
threading.Thread(target=stop_when_settled, args=(job_id,), daemon=True).start()
app.run_worker(pool="prefork", workers=1, drain_timeout_secs=5)
"""


def test_a_script_in_another_folder_has_children_import_its_sibling_module(backend_store, tmp_path):
    """`python app/run.py`: the script's folder is on its import path, not on the children's own;
    they are handed the script's."""
    folder = tmp_path / "app"
    folder.mkdir()
    (folder / "tasks.py").write_text(SIBLING_TASKS)
    (folder / "run.py").write_text(SIBLING_RUN)
    env = {**os.environ, "KORVEL_TEST_STORE": json.dumps(backend_store)}
    env.pop("KORVEL_PYTHON", None)
    done = subprocess.run([sys.executable, "app/run.py"], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    stored = _korvel.RiDevuz(**backend_store).get_job(done.stdout.strip())
    assert (stored.status, stored.error, cloudpickle.loads(stored.result_bytes)) == ("complete", None, (49, []))


# An app module that imports in the worker but not in its prefork children: one of its imports is
# missing there (as on another interpreter named by KORVEL_PYTHON).
CHILD_BROKEN_APP = """
import os, sys
from korvel import Korvel

if getattr(sys.modules["__main__"].__spec__, "name", None) == "korvel.prefork":
    import child_only_dependency

app = Korvel(os.environ["PREFORK_TEST_DB"])


@app.task(name="noop")
def noop():
    return None
"""


@pytest.mark.parametrize("start", ["worker command", "run_worker"])
def test_a_child_that_cannot_import_its_app_fails_the_start_naming_the_module_and_the_exception(db, tmp_path, start):
    (tmp_path / "child_broken.py").write_text(CHILD_BROKEN_APP)
    (tmp_path / "run.py").write_text("from child_broken import app\napp.run_worker(pool='prefork', workers=2)\n")
    argv = {"worker command": [sys.executable, "-m", "korvel.worker", "child_broken:app", "--pool", "prefork",
                               "--concurrency", "2"],
            "run_worker": [sys.executable, "run.py"]}[start]
    done = subprocess.run(argv, cwd=tmp_path, env={**os.environ, "PREFORK_TEST_DB": db}, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert done.stderr.rstrip().endswith(
        "RuntimeError: no prefork child could be started: child could not load the app 'child_broken:app': "
        "ModuleNotFoundError: No module named 'child_only_dependency'"), done.stderr[-3000:]
    # Each child's own traceback is on standard error too, beside the start error.
    assert done.stderr.count('import child_only_dependency') >= 2, done.stderr[-3000:]


LINGER_APP = """
import json, os, time
from korvel import Korvel

app = Korvel(**json.loads(os.environ["KORVEL_TEST_STORE"]))


@app.task(name="linger", max_retries=0)
def linger(marker):
    with open(marker + ".part", "w") as f:
        f.write(str(os.getpid()))
    os.rename(marker + ".part", marker)
    while True:  # never returns
        time.sleep(0.05)
"""


def process_state(pid):
    """(state letter, parent pid, start time) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return fields[0], int(fields[1]), int(fields[19])


def children_of(pid):
    """{child pid: its start time} of the live children of `pid`."""
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (state := process_state(entry)) is not None and state[1] == pid and state[0] != "Z":
            found[int(entry)] = state[2]
    return found


def running(pid, start_time):
    """Whether the process that started at `start_time` under `pid` still runs (a zombie does not)."""
    state = process_state(pid)
    return state is not None and state[2] == start_time and state[0] != "Z"


def descendants_of(pid):
    """{pid: start time} of the live processes below `pid` (children, their children, ...)."""
    found = {}
    level = {pid}
    while level:
        below = {}
        for parent in level:
            below.update(children_of(parent))
        found.update(below)
        level = set(below)
    return found


def kill_outright(process, below, check=False):
    """Kills `process` with SIGKILL; then, with `check`, waits until none of the processes `below` it
    ({pid: start time}) runs, else kills those still running."""
    process.kill()
    process.wait()
    if check:
        wait_for(lambda: not any(running(pid, start) for pid, start in below.items()), 30)
    for pid, start in below.items():
        if running(pid, start):
            os.kill(pid, signal.SIGKILL)


NON_EXEC_WRAPPER = """#!/bin/sh
# Runs the interpreter as a child of this shell (no exec): the prefork child's parent is the shell.
"%s" "$@"
"""


def non_exec_wrapper(folder):
    """A KORVEL_PYTHON wrapper in `folder` that starts this interpreter without exec."""
    wrapper = pathlib.Path(folder) / "python-wrapper"
    wrapper.write_text(NON_EXEC_WRAPPER % sys.executable)
    wrapper.chmod(0o755)
    return str(wrapper)


@pytest.mark.parametrize("wrapped", [False, True], ids=["python", "non-exec-wrapper"])
def test_prefork_children_end_with_a_worker_killed_outright(backend_store, tmp_path, wrapped):
    """SIGKILL of the worker (the OOM killer, kill -9) while a child runs a task that never returns:
    no child may run on, or orphan recovery would start the job again beside it. The same when
    KORVEL_PYTHON names a wrapper that runs python as its own child, so that the prefork child's
    parent is the wrapper's shell, not the worker."""
    (tmp_path / "linger_app.py").write_text(LINGER_APP)
    queue = _korvel.RiDevuz(**backend_store)
    marker = str(tmp_path / "running")
    queue.enqueue("linger", payload(marker))
    env = script_env(tmp_path, backend_store)
    if wrapped:
        env["KORVEL_PYTHON"] = non_exec_wrapper(tmp_path)
    with open(tmp_path / "worker.log", "w") as log:
        worker = subprocess.Popen([sys.executable, "-m", "korvel.worker", "linger_app:app", "--pool", "prefork",
                                   "--concurrency", "2"], cwd=tmp_path, env=env, stdout=log, stderr=subprocess.STDOUT)
    below = {}
    try:
        wait_for(lambda: os.path.exists(marker), 60)
        below = descendants_of(worker.pid)
        with open(marker) as f:
            assert int(f.read()) in below
        # The busy child and the idle one (under their shells when wrapped).
        assert len(below) == (4 if wrapped else 2)
        kill_outright(worker, below, check=True)
    finally:
        kill_outright(worker, below)


def test_children_behind_a_wrapper_that_does_not_exec_run_every_job(db, queue, children, tmp_path, monkeypatch):
    monkeypatch.setenv("KORVEL_PYTHON", non_exec_wrapper(tmp_path))
    ids = [queue.enqueue("whoami", payload()).id for _ in range(6)]
    run_prefork(queue, settled(db, *ids))
    assert [job(db, job_id)["status"] for job_id in ids] == ["complete"] * 6
    assert {result_of(db, job_id)[1] for job_id in ids} == {"w1"}


# A child started by a worker that is gone, or that cannot tell when its worker goes (what should
# be its lifeline is no open pipe), ends before its hello, so it never takes a job.
@pytest.mark.parametrize("case", ["worker gone", "descriptor not open", "not a pipe"])
def test_a_child_that_cannot_tie_its_life_to_its_worker_ends_without_a_hello(case, tmp_path):
    read, write = os.pipe()
    os.close(write)  # the worker is gone
    if case == "not a pipe":
        os.close(read)
        read = os.open(tmp_path / "file", os.O_RDONLY | os.O_CREAT)
    fd = read
    if case == "descriptor not open":
        os.close(read)
        read = None
    try:
        child = subprocess.run([sys.executable, "-m", "korvel.prefork", ""], stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=60, pass_fds=() if read is None else (read,),
                               env={**os.environ, "KORVEL_PREFORK_PARENT": "4242", "KORVEL_PREFORK_LIFELINE": str(fd)})
    finally:
        if read is not None:
            os.close(read)
    assert (child.returncode, child.stdout) == (1, b"")
    if case == "worker gone":
        assert child.stderr.decode() == ("korvel.prefork: the worker process 4242 that started this child is gone; "
                                         "ending before any job\n")
    else:
        assert child.stderr.decode().startswith(f"korvel.prefork: cannot watch the worker process 4242 that started "
                                                f"this child through descriptor {fd} (")


# --- Children started while storage is away ----------------------------------------------------------

from test_worker_exits import BUSY_WAIT, PG_SERVER, POOL_TIMEOUT, line_within, sqlite_locked_outside  # noqa: E402

GATED_APP = """
import json, os, time
from korvel import Korvel

if os.environ.get("KORVEL_CLAIM_OWNER"):  # a prefork child: notes its start, then waits for the test
    open(os.path.join(os.environ["GATE"], "started.%d" % os.getpid()), "w").close()
    while not os.path.exists(os.path.join(os.environ["GATE"], "go")):
        time.sleep(0.01)

app = Korvel(**json.loads(os.environ["KORVEL_TEST_STORE"]))


@app.task(name="where")
def where():
    return os.getpid()
"""

GATED_WORKER = """
import logging, sys
import korvel.log_config
korvel.log_config.configure(logging.INFO)
import gated_app
gated_app.app.run_worker(pool="prefork", app_path="gated_app:app", workers=int(sys.argv[1]), worker_id="w1",
                         drain_timeout_secs=3)
print("returned", flush=True)
"""


@contextlib.contextmanager
def halted(command):
    command("halt")
    try:
        yield
    finally:
        command("resume")


@contextlib.contextmanager
def store_with_outage(kind, tmp_path):
    """(the store's keywords, a context manager keeping it away, the time-out of a call meanwhile):
    an SQLite file locked by another process, or a PostgreSQL server of the test's own halted."""
    if kind == "sqlite":
        store = {"db_path": str(tmp_path / "q.db")}
        _korvel.RiDevuz(**store)
        yield store, lambda: sqlite_locked_outside(store["db_path"]), BUSY_WAIT
        return
    if not os.environ.get("KORVEL_TEST_PG_URL"):
        pytest.skip("KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")
    with own_server(PG_SERVER, "KORVEL_PG_DIR", "KORVEL_PG_PORT", "postgres") as (url, command):
        store = {"backend": "postgres", "db_url": url}
        _korvel.RiDevuz(**store)
        yield store, lambda: halted(command), POOL_TIMEOUT


@contextlib.contextmanager
def gated_worker(tmp_path, store, children):
    """A prefork worker of GATED_APP with `children` children, its output in tmp_path/worker.log;
    yields (the process, the gate folder) once its first child has begun to import the app, and
    kills it at the end if it still runs."""
    (tmp_path / "gated_app.py").write_text(GATED_APP)
    gate = tmp_path / "gate"
    gate.mkdir()
    env = {**script_env(tmp_path, store), "GATE": str(gate), "KORVEL_PYTHON": sys.executable}
    with open(tmp_path / "worker.log", "w") as log:
        worker = subprocess.Popen([sys.executable, "-c", GATED_WORKER, str(children)], cwd=tmp_path, env=env,
                                  stdout=subprocess.PIPE, stderr=log, text=True)
    try:
        wait_for(lambda: any(gate.glob("started.*")), 60)
        yield worker, gate
    finally:
        worker.kill()
        worker.communicate()


# The first child of a worker imports its app while storage is away for 1.5 storage time-outs: the
# child opens storage only once a job needs it, so it says hello at once and the worker runs on, and
# runs jobs once storage is back. Before, the app's import waited out a time-out and failed, the child
# with it, and the worker ended: "no prefork children started, aborting".
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_child_started_while_storage_is_away_keeps_the_worker_running(tmp_path, kind):
    with store_with_outage(kind, tmp_path) as (store, outage, time_out):
        with gated_worker(tmp_path, store, 1) as (worker, gate):
            with outage():
                (gate / "go").touch()
                time.sleep(1.5 * time_out)
                assert worker.poll() is None, (tmp_path / "worker.log").read_text()[-3000:]
            queue = _korvel.RiDevuz(**store)
            ids = [queue.enqueue("where", payload()).id for _ in range(3)]
            wait_for(lambda: all(queue.get_job(i).status == "complete" for i in ids), 60)
            worker.send_signal(signal.SIGTERM)
            out, _ = worker.communicate(timeout=60)
        log = (tmp_path / "worker.log").read_text()
        assert (worker.returncode, out) == (0, "returned\n"), log[-3000:]
        assert "aborting" not in log
        assert worker.pid not in {cloudpickle.loads(queue.get_job(i).result_bytes) for i in ids}


# SIGTERM reaches a worker whose first child is still importing its app while storage is away: the
# pool starts no further child (a drain starts none) and the worker ends within its drain limit and
# about one storage time-out. Before, the other children were started one by one, each waiting out a
# time-out before it failed.
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_drain_during_an_outage_starts_no_child(tmp_path, kind):
    with store_with_outage(kind, tmp_path) as (store, outage, time_out):
        with gated_worker(tmp_path, store, 3) as (worker, gate):
            with outage():
                signalled = time.monotonic()
                worker.send_signal(signal.SIGTERM)
                # The child goes on once the pool has taken in the stop (a build that does not say so
                # gets 30 s).
                said_by = time.monotonic() + 30
                while "prefork pool stopping" not in (tmp_path / "worker.log").read_text() and time.monotonic() < said_by:
                    time.sleep(0.02)
                (gate / "go").touch()
                said = line_within(worker.stdout, 3 * time_out + 30)
                exited = time.monotonic() - signalled
                worker.wait(timeout=60)
        log = (tmp_path / "worker.log").read_text()
        assert (said, worker.returncode) == ("returned", 0), log[-3000:]
        assert len(list(gate.glob("started.*"))) == 1, log[-3000:]
        assert exited < 3 + 1.1 * time_out + 5, (exited, log[-3000:])
