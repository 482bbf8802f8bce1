"""Huey's side of the worker benchmarks: a no-op task and its consumer timed over a backlog.

A benchmark script imports this module from its own folder (run it as `python3 bench/<script>.py`);
Huey is needed only there.
"""

import time


def noop_task(huey):
    """Registers a no-op task on `huey`: (the task, the list each of its runs appends to)."""
    done = []

    @huey.task()
    def noop():
        done.append(1)

    return noop, done


def timed_backlog(huey, count, workers):
    """Enqueues `count` no-op jobs on `huey`, then times its consumer (`workers` thread workers) from
    its start until every job ran; returns the seconds."""
    from huey.consumer import Consumer

    noop, done = noop_task(huey)
    for _ in range(count):
        noop()
    consumer = Consumer(huey, workers=workers, worker_type="thread", periodic=False, check_worker_health=False,
                        initial_delay=0.001, backoff=1.0, max_delay=0.01)
    start = time.perf_counter()
    consumer.start()
    while len(done) < count:
        time.sleep(0.01)
    elapsed = time.perf_counter() - start
    consumer.stop(graceful=False)
    return elapsed
