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


def enqueue_children(store, parent_id, accepted, started, enough, finished, answers):
    """One process: enqueues children of `parent_id` until one is refused or `enough` is set; counts
    itself in `finished`, then sends back the ids of those accepted, or the first unexpected error as
    text (a reply waits for the test to read it: the pipe holds only a few)."""
    queue = _korvel.RiDevuz(**store)
    ids = []
    try:
        for _ in range(MOST_CHILDREN):
            if enough.is_set():
                break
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
        ids = f"{type(exc).__name__}: {exc}"
    with finished.get_lock():
        finished.value += 1
    answers.put(ids)


def end_while_children_arrive(queue, store, end_parent, ended=("dead", "cancelled")):
    """Starts the processes on a new parent, lets `end_parent` end it once children are arriving,
    and returns the ids of every accepted child (the processes stop a few dozen children after the
    parent ended, when no refusal stops them)."""
    parent_id = queue.enqueue("doomed", payload(), max_retries=0).id
    context = multiprocessing.get_context("spawn")
    accepted = context.Value("i", 0)
    started = context.Event()
    enough = context.Event()
    finished = context.Value("i", 0)
    answers = context.Queue()
    racers = [context.Process(target=enqueue_children,
                              args=(store, parent_id, accepted, started, enough, finished, answers))
              for _ in range(PROCESSES)]
    for racer in racers:
        racer.start()
    try:
        end_parent(queue, parent_id, accepted, started)
        after = accepted.value + 4 * PROCESSES
        wait_until = time.monotonic() + DEADLINE
        while (accepted.value < after and finished.value < PROCESSES and any(r.is_alive() for r in racers)
               and time.monotonic() < wait_until):
            time.sleep(0.001)
        enough.set()
        replies = [answers.get(timeout=DEADLINE) for _ in racers]
    finally:
        for racer in racers:
            racer.join(30)
    failures = [r for r in replies if isinstance(r, str)]
    assert not failures, failures
    assert queue.get_job(parent_id).status in ended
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


def nothing_live(queue):
    """No job pending and none running: every child has run. None pending alone is not enough: a
    worker that stops gives the jobs it claimed and has not started yet back to pending."""
    counts = queue.stats()
    return counts["pending"] == 0 and counts["running"] == 0


def test_children_of_a_completing_parent_all_run(backend, backend_store):
    # A child accepted while its parent completes waits for nothing: every one of them is claimed.
    queue = _korvel.RiDevuz(**backend_store, workers=2)

    def parent_completes(queue, parent_id, accepted, started):
        def doomed():
            arriving(accepted, started)

        run_until(queue, {"doomed": doomed, "child": lambda: None}, [],
                  lambda: queue.get_job(parent_id).status == "complete", deadline=DEADLINE)

    for _ in range(ROUNDS):
        children = end_while_children_arrive(queue, backend_store, parent_completes, ended=("complete",))
        run_until(queue, {"child": lambda: None}, [], lambda: nothing_live(queue), deadline=DEADLINE)
        statuses = {child: queue.get_job(child).status for child in children}
        stuck = sorted(child for child, status in statuses.items() if status != "complete")
        assert not stuck, (len(stuck), len(children), {statuses[c] for c in stuck})
