"""How a worker process ends: Ctrl-C while tasks run, a thread the system will not start, SIGTERM,
a signal while storage holds up a completion, SIGTERM during a storage outage, and the
`python -m korvel.worker` command itself."""

import collections
import contextlib
import os
import pathlib
import random
import re
import select
import signal
import subprocess
import sqlite3
import sys
import threading
import time
import uuid

import pytest

from korvel import _korvel

from worker_support import own_server, payload, query, run_until, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
PG_URL = os.environ.get("KORVEL_TEST_PG_URL")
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


THREADLESS_OPEN = """
import resource, sys
from korvel import _korvel
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
# Room for the open's allocations but not for one thread stack.
resource.setrlimit(resource.RLIMIT_AS, (size + (4 << 20), resource.RLIM_INFINITY))
try:
    _korvel.RiDevuz(sys.argv[1])
except RuntimeError as exc:
    print(exc)
"""


def test_a_queue_whose_threads_the_system_refuses_fails_to_open_with_the_reason(tmp_path):
    opened = subprocess.run([sys.executable, "-c", THREADLESS_OPEN, str(tmp_path / "q.db")], capture_output=True,
                            text=True, timeout=60)
    assert opened.returncode == 0, opened.stderr[-2000:]
    assert opened.stdout.startswith("could not start the SQLite checkpoint thread: "), opened.stdout
    assert "Resource temporarily unavailable" in opened.stdout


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
    for option in ("--pool {native,prefork}", "--concurrency N", "--async-concurrency N", "--drain-timeout SECONDS"):
        assert option in shown.stdout


@pytest.mark.parametrize("options, pool", [
    ([], "native pool of 3 threads, up to 100 async tasks at once"),
    (["--pool", "prefork"], "prefork pool of 3 children importing command_app:app"),
], ids=["native", "prefork"])
def test_the_worker_command_says_what_it_runs_and_logs_every_kind_of_task_alike(db, options, pool):
    queue = _korvel.RiDevuz(db)
    ids = {name: queue.enqueue(name, payload(), max_retries=0).id for name in ("short", "greet", "fails")}
    worker = start(COMMAND + ["--worker-id", "w1", "--concurrency", "3", "--drain-timeout", "2"] + options, db,
                   extra_env={"KORVEL_PYTHON": sys.executable})
    try:
        wait_for(lambda: all(queue.get_job(i).status in ("complete", "dead") for i in ids.values()), 60)
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=30)
    finally:
        worker.kill()
    assert worker.returncode == 0, err[-2000:]
    assert (f"korvel worker w1 starting: storage sqlite {db}; queues default; tasks fails, greet, short, slow; "
            f"{pool}\n") in err
    for name, job_id in ids.items():
        assert f"[korvel] Task {name}[{job_id}] received" in err, name
    assert re.search(rf"\[korvel\] Task short\[{ids['short']}\] succeeded in \d+\.\d{{3}}s", err)
    assert re.search(rf"\[korvel\] Task greet\[{ids['greet']}\] succeeded in \d+\.\d{{3}}s", err)
    assert f"[korvel] Task fails[{ids['fails']}] failed: ValueError: no good" in err


FOLDER_APP = """
from korvel import Korvel

app = Korvel()


@app.task(name="noop")
def noop():
    pass
"""


# `Korvel()` opens ".korvel/korvel.db" in the folder it is made in, so a worker started in another
# folder than the script that enqueues reads another file: its start line names the file in full.
def test_the_worker_command_names_the_default_sqlite_file_by_its_absolute_path(tmp_path):
    (tmp_path / "folder_app.py").write_text(FOLDER_APP)
    db = tmp_path / ".korvel" / "korvel.db"
    worker = subprocess.Popen([sys.executable, "-m", "korvel.worker", "folder_app:app", "--worker-id", "w1",
                               "--concurrency", "1"], cwd=tmp_path, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
    try:  # the start line is logged before the worker registers itself
        wait_for(lambda: worker.poll() is not None or registered(db), 60)
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=30)
    finally:
        worker.kill()
    assert worker.returncode == 0, err[-2000:]
    assert f"korvel worker w1 starting: storage sqlite {db}; queues default; tasks noop; " in err


def registered(db):
    try:
        return db.is_file() and query(str(db), "SELECT count(*) FROM workers") == [(1,)]
    except sqlite3.OperationalError:  # the table is not made yet
        return False


@pytest.mark.parametrize("options, message", [
    (["--concurrency", "0"], "argument --concurrency: must be 1 or more, not 0"),
    (["--drain-timeout", "-1"], "argument --drain-timeout: must be 0 or more, not -1"),
    (["--pool", "threads"], "argument --pool: invalid choice: 'threads'"),
    (["--concurrency", "four"], "argument --concurrency: must be a whole number, 1 or more, not 'four'"),
    (["--concurrency", "5000"], "error: --concurrency must be at most 4096 (the most threads of a native pool or "
                                "children of a prefork pool one worker starts), got 5000"),
    (["--drain-timeout", "1.5"], "argument --drain-timeout: must be a whole number, 0 or more, not '1.5'"),
    # The target names a task, or nothing, instead of the app.
    (["--target", "command_app:short"], "command_app:short must name a korvel.Korvel object (the app the tasks are "
                                         "registered on), but command_app.short is a Task"),
    (["--target", "command_app:nothing"], "command_app:nothing must name a korvel.Korvel object (the app the tasks "
                                           "are registered on), but command_app.nothing is nothing"),
])
def test_the_worker_command_refuses_bad_options_before_it_starts(db, options, message):
    argv = COMMAND + options
    if options[0] == "--target":
        argv = COMMAND[:-1] + options[1:]
    shown = subprocess.run(argv, cwd=HERE, env={**os.environ, "KORVEL_TEST_DB": db},
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 2
    assert message in shown.stderr
    assert "Traceback" not in shown.stderr
    assert " starting: " not in shown.stderr  # refused before the start line


# --- the prefork worker command as a service manager runs it ---------------------------------------

PREFORK = COMMAND + ["--pool", "prefork", "--worker-id", "w1", "--concurrency", "2", "--drain-timeout", "20"]


def without_korvel_python(**extra):
    """The environment of a worker started without KORVEL_PYTHON (as a service file starts it)."""
    env = {k: v for k, v in os.environ.items() if k != "KORVEL_PYTHON"}
    return {**env, **extra}


def status_of(db, job_id):
    return query(db, "SELECT status, retry_count FROM jobs WHERE id = ? UNION ALL "
                     "SELECT status, retry_count FROM archived_jobs WHERE id = ?", job_id, job_id)


# A service file runs the installation's interpreter by its path, with a search path that finds no
# "python" (or another installation's): the children run the worker's own interpreter.
def test_prefork_children_run_the_worker_commands_interpreter_whatever_the_search_path(db, monkeypatch):
    monkeypatch.delenv("KORVEL_PYTHON", raising=False)
    queue = _korvel.RiDevuz(db)
    job_id = queue.enqueue("short", payload()).id
    worker = start(PREFORK, db, extra_env={"PATH": ""})
    try:
        wait_for(lambda: queue.get_job(job_id).status in ("complete", "dead"), 60)
        worker.send_signal(signal.SIGTERM)
        _, err = worker.communicate(timeout=30)
    finally:
        worker.kill()
    assert queue.get_job(job_id).status == "complete", err[-2000:]
    assert worker.returncode == 0, err[-2000:]


# A pool that cannot start a single child fails the command, and the jobs it had claimed go back.
def test_a_prefork_worker_that_starts_no_child_fails_and_leaves_no_job_claimed(db):
    queue = _korvel.RiDevuz(db)
    ids = [queue.enqueue("short", payload()).id for _ in range(6)]
    worker = start(PREFORK, db, extra_env={"KORVEL_PYTHON": "/nonexistent/python"})
    try:
        _, err = worker.communicate(timeout=60)
    finally:
        worker.kill()
    assert worker.returncode == 1, err[-2000:]
    assert err.rstrip().endswith("RuntimeError: no prefork child could be started: failed to spawn child: "
                                 "No such file or directory"), err[-2000:]
    assert [queue.get_job(i).status for i in ids] == ["pending"] * 6
    assert query(db, "SELECT count(*) FROM execution_claims") == [(0,)]
    assert query(db, "SELECT count(*) FROM workers") == [(0,)]


# SIGTERM or Ctrl-C sent to the whole process group (a service manager's stop, a terminal's Ctrl-C)
# reaches the children too: they leave it to the worker. On SIGTERM the worker drains: the jobs its
# children run finish, once; on Ctrl-C it stops at once. Either way no job starts after the signal:
# those not started yet are given back.
@pytest.mark.parametrize("signum, finished", [(signal.SIGTERM, True), (signal.SIGINT, False)],
                         ids=["sigterm", "ctrl-c"])
def test_a_stop_signal_to_the_prefork_workers_process_group_is_the_workers_to_act_on(db, tmp_path, signum,
                                                                                      finished):
    queue = _korvel.RiDevuz(db)
    ids = [queue.enqueue("slow", payload(n, 1.5 if n < 2 else 0)).id for n in range(6)]
    worker = start(PREFORK, db, tmp_path, extra_env={"KORVEL_PYTHON": sys.executable}, start_new_session=True)
    try:
        wait_for(lambda: (tmp_path / "0-started").exists() and (tmp_path / "1-started").exists(), 60)
        os.killpg(worker.pid, signum)
        _, err = worker.communicate(timeout=60)
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(worker.pid, signal.SIGKILL)
    assert worker.returncode == 0, err[-3000:]
    assert "prefork child exited while running the job" not in err, err[-3000:]
    started = sorted(p.name for p in tmp_path.iterdir() if p.name.endswith("-started"))
    assert started == ["0-started", "1-started"], err[-3000:]
    for n in (0, 1):
        assert (tmp_path / f"{n}-done").exists() == finished, err[-3000:]
        if finished:
            assert status_of(db, ids[n]) == [(2, 0)]
    # Ctrl-C leaves the row to the dead-worker sweep; a drained worker removes it.
    assert query(db, "SELECT count(*) FROM workers") == [(0 if finished else 1,)]
    for job_id in ids[2:]:
        assert status_of(db, job_id) == [(0, 0)], err[-3000:]


# Ctrl-C stops a prefork worker at once; Ctrl-C pressed again and again while it stops (its children,
# the threads it left running, the exit functions) cuts nothing short and shows no traceback. The
# exit takes milliseconds, so the worker is stopped so a few times.
def test_ctrl_c_pressed_again_while_a_prefork_worker_stops_shows_no_traceback(db, tmp_path):
    queue = _korvel.RiDevuz(db)
    for attempt in range(5):
        markers = tmp_path / str(attempt)
        markers.mkdir()
        queue.enqueue("slow", payload(0, 3))
        with open(markers / "stderr", "w+") as err:
            worker = subprocess.Popen(PREFORK, cwd=HERE, stdout=subprocess.DEVNULL, stderr=err, text=True,
                                      env={**os.environ, "KORVEL_TEST_DB": db, "KORVEL_TEST_MARKERS": str(markers),
                                           "KORVEL_PYTHON": sys.executable})
            try:
                wait_for(lambda: (markers / "0-started").exists(), 60)
                worker.send_signal(signal.SIGINT)
                end = time.monotonic() + 60
                while worker.poll() is None and time.monotonic() < end:
                    time.sleep(0.002)
                    worker.send_signal(signal.SIGINT)
                worker.wait(timeout=30)
            finally:
                worker.kill()
            err.seek(0)
            shown = err.read()
        # The very end of the exit restores the default action, which a last Ctrl-C may meet.
        assert worker.returncode in (0, -signal.SIGINT), (attempt, shown[-3000:])
        assert "Traceback" not in shown and "Exception ignored" not in shown, (attempt, shown[-3000:])
        assert "KeyboardInterrupt" not in shown, (attempt, shown[-3000:])


# --- a signal while storage holds up a completion or a claim ---------------------------------------

class Psql:
    """A psql session of the test's own on the schema, kept open: its session locks last until
    close()."""

    def __init__(self, schema):
        self.process = subprocess.Popen(["psql", PG_URL, "-qAt", "-v", "ON_ERROR_STOP=1"], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True,
                                        env={**os.environ, "PGOPTIONS": f"-c search_path={schema}"})

    def query(self, sql):
        """The rows' lines of `sql`'s output (its last statement ends at the line's end)."""
        self.process.stdin.write(sql.rstrip(";") + ";\n\\echo __end__\n")
        self.process.stdin.flush()
        lines = []
        while (line := self.process.stdout.readline()) != "__end__\n":
            assert line, "psql ended"
            lines.append(line.rstrip("\n"))
        return lines

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


HELD_UP_WORKER = """
import sys
import korvel.worker
from korvel import _korvel
url, schema, calls = sys.argv[1:]
queue = _korvel.RiDevuz(backend="postgres", db_url=url, schema=schema, workers=2)

def work():
    with open(calls, "a") as f:
        f.write("ran\\n")

try:
    korvel.worker.run(queue, {"work": work}, [], worker_id="w1", drain_timeout_secs=1)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    raise
print("returned", flush=True)
"""

# The statement the held-up storage call makes: a completion's metric insert, or a claim's move of
# a job from Pending to Running.
COMPLETION = "BEFORE INSERT ON task_metrics FOR EACH STATEMENT"
CLAIM = "BEFORE UPDATE ON jobs FOR EACH ROW WHEN (OLD.status = 0 AND NEW.status = 1)"


def hold_up(admin, schema, held, key):
    """Makes the statement `held` wait for the advisory lock `key`, which `admin` takes."""
    admin.query("CREATE SEQUENCE writes_held;"
                "CREATE FUNCTION hold_writes() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                f"PERFORM nextval('{schema}.writes_held'); PERFORM pg_advisory_xact_lock_shared({key}); "
                "RETURN NEW; END $$;"
                f"CREATE TRIGGER hold_writes {held} EXECUTE FUNCTION hold_writes();"
                f"SELECT pg_advisory_lock({key});")


@contextlib.contextmanager
def held_up(schema, held, script, *args):
    """Runs `script` with the server's URL, `schema` and `args` in a worker process whose statement
    `held` waits for an advisory lock a psql session of the test holds: yields (that session, the
    worker, the lock's key) once the statement waits. When the block ends the lock goes and the
    worker is waited for; `worker.output` holds the rest of its output (stdout, stderr)."""
    key = random.getrandbits(62)
    admin = Psql(schema)
    worker = None
    try:
        hold_up(admin, schema, held, key)
        worker = subprocess.Popen([sys.executable, "-c", script, PG_URL, schema, *args], cwd=HERE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: admin.query("SELECT is_called FROM writes_held") == ["t"])
        yield admin, worker, key
    except BaseException:
        if worker is not None:
            worker.kill()
        raise
    finally:
        admin.close()
        if worker is not None:
            worker.output = worker.communicate(timeout=30)


def line_within(stream, seconds):
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline().strip() if ready else None


# The statement waits for an advisory lock the test holds, so the worker's result writer or its
# scheduler loop is inside one storage call for as long as the test likes (an outage holds one up
# to a pool time-out, 10 s). The signal is acted on within a few result waits all the same: SIGTERM
# drains the worker, which returns once its 1 s drain limit has passed; Ctrl-C raises at once. The
# held-up call is not lost: the process's exit waits for it, and once the lock goes a held-up
# completion completes its job (run once) and a held-up claim gives its job back unrun.
@pytest.mark.skipif(not PG_URL, reason="KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")
@pytest.mark.parametrize("held, signum, said, status, ends", [
    (COMPLETION, signal.SIGTERM, "returned", 0, ("complete", "ran\n")),
    (COMPLETION, signal.SIGINT, "interrupted", -signal.SIGINT, ("complete", "ran\n")),
    (CLAIM, signal.SIGINT, "interrupted", -signal.SIGINT, ("pending", "")),
], ids=["drain request during a completion", "ctrl-c during a completion", "ctrl-c during a claim"])
def test_a_signal_is_acted_on_while_storage_holds_up_the_worker(tmp_path, held, signum, said, status, ends):
    schema = "py_" + uuid.uuid4().hex[:12]
    queue = _korvel.RiDevuz(backend="postgres", db_url=PG_URL, schema=schema)
    calls = tmp_path / "calls"
    calls.write_text("")
    job_id = queue.enqueue("work", payload()).id
    with held_up(schema, held, HELD_UP_WORKER, str(calls)) as (admin, worker, key):
        signalled = time.monotonic()
        worker.send_signal(signum)
        assert line_within(worker.stdout, 10) == said
        # Far below the pool time-out; before, the worker saw the signal only once the call ended.
        assert time.monotonic() - signalled < 5
        # The call is still held up (the lock is the test's), and the process does not exit while
        # it is.
        assert admin.query(f"SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                           f"AND classid = ({key} >> 32)::oid AND objid = ({key} & 4294967295)::oid") == ["1"]
        with pytest.raises(subprocess.TimeoutExpired):
            worker.wait(0.5)
    _, err = worker.output
    assert "Fatal Python error" not in err, err
    assert worker.returncode == status, err[-2000:]
    assert (queue.get_job(job_id).status, calls.read_text()) == ends
    assert queue.get_job_errors(job_id) == []


HOOKED_WORKER = """
import sys, threading
import korvel.worker
from korvel import _korvel
url, schema = sys.argv[1:]
queue = _korvel.RiDevuz(backend="postgres", db_url=url, schema=schema, workers=2)

def say(*words):
    print(*words, threading.current_thread() is threading.main_thread(), flush=True)

class Hooks:
    def _emit_event(self, kind, data):
        say(kind.value, data["job_id"])

    def _get_middleware_chain(self, task_name):
        return [self]

    def on_dead_letter(self, ctx, error):
        say("on_dead_letter", ctx.id)

def broken():
    raise ValueError("broken")

korvel.worker.run(queue, {"broken": broken}, [], queue_ref=Hooks(), worker_id="w1", drain_timeout_secs=1)
print("returned", flush=True)
"""


# A failure's completion is held up past the drain limit, so the run hands its batch off to the
# writer and returns. Once the batch is written, its result hooks still run, on the main thread and
# once each, before the process exits.
@pytest.mark.skipif(not PG_URL, reason="KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")
def test_the_result_hooks_of_a_batch_written_after_the_run_returned_still_run():
    schema = "py_" + uuid.uuid4().hex[:12]
    queue = _korvel.RiDevuz(backend="postgres", db_url=PG_URL, schema=schema)
    job_id = queue.enqueue("broken", payload(), max_retries=0).id
    with held_up(schema, COMPLETION, HOOKED_WORKER) as (_, worker, _):
        worker.send_signal(signal.SIGTERM)
        assert line_within(worker.stdout, 10) == "returned"
        assert line_within(worker.stdout, 0.5) is None, "no hook runs while the batch is held up"
    out, err = worker.output
    assert worker.returncode == 0, err[-2000:]
    assert out.splitlines() == [f"job.dead {job_id} True", f"on_dead_letter {job_id} True"], err[-2000:]
    assert queue.get_job(job_id).status == "dead"


# --- SIGTERM during a storage outage ---------------------------------------------------------------

PG_SERVER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "pg_server.sh"
POOL_TIMEOUT = 10.0  # a PostgreSQL checkout's wait

OUTAGE_WORKER = """
import logging, os, sys, time
import korvel.log_config, korvel.worker
from korvel import _korvel
korvel.log_config.configure(logging.WARNING)
url, calls = sys.argv[1:]
queue = _korvel.RiDevuz(backend="postgres", db_url=url, workers=4)

def count(i):
    with open(calls, "a") as f:
        f.write(f"{os.getpid()} {i}\\n")
    time.sleep(0.1)

korvel.worker.run(queue, {"count": count}, [], worker_id="w1", drain_timeout_secs=1)
print("returned", flush=True)
"""


# The server of the test's own stops at once while a busy worker runs, and the worker gets SIGTERM:
# it returns and exits within its drain limit and about one pool time-out (each storage call of the
# shutdown waited out a pool time-out before: the drain request, the give-back of every job still
# handed to the pool, the row's removal). Nothing is lost: once the server is back another worker
# finishes every job, those the first one did not give back through orphan recovery, and no job
# ran twice but one whose first run's result storage never took.
def test_sigterm_during_a_storage_outage_ends_the_worker_within_one_pool_time_out(tmp_path):
    with own_server(PG_SERVER, "KORVEL_PG_DIR", "KORVEL_PG_PORT", "postgres") as (url, command):
        queue = _korvel.RiDevuz(backend="postgres", db_url=url, scheduler_reap_interval=1)
        total = 300
        ids = [j.id for j in queue.enqueue_batch(["count"] * total, [payload(i) for i in range(total)])]
        calls = tmp_path / "calls"
        calls.write_text("")
        worker = subprocess.Popen([sys.executable, "-c", OUTAGE_WORKER, url, str(calls)], cwd=HERE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # Four tasks run and the job channel is full: those waiting there are not started.
            wait_for(lambda: len(calls.read_text().splitlines()) >= 20)
            command("halt")
            signalled = time.monotonic()
            worker.send_signal(signal.SIGTERM)
            said = line_within(worker.stdout, 3 * POOL_TIMEOUT)
            returned = time.monotonic() - signalled
            _, err = worker.communicate(timeout=3 * POOL_TIMEOUT)
            exited = time.monotonic() - signalled
        finally:
            worker.kill()
        assert (said, worker.returncode) == ("returned", 0), err[-3000:]
        # Before, about 40 s.
        assert exited < POOL_TIMEOUT * 2 + 5, (returned, exited, err[-3000:])
        assert "Fatal Python error" not in err, err

        command("resume")

        def count(i):
            with open(calls, "a") as f:
                f.write(f"{os.getpid()} {i}\n")

        run_until(queue, {"count": count}, [], lambda: queue.stats()["completed"] == total, deadline=90.0,
                  threads=4)
    runs = collections.defaultdict(list)
    for line in calls.read_text().splitlines():
        pid, i = line.split()
        runs[int(i)].append(int(pid))
    assert sorted(runs) == list(range(total))
    assert all(len(set(pids)) == len(pids) for pids in runs.values()), "a job ran twice in one worker"
    # A job the first worker ran and the second ran again is one whose result it had to give up.
    given_up = {m for m in re.findall(r"result of job (\S+)", err)}
    again = {ids[i] for i, pids in runs.items() if len(pids) > 1}
    assert again <= given_up, (again - given_up, err[-3000:])


# --- A drain while storage stays away ---------------------------------------------------------------

DRAIN_LIMIT = 3
BUSY_WAIT = 5.0  # an SQLite write's wait in all: its turn at the pool's writer gate and the busy time-out
REDIS_COMMAND_TIMEOUT = 30.0  # a Redis command's wait for its reply
REDIS_SERVER = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "redis_server.sh"

STOPPED_WORKER = """
import logging, os, sys, time
import korvel.log_config, korvel.worker
from korvel import _korvel
korvel.log_config.configure(logging.WARNING)
backend, url, calls = sys.argv[1:]
queue = (_korvel.RiDevuz(url, workers=4, scheduler_reap_interval=1) if backend == "sqlite" else
         _korvel.RiDevuz(backend=backend, db_url=url, workers=4, scheduler_reap_interval=1))

def count(i):
    with open(calls, "a") as f:
        f.write(f"{os.getpid()} {i}\\n")
    time.sleep(0.1)

# A beat every half second: a heartbeat thread that tried the draining mark again after a failed
# try would do so soon, while the drain still runs.
korvel.worker.run(queue, {"count": count}, [], worker_id="w1", drain_timeout_secs=%d, heartbeat_interval=0.5)
print("returned", flush=True)
""" % DRAIN_LIMIT


@contextlib.contextmanager
def sqlite_locked_outside(path):
    """An SQLite database held by another process's `BEGIN EXCLUSIVE` until the block ends."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sqlite3, sys\n"
         "c = sqlite3.connect(sys.argv[1], timeout=60, isolation_level=None)\n"
         "c.execute('BEGIN EXCLUSIVE')\n"
         "print('held', flush=True)\n"
         "sys.stdin.read()\n"
         "c.execute('ROLLBACK')\n", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert line_within(holder.stdout, 60) == "held"
        yield
    finally:
        holder.stdin.close()
        holder.wait(timeout=60)


# Writes of one process queued behind each other at the pool's writer gate while another process
# holds the SQLite file each fail after one busy wait: the wait for the turn counts against the busy
# time-out. Before, each write behind the first waited at the gate until the first failed, then a
# whole busy time-out of its own again (10 s); the heartbeat thread's Draining mark was such a write,
# and a drain's exit waited for it.
def test_writes_queued_at_the_writer_gate_while_another_process_holds_the_file_wait_one_busy_wait(tmp_path):
    path = str(tmp_path / "q.db")
    queue = _korvel.RiDevuz(path)
    took = []

    def mark():  # an UPDATE of its own, run with the interpreter lock released
        started = time.monotonic()
        with pytest.raises(Exception, match="database is locked"):
            queue.set_worker_status("w1", "draining")
        took.append(time.monotonic() - started)

    with sqlite_locked_outside(path):
        writers = [threading.Thread(target=mark) for _ in range(4)]
        for writer in writers:
            writer.start()
        for writer in writers:
            writer.join()
    assert len(took) == 4, took
    # Before, each behind the first waited until it failed, then a whole busy wait of its own: twice as long.
    assert max(took) < 2 * BUSY_WAIT - 1, took


@contextlib.contextmanager
def postgres_stopped(url, command):
    command("stop")
    try:
        yield
    finally:
        command("start")


@contextlib.contextmanager
def redis_stopped(url):
    """The redis-server at `url` stopped with SIGSTOP (it holds its connections and answers nothing)
    until the block ends."""
    info = subprocess.run(["redis-cli", "-u", url, "INFO", "server"], capture_output=True, text=True, timeout=30)
    [pid] = [int(line.split(":")[1]) for line in info.stdout.splitlines() if line.startswith("process_id:")]
    os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        os.kill(pid, signal.SIGCONT)


@contextlib.contextmanager
def storage_of(kind, tmp_path):
    if kind == "sqlite":
        path = str(tmp_path / "q.db")
        _korvel.RiDevuz(path)
        yield path, lambda: sqlite_locked_outside(path), BUSY_WAIT
        return
    if kind == "redis":
        with own_server(REDIS_SERVER, "KORVEL_REDIS_DIR", "KORVEL_REDIS_PORT", "redis-server") as (url, _):
            yield url, lambda: redis_stopped(url), REDIS_COMMAND_TIMEOUT
        return
    if not PG_URL:
        pytest.skip("KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")
    with own_server(PG_SERVER, "KORVEL_PG_DIR", "KORVEL_PG_PORT", "postgres") as (url, command):
        yield url, lambda: postgres_stopped(url, command), POOL_TIMEOUT


# A worker is told to drain while its storage stays away for a minute (PostgreSQL stopped, the
# SQLite file locked by another process, or redis-server stopped by SIGSTOP, answering nothing) with
# the reap pass due on every loop: it ends within its drain limit and about one storage time-out.
# Before, the maintenance pass went on after the drain began (expiry, lock reaping, claim purges,
# the reap, orphan recovery) and every call waited out its own time-out, so the worker ended only
# when storage came back.
@pytest.mark.parametrize("kind", ["sqlite", "postgres", "redis"])
def test_a_drain_while_storage_stays_away_ends_within_its_limit_and_one_storage_time_out(tmp_path, kind):
    with storage_of(kind, tmp_path) as (url, outage, time_out):
        queue = (_korvel.RiDevuz(url) if kind == "sqlite" else _korvel.RiDevuz(backend=kind, db_url=url))
        total = 300
        queue.enqueue_batch(["count"] * total, [payload(i) for i in range(total)])
        calls = tmp_path / "calls"
        calls.write_text("")
        worker = subprocess.Popen([sys.executable, "-c", STOPPED_WORKER, kind, url, str(calls)], cwd=HERE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            wait_for(lambda: len(calls.read_text().splitlines()) >= 20)
            with outage():
                signalled = time.monotonic()
                worker.send_signal(signal.SIGTERM)
                _, err = worker.communicate(timeout=120)
                exited = time.monotonic() - signalled
        finally:
            worker.kill()
        assert worker.returncode == 0, err[-3000:]
        assert "Fatal Python error" not in err, err
        # Before: on PostgreSQL about 20 s (the heartbeat marked the worker draining again after its first
        # try had waited out a time-out, and the exit waited for it; the row's removal waited out another),
        # on Redis a minute and more (each retry of a claim whose answer was lost waited out the command
        # time-out too). Storage found away once, no later step of the drain waits for it again.
        assert exited < DRAIN_LIMIT + time_out + 6, (exited, err[-3000:])
        # The heartbeat thread marks the worker draining once: another try would wait for storage again.
        assert err.count("could not mark worker") <= 1, err[-3000:]


# A drain that found storage away leaves that finding to the worker's heartbeat thread, which the
# caller joins once the run returned: a beat or a Draining mark made then fails at once instead of
# waiting out another storage time-out of its own. Before, the run dropped its record of storage
# away as it began removing its row, and each later call of the heartbeat waited out a time-out.
@pytest.mark.parametrize("kind", ["sqlite", "postgres", "redis"])
def test_the_heartbeats_calls_after_a_drain_that_found_storage_away_fail_at_once(tmp_path, kind):
    with storage_of(kind, tmp_path) as (url, outage, time_out):
        queue = (_korvel.RiDevuz(url) if kind == "sqlite" else _korvel.RiDevuz(backend=kind, db_url=url))
        worker_id = "w-away"
        later = {}
        done = threading.Event()

        def drain_while_away():
            wait_for(lambda: [w for w in queue.list_workers() if w["worker_id"] == worker_id])
            with outage():
                queue.request_drain(worker_id)
                done.wait(4 * time_out)

        driver = threading.Thread(target=drain_while_away)
        driver.start()
        queue.begin_run()
        try:
            assert queue.run_worker({}, [], worker_id=worker_id, drain_timeout_secs=1) is None
            for name, call in [("mark", lambda: queue.set_worker_status(worker_id, "draining")),
                               ("beat", lambda: queue.worker_heartbeat(worker_id))]:
                started = time.monotonic()
                with pytest.raises(Exception) as failed:
                    call()
                later[name] = (time.monotonic() - started, str(failed.value))
        finally:
            queue.end_run()
            done.set()
            driver.join()
        # A storage call waits 5 s at least (an SQLite busy wait); one that fails at once takes a moment.
        assert all(took < 2.5 for took, _ in later.values()), later
