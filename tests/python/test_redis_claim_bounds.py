"""Redis claims cost what they take: with tens of thousands of entries a claim passes over (another
kind's backlog, jobs not yet due), no claim script holds the server for long (the server's own
SLOWLOG says), and the job that can run still runs. A deferred job the engine cannot decode is
passed over without using up the claim."""

import asyncio
import json
import os
import re
import threading
import time

import pytest

import korvel.log_config
from korvel import _korvel

from native_hooks import wait_for_forwarded_logs
from redis_support import redis_db  # noqa: F401 (a fixture)
from worker_support import payload, run_until

URL = os.environ.get("KORVEL_TEST_REDIS_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")
BACKLOG = 50_000
# A claim script logged at or above this holds the server far longer than a claim should. The
# bound is generous: a bounded claim call takes a few milliseconds, a call that walks 50,000 entries
# takes seconds, and a host can stall the server for 100 ms at a time (a 2-core machine whose CPU
# quota runs out in a scheduling period stalls whatever command is running until the next one).
SLOW_US = 500_000


@pytest.fixture
def slowlog(redis_db):
    """Logs every command of SLOW_US or more; yields a function giving the claim scripts logged
    since the last reset (their durations in microseconds). The server's settings are restored
    afterwards."""
    before = redis_db.config_get("slowlog-*")
    redis_db.config_set("slowlog-log-slower-than", SLOW_US)
    redis_db.config_set("slowlog-max-len", 1024)
    redis_db.slowlog_reset()

    def claim_scripts():
        # EVALSHA <sha> 3 korvel:queue:<queue>:pending ... is the claim script (other scripts
        # name other keys).
        found = []
        for entry in redis_db.slowlog_get(1024):
            command = entry["command"]
            words = (command.decode(errors="replace") if isinstance(command, bytes) else command).split()
            if (len(words) > 3 and words[0].upper() == "EVALSHA" and words[2] == "3" and words[3].endswith(":pending")
                    and entry["duration"] >= SLOW_US):
                found.append(entry["duration"])
        return found

    yield claim_scripts
    for name, value in before.items():
        redis_db.config_set(name, value)


def assert_no_slow_claim(run_case, slowlog, what):
    """Runs a case (from an empty database) and expects no claim script in the slow log. A script
    that walks too far is slow on every run of the same case, while the host can stall the server
    once in a run (another process on its cores, the machine's own host): a case that logs one is
    run once more, and fails when the second run logs one too."""
    runs = []
    for _ in range(2):
        run_case()
        runs.append(slowlog())
        if not runs[-1]:
            return
    worst = [f"{len(durations)} logged, the longest {max(durations)} us" for durations in runs]
    pytest.fail(f"{what}: claim scripts held the server in each run: {worst}")


def enqueue_many(queue, task, n, **lists):
    for first in range(0, n, 1000):
        count = min(1000, n - first)
        queue.enqueue_batch([task] * count, [payload()] * count, **{k: [v] * count for k, v in lists.items()})


@pytest.mark.parametrize("busy_kind", ["threads", "slots"])
def test_a_job_of_the_kind_with_room_starts_behind_the_other_kinds_backlog(redis_db, slowlog, busy_kind):
    """Both threads busy with 50,000 sync jobs waiting: the claim for async slots reads the async
    task's own jobs. The mirror case: the async slot busy with 50,000 async jobs waiting, the
    claim for threads walks past them in bounded calls."""

    def run_case():
        redis_db.flushdb()
        queue = _korvel.RiDevuz(backend="redis", db_url=URL, workers=2)
        release = threading.Event()
        ran = []

        def hold():
            release.wait(60)

        async def hold_async():
            while not release.is_set():
                await asyncio.sleep(0.01)

        def sync_noop():
            pass

        async def async_noop():
            pass

        def mark():
            ran.append("mark")

        for task in (hold_async, async_noop):
            task._korvel_is_async = True

        async def mark_async():
            ran.append("mark")

        mark_async._korvel_is_async = True

        if busy_kind == "threads":
            for _ in range(2):
                queue.enqueue("hold", payload(), priority=900)
            enqueue_many(queue, "sync_noop", BACKLOG)
            queue.enqueue("mark_async", payload())
        else:
            queue.enqueue("hold_async", payload(), priority=900)
            enqueue_many(queue, "async_noop", BACKLOG)
            queue.enqueue("mark", payload())
        redis_db.slowlog_reset()
        registry = {"hold": hold, "hold_async": hold_async, "sync_noop": sync_noop, "async_noop": async_noop,
                    "mark": mark, "mark_async": mark_async}

        def started():
            if ran:
                release.set()
            return bool(ran)

        run_until(queue, registry, [], started, deadline=120.0, async_concurrency=1)
        release.set()
        assert ran == ["mark"]

    assert_no_slow_claim(run_case, slowlog, busy_kind)


def test_jobs_not_yet_due_cost_an_idle_worker_nothing(redis_db, slowlog):
    def run_case():
        redis_db.flushdb()
        queue = _korvel.RiDevuz(backend="redis", db_url=URL, workers=2)
        enqueue_many(queue, "later", BACKLOG, delay_seconds_list=3600.0)
        redis_db.config_resetstat()
        redis_db.slowlog_reset()
        polled = time.monotonic()

        def noop():
            pass

        run_until(queue, {"later": noop}, [], lambda: time.monotonic() - polled > 3.0, deadline=30.0)
        calls = redis_db.info("commandstats").get("cmdstat_evalsha", {"calls": 0})["calls"]
        assert calls > 0, "the idle worker polled"
        assert redis_db.zcard("korvel:queue:default:pending") == BACKLOG

    assert_no_slow_claim(run_case, slowlog, "nothing due")


@pytest.mark.parametrize("field,value", [("max_retries", "3"), ("result", 5)])
def test_a_deferred_job_the_engine_cannot_read_is_passed_over_without_using_up_the_claim(redis_db, caplog, field,
                                                                                           value):
    """A document in another JSON layout (with blanks, so the claim defers it to the engine) whose
    damage is in a field the claim script does not check."""
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    queue = _korvel.RiDevuz(backend="redis", db_url=URL, workers=1)
    bad_id = queue.enqueue("good", payload(-1), priority=900).id
    good_ids = [queue.enqueue("good", payload(n)).id for n in range(5)]
    key = f"korvel:job:{bad_id}"
    doc = json.loads(redis_db.get(key))
    doc[field] = value
    redis_db.set(key, json.dumps(doc))
    planted = redis_db.get(key)
    ran = []

    def good(n):
        ran.append(n)

    run_until(queue, {"good": good}, [], lambda: not any(redis_db.exists(f"korvel:job:{i}") for i in good_ids),
              deadline=60.0)
    assert sorted(ran) == list(range(5))
    assert redis_db.get(key) == planted, "the bad job is left as stored"
    assert redis_db.sismember("korvel:jobs:status:0", bad_id)
    assert redis_db.zscore("korvel:queue:default:pending", bad_id) is None, "out of its queue's claim order"
    wait_for_forwarded_logs()
    passed_over = [r.getMessage() for r in caplog.records
                   if re.match(rf"job {bad_id} cannot be read and is passed over: ", r.getMessage())]
    assert len(passed_over) == 1, passed_over
