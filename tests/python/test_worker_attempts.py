"""Every result belongs to its attempt: a timed-out attempt's late result, or a second time-out of
the same attempt, never settles the retry that runs beside it; and a prefork drain ends within its
limit, keeping the results that reached the worker within it."""

import collections
import asyncio
import os
import re
import sqlite3
import sys
import threading
import time

import cloudpickle
import pytest

import korvel.log_config
from korvel import _korvel, context

from worker_support import DEADLINE, job, payload, run_until, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))


def settled_on(queue, job_id):
    return lambda: queue.get_job(job_id).status in ("complete", "dead", "cancelled", "failed")


def test_a_timed_out_attempts_late_result_leaves_the_retry_to_complete_the_job(open_backend_queue):
    queue = open_backend_queue(workers=2, scheduler_reap_interval=1)
    retry_started, first_returning = threading.Event(), threading.Event()
    runs = []

    def slow_first():
        attempt = context.current().retry_count
        runs.append(attempt)
        if attempt == 0:
            # Outlives its time-out and returns while the retry runs.
            assert retry_started.wait(DEADLINE)
            first_returning.set()
            return "attempt 0"
        retry_started.set()
        assert first_returning.wait(DEADLINE)
        time.sleep(0.5)  # the late result of attempt 0 is handled first
        return "attempt 1"

    job_id = queue.enqueue("slow_first", payload(), timeout=2, max_retries=1).id
    configs = [_korvel.PyTaskConfig("slow_first", retry_delays=[0.0])]
    run_until(queue, {"slow_first": slow_first}, configs, settled_on(queue, job_id), worker_id="w1")

    stored = queue.get_job(job_id)
    assert (stored.status, stored.retry_count) == ("complete", 1)
    assert cloudpickle.loads(stored.result_bytes) == "attempt 1"
    errors = queue.get_job_errors(job_id)
    assert [e["attempt"] for e in errors] == [0], errors
    assert "timed out" in errors[0]["error"]
    assert sorted(runs) == [0, 1]


async def _sleep_async(seconds):
    await asyncio.sleep(seconds)
    return "late"


def _sleep_sync(seconds):
    time.sleep(seconds)
    return "late"


_sleep_async._korvel_is_async = True


@pytest.mark.parametrize("task", [_sleep_sync, _sleep_async], ids=["sync", "async"])
def test_a_task_that_returns_after_its_time_out_is_not_said_to_have_succeeded(db, caplog, task):
    korvel.log_config.configure()
    caplog.set_level("INFO", logger="_korvel")
    queue = _korvel.RiDevuz(db, workers=1, scheduler_reap_interval=1)
    job_id = queue.enqueue("late", payload(2.5), timeout=1, max_retries=0).id

    def outcome_lines():
        return [r.getMessage() for r in caplog.records if r.getMessage().startswith(f"[korvel] Task late[{job_id}] ")
                and not r.getMessage().endswith("received") and r.name.startswith("_korvel")]

    run_until(queue, {"late": task}, [], lambda: settled_on(queue, job_id)() and outcome_lines(), worker_id="w1")
    assert queue.get_job(job_id).status == "dead"
    assert queue.get_job_errors(job_id)[0]["error"] == "job timed out after 1000ms"
    [line] = outcome_lines()
    # The reap timed the attempt out meanwhile, so the pool drops its result itself.
    assert re.fullmatch(rf"\[korvel\] Task late\[{job_id}\] returned after 2\.\d{{3}}s, past its time-out of "
                        rf"1\.000s: the job timed out meanwhile and was dead-lettered, so this outcome is dropped",
                        line), line


# What a stopping worker says of a task still running whose job the reap timed out already.
LEFT_RUNNING = {"sync": "its thread is left to it", "async": "it is cancelled"}


@pytest.mark.parametrize("max_retries, became", [(0, "dead-lettered"), (1, "retried")])
@pytest.mark.parametrize("ending", ["returns", "worker stops"])
@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_native_time_out_is_logged_when_the_reap_fails_the_job_and_its_late_end_says_so(
        db, caplog, kind, ending, max_retries, became):
    korvel.log_config.configure()
    caplog.set_level("INFO")
    queue = _korvel.RiDevuz(db, workers=1, scheduler_reap_interval=1)
    release = threading.Event()

    def hang_first_sync():
        if context.current().retry_count == 0:
            release.wait(2 * DEADLINE)

    async def hang_first_async():
        if context.current().retry_count == 0:
            end = time.monotonic() + 2 * DEADLINE
            while not release.is_set() and time.monotonic() < end:
                await asyncio.sleep(0.01)

    hang_first_async._korvel_is_async = True
    hang_first = hang_first_sync if kind == "sync" else hang_first_async

    job_id = queue.enqueue("hang_first", payload(), timeout=1, max_retries=max_retries).id
    prefix = f"[korvel] Task hang_first[{job_id}] "

    def lines():
        return [(r.levelname, r.getMessage()[len(prefix):]) for r in caplog.records
                if r.getMessage().startswith(prefix)]

    timed_out = ("ERROR", f"timed out after 1.000s; the job is {became}")
    seen = []

    def watch():
        try:
            # The time-out is logged when the reap fails the job, while its task still runs.
            wait_for(lambda: timed_out in lines())
            seen.append(queue.get_job(job_id).status)
        finally:
            if ending == "returns":
                release.set()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        if ending == "returns":
            stop_when = lambda: any(m.startswith("returned after") for _, m in lines())  # noqa: E731
        else:
            stop_when = lambda: bool(seen)  # noqa: E731
        run_until(queue, {"hang_first": hang_first}, [], stop_when, worker_id="w1", drain_timeout_secs=1)
    finally:
        watcher.join()
        release.set()
    assert seen == ["dead" if max_retries == 0 else "pending"]
    [received, reaped, last] = lines()[:3]
    assert (received, reaped) == (("INFO", "received"), timed_out)
    if ending == "returns":
        assert last[0] == "WARNING"
        assert re.fullmatch(rf"returned after \d+\.\d{{3}}s, past its time-out of 1\.000s: the job timed out meanwhile "
                            rf"and was {became}, so this outcome is dropped", last[1]), last
    else:
        assert last == ("WARNING", f"is still running as the worker stops: {LEFT_RUNNING[kind]}; the job timed out "
                                   f"already and was {became}")
    assert [r.getMessage() for r in caplog.records if "superseded" in r.getMessage()] == []


@pytest.fixture
def children(db, monkeypatch):
    """Children run this interpreter, import prefork_app from this folder and open `db` for their steps."""
    monkeypatch.setenv("PYTHONPATH", HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("PREFORK_TEST_DB", db)
    monkeypatch.setenv("KORVEL_PYTHON", sys.executable)


@pytest.mark.parametrize("workers, import_delay", [
    (1, 0),  # the reaper (deadline from the claim) and the watchdog (from the hand-off, at once after) fire together
    (1, 1),  # the retry waits for the killed child's slow restart
    (2, 1),  # the children start slowly, so attempt 0 reaches one late; the retry runs in the other
])
def test_a_prefork_time_out_seen_by_the_reaper_and_the_watchdog_fails_each_attempt_once(
        open_backend_queue, db, children, workers, import_delay, monkeypatch):
    # Every attempt outlives its time-out, which both the reaper and the pool's watchdog see: each
    # attempt fails once and runs once, and the job dies after its last attempt.
    monkeypatch.setenv("PREFORK_IMPORT_DELAY", str(import_delay))
    queue = open_backend_queue(workers=workers, scheduler_reap_interval=1)
    job_id = queue.enqueue("sleep_counted", payload(3.5), timeout=2, max_retries=1).id
    configs = [_korvel.PyTaskConfig("sleep_counted", retry_delays=[0.0])]
    run_until(queue, {}, configs, settled_on(queue, job_id), deadline=60, worker_id="w1", pool="prefork",
              app_path="prefork_app:app", drain_timeout_secs=5)

    stored = queue.get_job(job_id)
    errors = queue.get_job_errors(job_id)
    assert (stored.status, stored.retry_count) == ("dead", 1)
    assert [(e["attempt"], e["error"]) for e in errors] == [(0, "job timed out after 2000ms"),
                                                          (1, "job timed out after 2000ms")], errors
    assert sorted(attempt for attempt, _ in runs_of(db, job_id)) == ["0", "1"]


def test_a_prefork_time_out_failed_by_the_reaper_and_the_watchdog_while_writes_wait_counts_once(db, children):
    # The database is locked from outside while attempt 0 times out, so the reaper and the pool's
    # watchdog both check their fence before either can write its failure.
    queue = _korvel.RiDevuz(db, workers=1, scheduler_reap_interval=1)
    job_id = queue.enqueue("sleep_counted", payload(3.5), timeout=2, max_retries=1).id
    configs = [_korvel.PyTaskConfig("sleep_counted", retry_delays=[0.0])]

    def lock_while_attempt_0_times_out():
        wait_for(lambda: runs_of(db, job_id))
        time.sleep(1)  # within the time-out: the lock is taken before either deadline
        writer = sqlite3.connect(db, isolation_level=None)
        writer.execute("BEGIN IMMEDIATE")
        try:
            child = int(runs_of(db, job_id)[0][1])
            wait_for(lambda: not alive(child))  # killed by the watchdog
            time.sleep(0.5)  # its failure reaches the fence
        finally:
            writer.execute("ROLLBACK")
            writer.close()

    locker = threading.Thread(target=lock_while_attempt_0_times_out)
    locker.start()
    try:
        run_until(queue, {}, configs, settled_on(queue, job_id), deadline=60, worker_id="w1", pool="prefork",
                  app_path="prefork_app:app", drain_timeout_secs=5)
    finally:
        locker.join()
    stored = queue.get_job(job_id)
    errors = queue.get_job_errors(job_id)
    assert (stored.status, stored.retry_count) == ("dead", 1)
    assert [e["attempt"] for e in errors] == [0, 1], errors
    assert sorted(attempt for attempt, _ in runs_of(db, job_id)) == ["0", "1"]


def runs_of(db, job_id):
    """The (attempt, child pid) of each run sleep_counted made of the job, in start order."""
    try:
        with open(f"{db}.{job_id}.runs") as runs:
            return [tuple(line.split()) for line in runs.read().splitlines()]
    except FileNotFoundError:
        return []


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A killed child not yet waited for is a zombie.
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] != "Z"


def test_a_prefork_drain_ends_within_its_limit_and_keeps_the_results_that_came_within_it(db, children, caplog):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    queue = _korvel.RiDevuz(db, workers=2)
    long_id = queue.enqueue("sleep_for", payload(30)).id
    short_id = queue.enqueue("sleep_for", payload(1.5)).id
    returned = threading.Event()

    def run():
        queue.run_worker({}, [], worker_id="w1", pool="prefork", app_path="prefork_app:app", drain_timeout_secs=4)
        returned.set()

    worker = threading.Thread(target=run, daemon=True)
    worker.start()
    try:
        wait_for(lambda: all(os.path.exists(f"{db}.{i}.started") for i in (long_id, short_id)))
        stop_at = time.monotonic()
        queue.request_shutdown()
        assert returned.wait(20), "run_worker still running past its drain limit"
        assert time.monotonic() - stop_at < 10
    finally:
        worker.join(60)
    # The short job's result reached the worker within the limit and was written; the long one is
    # left running for orphan recovery.
    assert job(db, short_id)["status"] == "complete"
    assert cloudpickle.loads(job(db, short_id)["result"]) == 1.5
    assert job(db, long_id)["status"] == "running"
    wait_for(lambda: any(r.getMessage().startswith(f"[korvel] Task sleep_for[{long_id}] is still running as the worker "
                                                   f"stops: its prefork child ") for r in caplog.records))


# A time-out counts its attempt's run: a worker claims only what it can start at once, so no job
# waits in its hands, clock running, for a thread or a child.


@pytest.mark.parametrize("batch_size", [None, 8])
def test_a_backlog_on_a_one_thread_worker_runs_each_job_within_its_time_out(open_backend_queue, batch_size):
    options = {} if batch_size is None else {"scheduler_batch_size": batch_size}
    queue = open_backend_queue(workers=1, scheduler_reap_interval=1, **options)
    spans = {}  # job id -> wall-clock (start, end) of its task, in seconds

    def slow():
        start = time.time()
        time.sleep(1.5)
        spans.setdefault(context.current().job_id, []).append((start, time.time()))
        return "done"

    # The time-out is far above the task, so a slow host never reaches it; what shows a job waiting
    # in the worker's hands is its claim (which starts its time-out clock) made while the thread
    # still ran the job before it: with one thread, each claim must come after that job's end.
    ids = [queue.enqueue("slow", payload(), timeout=10, max_retries=0).id for _ in range(4)]
    run_until(queue, {"slow": slow}, [_korvel.PyTaskConfig("slow")],
              lambda: all(settled_on(queue, i)() for i in ids), deadline=60)
    assert [queue.get_job(i).status for i in ids] == ["complete"] * 4
    assert [queue.get_job_errors(i) for i in ids] == [[]] * 4
    assert sorted(len(runs) for runs in spans.values()) == [1] * 4
    in_order = sorted(ids, key=lambda i: spans[i][0][0])
    for before, after in zip(in_order, in_order[1:]):
        ended_ms = int(spans[before][0][1] * 1000)
        # A few milliseconds of leeway for the clocks' rounding; a job claimed early is a whole task early.
        assert queue.get_job(after).started_at >= ended_ms - 20, (before, after)


def test_a_hung_task_leaves_the_jobs_behind_it_pending_until_its_thread_is_free(open_backend_queue):
    queue = open_backend_queue(workers=1, scheduler_reap_interval=1)
    release = threading.Event()
    runs = collections.Counter()

    def hang():
        release.wait(2 * DEADLINE)

    def quick():
        runs[context.current().job_id] += 1

    hung = queue.enqueue("hang", payload(), timeout=1, max_retries=0).id
    quick_ids = [queue.enqueue("quick", payload(), timeout=1, max_retries=0).id for _ in range(5)]
    seen = []

    def watch():
        # Once the hung job is failed as timed out its thread is still taken: the jobs behind it
        # are not claimed, so they outlast their own time-out unharmed.
        try:
            wait_for(lambda: queue.get_job(hung).status == "dead")
            time.sleep(2.5)
            seen.append([queue.get_job(i).status for i in quick_ids])
        finally:
            release.set()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        run_until(queue, {"hang": hang, "quick": quick}, [],
                  lambda: release.is_set() and all(settled_on(queue, i)() for i in quick_ids), deadline=60)
    finally:
        watcher.join()
    assert seen == [["pending"] * 5]
    assert [queue.get_job(i).status for i in quick_ids] == ["complete"] * 5
    assert runs == {i: 1 for i in quick_ids}
    assert "timed out" in queue.get_job_errors(hung)[0]["error"]


def test_jobs_enqueued_before_a_slow_starting_prefork_pool_are_timed_from_their_start(
        open_backend_queue, db, children, monkeypatch):
    # The children take 3 s each to import the app, longer than the jobs' time-out: the parent
    # claims nothing before a child is ready.
    monkeypatch.setenv("PREFORK_IMPORT_DELAY", "3")
    queue = open_backend_queue(workers=2, scheduler_reap_interval=1)
    ids = [queue.enqueue("sleep_counted", payload(0.2), timeout=2, max_retries=0).id for _ in range(2)]
    run_until(queue, {}, [_korvel.PyTaskConfig("sleep_counted")], lambda: all(settled_on(queue, i)() for i in ids),
              deadline=90, worker_id="w1", pool="prefork", app_path="prefork_app:app", drain_timeout_secs=5)
    assert [queue.get_job(i).status for i in ids] == ["complete"] * 2
    assert [queue.get_job_errors(i) for i in ids] == [[]] * 2
    assert [len(runs_of(db, i)) for i in ids] == [1, 1]
