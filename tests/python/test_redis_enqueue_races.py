"""Unique and debounced enqueues racing from several processes on the shared test server
(KORVEL_TEST_REDIS_URL): each key ends with one job, and every process is answered with it."""

import collections
import functools
import json
import multiprocessing
import os
import time

import pytest

from korvel import _korvel

from redis_support import redis_db  # noqa: F401 (a fixture)
from worker_support import payload, run_until

redis = pytest.importorskip("redis")
URL = os.environ.get("KORVEL_TEST_REDIS_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")

PROCESSES = 4
KEYS = 40
WINDOW = {"debounce_window_ms": 60_000, "debounce_max_wait_ms": 600_000}


def enqueue_every_key(url, barrier, answers):
    """One racer: for each key, waits for the others, then enqueues under the unique key and under
    the debounce key; sends back {(kind, key): job id}, or the first error as text."""
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    ids = {}
    try:
        for k in range(KEYS):
            barrier.wait(30)
            ids["unique", k] = queue.enqueue("t", b"p", unique_key=f"u{k}").id
            ids["debounce", k] = queue.enqueue("t", b"p", debounce_key=f"d{k}", **WINDOW).id
    except Exception as exc:  # reported to the test, which fails with it
        barrier.abort()
        answers.put(f"{type(exc).__name__}: {exc}")
        return
    answers.put(ids)


def start_racers(target, count):
    """`count` started processes running target(URL, barrier, answers); returns them, the queue of
    their answers and the barrier, which the caller keeps until they have answered (a process that
    has not yet unpickled it would not find it)."""
    context = multiprocessing.get_context("spawn")
    barrier = context.Barrier(count)
    answers = context.Queue()
    racers = [context.Process(target=target, args=(URL, barrier, answers)) for _ in range(count)]
    for racer in racers:
        racer.start()
    return racers, answers, barrier


def test_racing_unique_and_debounced_enqueues_leave_one_job_per_key(redis_db):
    racers, answers, _barrier = start_racers(enqueue_every_key, PROCESSES)
    try:
        replies = [answers.get(timeout=120) for _ in racers]
    finally:
        for racer in racers:
            racer.join(30)
    failures = [r for r in replies if isinstance(r, str)]
    assert not failures, failures

    stored = collections.defaultdict(list)
    for name in redis_db.scan_iter("korvel:job:*"):
        if name.count(":") != 2:
            continue  # a dependency set, not a document
        job = json.loads(redis_db.get(name))
        for kind, field in (("unique", "unique_key"), ("debounce", "debounce_key")):
            if job.get(field):
                stored[kind, int(job[field][1:])].append(job["id"])
    expected = {(kind, k) for kind in ("unique", "debounce") for k in range(KEYS)}
    assert set(stored) == expected
    for slot, jobs in stored.items():
        assert len(jobs) == 1, (slot, jobs)
        assert {reply[slot] for reply in replies} == set(jobs), slot
    assert redis_db.zcard("korvel:jobs:all") == 2 * KEYS
    for k in range(KEYS):
        assert redis_db.get(f"korvel:jobs:unique:-:u{k}") == stored["unique", k][0]
        assert redis_db.zrange(f"korvel:jobs:debounce:-:d{k}", 0, -1) == stored["debounce", k]


DEBOUNCERS = 8
DEBOUNCES = 150
SHORT_WINDOW = {"debounce_window_ms": 150, "debounce_max_wait_ms": 600}


def debounce_one_key(url, barrier, answers):
    """One debouncer: DEBOUNCES enqueues on one key; sends back how many raised, with the first
    error's text."""
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    errors = []
    barrier.wait(60)
    for _ in range(DEBOUNCES):
        try:
            queue.enqueue("t", payload(), debounce_key="d", **SHORT_WINDOW)
        except Exception as exc:  # counted, and the first one shown
            errors.append(f"{type(exc).__name__}: {exc}")
    answers.put(errors)


def test_debounced_enqueues_on_one_key_never_fail_for_contention(redis_db):
    """Eight processes debounce on one key while a worker claims the bursts' jobs: every call lands
    its slide or its insert."""
    racers, answers, _barrier = start_racers(debounce_one_key, DEBOUNCERS)
    replies = []
    worker = _korvel.RiDevuz(backend="redis", db_url=URL, workers=2)

    def all_answered():
        while not answers.empty():
            replies.append(answers.get())
        return len(replies) == DEBOUNCERS

    try:
        run_until(worker, {"t": lambda: None}, [], all_answered, deadline=120)
    finally:
        for racer in racers:
            racer.join(30)
    errors = [e for reply in replies for e in reply]
    assert not errors, (len(errors), errors[0])


BATCH = 3000  # unique keys, stored by many script calls


def take_a_key_of_a_batch(key, url, _barrier, answers):
    """A racer: once the batch's first key is taken, enqueues under key `key` of the batch; sends
    back the id it was answered with, or the error as text."""
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    client = redis.Redis.from_url(url)
    answers.put("ready")
    end = time.monotonic() + 60
    try:
        while client.get("korvel:jobs:unique:-:k0") is None and time.monotonic() < end:
            pass
        answers.put(queue.enqueue("t", b"", unique_key=f"k{key}").id)
    except Exception as exc:  # reported to the test, which fails with it
        answers.put(f"{type(exc).__name__}: {exc}")


@pytest.mark.parametrize("key", [BATCH - 1, 0], ids=["a key the batch takes last", "a key the batch took first"])
def test_a_batch_racing_an_enqueue_for_one_of_its_keys_stores_all_or_nothing(redis_db, key):
    """A large batch takes its keys over several script calls; a racer enqueues under one of them
    while it runs. Either the batch stores every job and the racer is answered with the batch's job
    for the key, or the batch is refused and stores none, as one transaction on SQL would."""
    queue = _korvel.RiDevuz(backend="redis", db_url=URL)
    racers, answers, _barrier = start_racers(functools.partial(take_a_key_of_a_batch, key), 1)
    try:
        assert answers.get(timeout=60) == "ready"
        try:
            jobs = queue.enqueue_batch(["t"] * BATCH, [b""] * BATCH, unique_keys=[f"k{i}" for i in range(BATCH)])
        except RuntimeError as exc:
            assert str(exc).startswith("storage error: "), exc
            jobs = None
        raced = answers.get(timeout=60)
    finally:
        for racer in racers:
            racer.join(30)
    stored = set(redis_db.zrange("korvel:jobs:all", 0, -1))
    if jobs is None:
        assert key != 0 and stored == {raced}
    else:
        assert raced == jobs[key].id
        assert stored == {j.id for j in jobs}
