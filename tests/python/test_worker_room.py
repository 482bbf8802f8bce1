"""A worker claims only what it can start, by kind: a job it cannot start is left exactly as it was
(no rate-limit token spent, its place and scheduled time kept, no "job.started" event), a full
worker writes nothing to the jobs it cannot start, and async jobs are not held up behind sync ones
while every thread is busy.

Every test holds the worker's threads with a task that waits for the test, in an app whose
registry also holds an `async def` task, so the worker has async room while its threads are full.
"""

import asyncio
import json
import os
import sqlite3
import subprocess
import threading
import time
import uuid

import pytest

from korvel import _korvel, context

from events_support import Receiver, http_sink
from worker_support import DEADLINE, payload, run_until, wait_for

# How long the tests watch a worker whose threads are all busy.
WATCH = 3.0


def settled_on(queue, job_id):
    return lambda: queue.get_job(job_id).status in ("complete", "dead", "cancelled", "failed")


async def ping():
    return None


ping._korvel_is_async = True


class Held:
    """A sync task that keeps its thread until the test lets go (or DEADLINE passes)."""

    def __init__(self, threads=1):
        self.threads = threads
        self.running = threading.Semaphore(0)
        self.release = threading.Event()

    def __call__(self):
        self.running.release()
        self.release.wait(DEADLINE)

    def enqueue(self, queue):
        for _ in range(self.threads):
            queue.enqueue("hold", payload())

    def wait_all_held(self):
        for _ in range(self.threads):
            assert self.running.acquire(timeout=DEADLINE), "the held tasks did not start"


def run_held(queue, held, registry, configs, then, done, **options):
    """Runs a worker of `registry` (plus the held task and an async one) on `queue`, with the
    `run_worker` options given: once every thread runs the held task, `then()` runs on a watcher
    thread and the threads are let go; the worker stops once `done()` holds."""
    errors = []

    def watch():
        try:
            held.wait_all_held()
            then()
        except BaseException as exc:  # reported after the run
            errors.append(exc)
        finally:
            held.release.set()

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        run_until(queue, {"hold": held, "ping": ping, **registry}, configs,
                  lambda: held.release.is_set() and done(), deadline=60, **options)
    finally:
        held.release.set()
        watcher.join()
    if errors:
        raise errors[0]


def test_jobs_waiting_for_a_thread_spend_no_rate_limit_token(open_backend_queue):
    # Within their rate (10 a minute), the five jobs are neither dropped nor held back by tokens
    # spent on claims that found no thread.
    queue = open_backend_queue(workers=1)
    held = Held()
    held.enqueue(queue)
    ids = []

    def then():
        ids.extend(queue.enqueue("rl", payload()).id for _ in range(5))
        time.sleep(WATCH)

    run_held(queue, held, {"rl": lambda: None}, [_korvel.PyTaskConfig("rl", rate_limit="10/m", on_excess="drop")],
             then, lambda: all(settled_on(queue, i)() for i in ids))
    assert [queue.get_job(i).status for i in ids] == ["complete"] * 5


@pytest.mark.parametrize("batch_size", [None, 8])
def test_jobs_waiting_for_a_thread_keep_their_place_and_run_in_order(open_backend_queue, batch_size):
    options = {} if batch_size is None else {"scheduler_batch_size": batch_size}
    queue = open_backend_queue(workers=1, **options)
    held = Held()
    held.enqueue(queue)
    ids, order, seen = [], [], []

    def quick():
        order.append(context.current().job_id)

    def then():
        ids.extend(queue.enqueue("quick", payload()).id for _ in range(20))
        before = [queue.get_job(i).scheduled_at for i in ids]
        time.sleep(WATCH)
        seen.append(([queue.get_job(i).status for i in ids], [queue.get_job(i).scheduled_at for i in ids]))
        seen.append(before)

    run_held(queue, held, {"quick": quick}, [], then, lambda: len(order) == 20)
    (statuses, after), before = seen
    assert statuses == ["pending"] * 20
    assert after == before
    assert order == ids


@pytest.fixture
def counted_queue(backend, tmp_path):
    """Opens, with the given constructor options, a one-thread queue on a fresh SQL store whose
    updates of `jobs` are counted: (the queue, the count so far)."""
    if backend == "redis":
        pytest.skip("counts SQL row updates")
    return lambda **options: _counted_queue(backend, tmp_path, options)


def _counted_queue(backend, tmp_path, options):
    count_table = """CREATE TABLE job_updates (n BIGINT NOT NULL);
                     INSERT INTO job_updates VALUES (0);"""
    if backend == "sqlite":
        path = str(tmp_path / "q.db")
        queue = _korvel.RiDevuz(path, workers=1, **options)
        with sqlite3.connect(path) as conn:
            conn.executescript(count_table + """
                CREATE TRIGGER count_job_updates AFTER UPDATE ON jobs
                BEGIN UPDATE job_updates SET n = n + 1; END;""")

        def count():
            with sqlite3.connect(path, timeout=30) as conn:
                return conn.execute("SELECT n FROM job_updates").fetchone()[0]

        return queue, count
    url = os.environ["KORVEL_TEST_PG_URL"]
    schema = "room_" + uuid.uuid4().hex[:12]
    queue = _korvel.RiDevuz(backend="postgres", db_url=url, schema=schema, workers=1, **options)

    def psql(sql):
        done = subprocess.run(["psql", url, "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql], capture_output=True,
                              text=True, timeout=60, env={**os.environ, "PGOPTIONS": f"-c search_path={schema}"})
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    psql(count_table + """
        CREATE FUNCTION count_job_update() RETURNS trigger LANGUAGE plpgsql AS
          $$ BEGIN UPDATE job_updates SET n = n + 1; RETURN NULL; END $$;
        CREATE TRIGGER count_job_updates AFTER UPDATE ON jobs FOR EACH ROW EXECUTE FUNCTION count_job_update();""")
    return queue, lambda: int(psql("SELECT n FROM job_updates"))


@pytest.mark.parametrize("batch_size", [None, 8])
def test_a_full_worker_writes_nothing_to_the_jobs_it_cannot_start(counted_queue, batch_size):
    queue, updates = counted_queue(**({} if batch_size is None else {"scheduler_batch_size": batch_size}))
    held = Held()
    held.enqueue(queue)
    ids, counted = [], []

    def then():
        ids.extend(queue.enqueue("quick", payload()).id for _ in range(10))
        first = updates()
        time.sleep(WATCH)
        counted.append(updates() - first)

    run_held(queue, held, {"quick": lambda: None}, [], then, lambda: all(settled_on(queue, i)() for i in ids))
    assert counted == [0]
    assert [queue.get_job(i).status for i in ids] == ["complete"] * 10


def test_each_start_is_announced_once_and_in_claim_order(open_backend_queue):
    with Receiver() as rx:
        queue = open_backend_queue(workers=2, scheduler_batch_size=8,
                                   event_sinks=json.dumps({"sinks": [http_sink(rx.url)]}))
        ids = [queue.enqueue("short", payload(), max_retries=0).id for _ in range(16)]

        def completed():
            return sum(e["type"].endswith("job.completed") for e in rx.events())

        run_until(queue, {"short": lambda: time.sleep(0.3)}, [], lambda: completed() == 16, deadline=60)
        started = [e["subject"] for e in rx.events() if e["type"].endswith("job.started")]
    assert started == ids


@pytest.mark.parametrize("batch_size", [None, 8])
def test_async_jobs_start_while_every_thread_is_busy_with_sync_jobs_queued_ahead(open_backend_queue, batch_size):
    options = {} if batch_size is None else {"scheduler_batch_size": batch_size}
    queue = open_backend_queue(workers=2, **options)
    held = Held(threads=2)
    held.enqueue(queue)
    sync_ids, async_ids, seen = [], [], []

    def then():
        sync_ids.extend(queue.enqueue("quick", payload()).id for _ in range(40))
        async_ids.extend(queue.enqueue("ping", payload()).id for _ in range(5))
        # Generous: the async jobs start within a poll or two, far sooner than this.
        try:
            wait_for(lambda: all(settled_on(queue, i)() for i in async_ids), deadline=8)
        finally:
            seen.append([queue.get_job(i).status for i in async_ids])
            seen.append([queue.get_job(i).status for i in sync_ids])

    run_held(queue, held, {"quick": lambda: None}, [], then,
             lambda: all(settled_on(queue, i)() for i in sync_ids + async_ids))
    assert seen == [["complete"] * 5, ["pending"] * 40]


def test_async_jobs_waiting_while_the_threads_are_busy_start_together_in_one_claim(open_backend_queue):
    # The worker hands over as many jobs at once as it has room for (here 30 async slots), not
    # only as many as it has threads: one claim takes them all, so they share its start time.
    queue = open_backend_queue(workers=1, scheduler_batch_size=64)
    held = Held(threads=1)
    held.enqueue(queue)
    time.sleep(0.005)  # the held job comes first in the claim order
    ids = [queue.enqueue("ping", payload()).id for _ in range(30)]
    settled = lambda: all(settled_on(queue, i)() for i in ids)  # noqa: E731
    run_held(queue, held, {}, [], lambda: wait_for(settled), settled, async_concurrency=30)
    assert len({queue.get_job(i).started_at for i in ids}) == 1


async def brief():
    await asyncio.sleep(0.025)


brief._korvel_is_async = True


# How the urgent jobs come due behind the async backlog: delayed, retried after a back-off, or
# delayed on a queue dispatched newest first (at the backlog's own priority there); the sync
# backlog in one priority or spread over 70.
ORDER_CASES = [
    pytest.param("delayed", 10, None, 1, id="delayed"),
    pytest.param("delayed", 10, None, 70, id="delayed-backlog-over-70-priorities"),
    pytest.param("retried", 10, None, 1, id="retried"),
    pytest.param("retried", 10, None, 70, id="retried-backlog-over-70-priorities"),
    pytest.param("delayed", 0, "lifo", 1, id="delayed-lifo"),
]


@pytest.mark.parametrize("how, urgent_priority, dispatch_order, sync_priorities", ORDER_CASES)
def test_a_job_that_comes_due_behind_an_async_backlog_starts_before_the_jobs_after_it(
        open_backend_queue, backend, how, urgent_priority, dispatch_order, sync_priorities):
    # One thread held, 4 async slots, sync jobs waiting ahead of 300 async ones: once an urgent job
    # is due, no async job claimed from then on starts before it.
    if backend == "redis" and dispatch_order == "lifo":
        pytest.skip("a lifo queue is claimed oldest first on Redis")
    queue = open_backend_queue(workers=1)
    held = Held()
    queue.enqueue("hold", payload(), priority=100)
    time.sleep(0.005)
    queue.enqueue_batch(["quick"] * 300, [payload()] * 300, priorities=[i % sync_priorities for i in range(300)])
    low = [j.id for j in queue.enqueue_batch(["brief"] * 300, [payload()] * 300)]
    failed_once = set()

    async def urgent():
        job_id = context.current().job_id
        if how == "retried" and job_id not in failed_once:
            failed_once.add(job_id)
            raise RuntimeError("the first attempt fails")

    urgent._korvel_is_async = True
    if how == "retried":
        urgent_ids = [queue.enqueue("urgent", payload(), priority=urgent_priority, max_retries=1, delay_seconds=d).id
                      for d in (None, 0.5)]
    else:
        urgent_ids = [queue.enqueue("urgent", payload(), priority=urgent_priority, delay_seconds=d).id
                      for d in (0.6, 1.1)]
    ids = low + urgent_ids
    settled = lambda: all(settled_on(queue, i)() for i in ids)  # noqa: E731
    options = {}
    if dispatch_order is not None:
        options["queue_configs"] = json.dumps({"default": {"dispatch_order": dispatch_order}})
    run_held(queue, held, {"quick": lambda: None, "brief": brief, "urgent": urgent},
             [_korvel.PyTaskConfig("urgent", retry_delays=[0.6])], lambda: wait_for(settled, deadline=60), settled,
             async_concurrency=4, **options)
    assert [queue.get_job(i).status for i in urgent_ids] == ["complete"] * 2
    started = {i: queue.get_job(i).started_at for i in low}
    ahead = {}
    for u in urgent_ids:
        job = queue.get_job(u)
        # Claimed once the urgent job was due, yet started before it.
        ahead[u] = sorted(i for i, at in started.items() if job.scheduled_at <= at < job.started_at)
    late = {u: queue.get_job(u).started_at - queue.get_job(u).scheduled_at for u in urgent_ids}
    assert ahead == {u: [] for u in urgent_ids}, f"started this many ms after it was due: {late}"
