"""RiDevuz.run_worker: the worker row, start-up checks, stop before start, and the drain."""

import asyncio
import gc
import os
import threading

import pytest

from korvel import _korvel

from worker_support import job, payload, query, run_until, settled, wait_for


def noop():
    return None


def worker_rows(db):
    return query(db, "SELECT worker_id, queues, sdk, sdk_version, registry_fingerprint, status, pid, pool_type "
                     "FROM workers")


@pytest.mark.parametrize("registry, fingerprint", [
    ({"a": noop}, "e6017d3a248deb69"),
    ({"a": noop, "b": noop}, "9dbd0e0e67e641dc"),
    ({"b": noop, "a": noop}, "9dbd0e0e67e641dc"),
    ({"a": noop, 7: noop}, "e6017d3a248deb69"),
    ({}, None),
])
def test_the_row_while_running_and_gone_after_shutdown(db, queue, registry, fingerprint):
    seen = []
    run_until(queue, registry, [], lambda: seen.extend(worker_rows(db)) or seen, worker_id="w1")
    assert seen[0] == ("w1", "default", "python", "2.1.0", fingerprint, "active", os.getpid(), None)
    assert worker_rows(db) == []


def test_queues_are_joined_and_the_pool_text_kept(db, queue):
    seen = []
    run_until(queue, {}, [], lambda: seen.extend(worker_rows(db)) or seen, worker_id="w1",
              queues=["mail", "media"], pool="Prefork")
    assert seen[0][1] == "mail,media"
    assert seen[0][7] == "Prefork"


def test_ids_made_without_worker_id_are_uuid7_in_creation_order(db, queue):
    ids = []
    for _ in range(2):
        run_until(queue, {}, [], lambda: (rows := worker_rows(db)) and ids.append(rows[0][0]) is None)
    assert len(set(ids)) == 2 and all(len(i) == 36 and i[14] == "7" for i in ids)
    assert ids[0] < ids[1]


def test_a_stop_requested_before_the_call_registers_then_returns(db, queue):
    queue.request_shutdown()
    assert queue.run_worker({}, [], worker_id="w1", drain_timeout_secs=0) is None
    assert worker_rows(db) == []


def test_jobs_run_on_the_named_queues_only(db, queue):
    mail = queue.enqueue("t", payload(), queue="mail").id
    other = queue.enqueue("t", payload(), queue="other").id
    run_until(queue, {"t": noop}, [], settled(db, mail), queues=["mail"])
    assert query(db, "SELECT status FROM jobs WHERE id = ?", other) == [(0,)]


def test_a_worker_thread_keeps_its_thread_local_data_from_one_job_to_the_next(db):
    # Per-thread caches (a connection kept in a threading.local) are made once per worker thread,
    # as in any thread pool, not once per job.
    local = threading.local()
    seen = []

    def count():
        local.jobs = getattr(local, "jobs", 0) + 1
        seen.append((threading.get_ident(), local.jobs))

    queue = _korvel.RiDevuz(db, workers=1)
    ids = [queue.enqueue("t", payload()).id for _ in range(4)]
    run_until(queue, {"t": count}, [], settled(db, *ids))
    assert len({ident for ident, _ in seen}) == 1
    assert [jobs for _, jobs in seen] == [1, 2, 3, 4]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(task_configs="abc"), TypeError, None),
    (dict(queues="default"), TypeError, None),
    (dict(task_configs=[_korvel.PyTaskConfig("t", rate_limit="0.5/m")]), ValueError,
     'invalid rate_limit "0.5/m" for task t: expected a count of at least 1 over a unit, as in "100/m"'),
    (dict(task_configs=[_korvel.PyTaskConfig("t", retry_budget="10/minutes")]), ValueError,
     'invalid retry_budget "10/minutes" for task t: expected a count of at least 1 over a unit, as in "100/m"'),
    (dict(task_configs=[_korvel.PyTaskConfig("t", on_excess="Drop")]), ValueError,
     'invalid on_excess "Drop" for task t: expected "defer" or "drop"'),
    (dict(queue_configs='{"q": {"rate_limit": 10}}'), ValueError,
     'invalid rate_limit 10 for queue q: expected a rate string like "100/m"'),
    (dict(queue_configs='{"q": {"rate_limit": "1/fortnight"}}'), ValueError,
     'invalid rate_limit "1/fortnight" for queue q: expected a count of at least 1 over a unit, as in "100/m"'),
])
def test_bad_settings_are_refused_before_the_row_is_written(db, queue, kwargs, error, text):
    args = dict(task_registry={}, task_configs=[], worker_id="w1")
    args.update(kwargs)
    with pytest.raises(error) as raised:
        queue.run_worker(**args)
    if text is not None:
        assert str(raised.value) == text
    assert query(db, "SELECT count(*) FROM workers") == [(0,)]


def test_a_non_finite_half_open_rate_is_refused():
    with pytest.raises(ValueError):
        _korvel.PyTaskConfig("t", circuit_breaker_threshold=3, circuit_breaker_half_open_success_rate=float("nan"))


def test_queue_configs_that_are_not_an_object_are_ignored_with_a_warning(db, queue, caplog):
    import korvel.log_config
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel.py_queue.worker")
    queue.request_shutdown()
    queue.run_worker({}, [], worker_id="w1", queue_configs="[1, 2]", drain_timeout_secs=0)
    assert any("queue_configs is not a JSON object" in r.getMessage() for r in caplog.records)


def test_a_storage_error_about_a_claimed_job_is_logged_naming_it(db, queue, caplog):
    import korvel.log_config
    korvel.log_config.configure()
    caplog.set_level("WARNING")
    # The rate limit turns the second job away, and storage refuses to put it back to pending.
    query(db, "CREATE TRIGGER refuse_put_back BEFORE UPDATE ON jobs WHEN OLD.status = 1 AND NEW.status = 0 "
              "BEGIN SELECT RAISE(ABORT, 'refused'); END")
    ids = [queue.enqueue("t", payload()).id for _ in range(2)]
    lines = (f"scheduler error for job {ids[1]}: ", f"batch dispatch failed for claimed job {ids[1]}: ")
    named = lambda: [m for r in caplog.records if (m := r.getMessage()).startswith(lines)]  # noqa: E731
    run_until(queue, {"t": noop}, [_korvel.PyTaskConfig("t", rate_limit="1/h")], named)
    assert "refused" in named()[0]


def test_queue_max_concurrent_beyond_32_bits_saturates(db, queue):
    # Wrapping would make 4294967296 a limit of 0, and the queue would never run a job.
    job_id = queue.enqueue("t", payload()).id
    run_until(queue, {"t": noop}, [], settled(db, job_id),
              queue_configs='{"default": {"max_concurrent": 4294967296}}')


def test_drain_timeout_zero_ends_the_drain_at_once_and_joins_a_running_task(db, queue):
    started = threading.Event()
    release = threading.Event()

    def slow():
        started.set()
        release.wait(10)

    job_id = queue.enqueue("slow", payload()).id

    def stop_when_running():
        started.wait(10)
        queue.request_shutdown()
        release.set()

    threading.Thread(target=stop_when_running).start()
    assert queue.run_worker({"slow": slow}, [], worker_id="w1", drain_timeout_secs=0) is None
    queue.end_run()
    # The join waited for the task (it needs the interpreter lock to finish) without a deadlock.
    assert release.is_set() and worker_rows(db) == []


def test_a_job_still_running_when_the_run_ended_is_recovered_by_the_next_worker(db, queue):
    started = threading.Event()

    async def slow():
        if not started.is_set():
            started.set()
            await asyncio.Event().wait()  # never set: the run ends with this attempt unfinished

    slow._korvel_is_async = True
    job_id = queue.enqueue("slow", payload()).id

    def stop_when_running():
        started.wait(30)
        queue.request_shutdown()

    threading.Thread(target=stop_when_running).start()
    assert queue.run_worker({"slow": slow}, [], worker_id="w1", drain_timeout_secs=0) is None
    queue.end_run()
    # No result was handled: the job stays claimed by w1, whose row is gone.
    assert (job(db, job_id)["status"], job(db, job_id)["retry_count"]) == ("running", 0)
    successor = _korvel.RiDevuz(db, scheduler_reap_interval=1)
    run_until(successor, {"slow": slow}, [], settled(db, job_id), worker_id="w2")
    assert (job(db, job_id)["status"], job(db, job_id)["retry_count"]) == ("complete", 1)
    assert query(db, "SELECT error FROM job_errors WHERE job_id = ?", job_id) == [
        ("worker w1 died; recovering in-flight job",)]


def test_a_finished_run_lets_go_of_its_pool(db):
    # The pool's give-back refers to the run's scheduler, which asks the pool for its room: if
    # the scheduler held the pool, each run would leave its threads and connections behind.
    def open_files():
        gc.collect()
        return len(os.listdir("/proc/self/fd"))

    counts = []
    for _ in range(4):
        queue = _korvel.RiDevuz(db, workers=2)
        ids = [queue.enqueue("a", payload()).id for _ in range(3)]
        run_until(queue, {"a": noop}, [_korvel.PyTaskConfig("a")], lambda: all(settled(db, i)() for i in ids))
        del queue
        counts.append(open_files())
    assert counts[-1] <= counts[0], counts
