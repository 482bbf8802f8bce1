"""A worker is never held up by jobs waiting on a dependency: however many of them wait ahead of a
plain job of the same queue and priority, the plain job runs while they wait, and they run once
their dependency completes. On every backend, with default claims and with batch claims."""

import threading

import pytest

from worker_support import DEADLINE, payload, run_until


@pytest.mark.parametrize("waiting, options", [(150, {}), (1000, {"scheduler_batch_size": 8})],
                         ids=["150-default", "1000-batch-8"])
def test_jobs_waiting_on_a_dependency_hold_up_no_job_behind_them(open_backend_queue, waiting, options):
    queue = open_backend_queue(workers=2, **options)
    parent_started = threading.Event()
    parent_released = threading.Event()
    ran = []

    def parent():
        parent_started.set()
        assert parent_released.wait(DEADLINE), "the parent was never released"

    def step(name):
        ran.append(name)

    parent_id = queue.enqueue("parent", payload()).id
    children = [queue.enqueue("step", payload("child"), depends_on=[parent_id]).id for _ in range(waiting)]
    plain_id = queue.enqueue("step", payload("plain")).id

    def done():
        if queue.get_job(plain_id).status != "complete":
            return False
        # The plain job ran while the parent held its thread and every child still waited.
        if not parent_released.is_set():
            assert parent_started.is_set()
            assert ran == ["plain"]
            assert {queue.get_job(c).status for c in (children[0], children[-1])} == {"pending"}
            parent_released.set()
        return all(queue.get_job(c).status == "complete" for c in (children[0], children[-1])) and \
            len(ran) == waiting + 1

    try:
        run_until(queue, {"parent": parent, "step": step}, [], done, deadline=2 * DEADLINE)
    finally:
        parent_released.set()
    assert queue.get_job(parent_id).status == "complete"
    assert ran.count("child") == waiting
