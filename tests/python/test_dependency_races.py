"""Children enqueued from several processes while their parent ends: every child the store accepted
is cancelled with its parent, on every backend; none is left waiting for a parent that never
completes."""

import multiprocessing
import time

import pytest

from korvel import _korvel

from worker_support import payload, run_until

PROCESSES = 8
ROUNDS = 3
# Each process stops at its first refusal; this bounds a process whose refusal never comes.
MOST_CHILDREN = 400
DEADLINE = 120


def enqueue_children(store, parent_id, accepted, started, answers):
    """One process: enqueues children of `parent_id` until one is refused; sends back the ids of
    those accepted, or the first unexpected error as text."""
    queue = _korvel.RiDevuz(**store)
    ids = []
    try:
        for _ in range(MOST_CHILDREN):
            try:
                ids.append(queue.enqueue("child", payload(), depends_on=[parent_id]).id)
            except RuntimeError as exc:
                if "dependency not found" not in str(exc):
                    raise
                break
            with accepted.get_lock():
                accepted.value += 1
            started.set()
    except Exception as exc:  # reported to the test, which fails with it
        answers.put(f"{type(exc).__name__}: {exc}")
        return
    answers.put(ids)


def end_while_children_arrive(queue, store, end_parent):
    """Starts the processes on a new parent, lets `end_parent` end it once children are arriving,
    and returns the ids of every accepted child."""
    parent_id = queue.enqueue("doomed", payload(), max_retries=0).id
    context = multiprocessing.get_context("spawn")
    accepted = context.Value("i", 0)
    started = context.Event()
    answers = context.Queue()
    racers = [context.Process(target=enqueue_children, args=(store, parent_id, accepted, started, answers))
              for _ in range(PROCESSES)]
    for racer in racers:
        racer.start()
    try:
        end_parent(queue, parent_id, accepted, started)
        replies = [answers.get(timeout=DEADLINE) for _ in racers]
    finally:
        for racer in racers:
            racer.join(30)
    failures = [r for r in replies if isinstance(r, str)]
    assert not failures, failures
    assert queue.get_job(parent_id).status in ("dead", "cancelled")
    return [child for reply in replies for child in reply]


def arriving(accepted, started):
    """Waits until the children have started to arrive and a few dozen are in."""
    assert started.wait(DEADLINE)
    while accepted.value < 4 * PROCESSES:
        time.sleep(0.001)


def cancel_parent(queue, parent_id, accepted, started):
    arriving(accepted, started)
    assert queue.cancel_job(parent_id)


def parent_dies(queue, parent_id, accepted, started):
    def doomed():
        arriving(accepted, started)
        raise ValueError("the parent fails for good")

    run_until(queue, {"doomed": doomed, "child": lambda: None}, [],
              lambda: queue.get_job(parent_id).status == "dead", deadline=DEADLINE)


@pytest.mark.parametrize("end_parent", [cancel_parent, parent_dies], ids=["cancelled", "dies"])
def test_children_of_an_ending_parent_never_stay_pending(backend, backend_store, end_parent):
    queue = _korvel.RiDevuz(**backend_store, workers=2)
    for _ in range(ROUNDS):
        children = end_while_children_arrive(queue, backend_store, end_parent)
        assert children, "no child was accepted before the parent ended"
        statuses = {child: queue.get_job(child).status for child in children}
        stuck = sorted(child for child, status in statuses.items() if status != "cancelled")
        assert not stuck, (len(stuck), len(children), {statuses[c] for c in stuck})
