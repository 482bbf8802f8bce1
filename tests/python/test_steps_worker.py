"""Durable steps inside a running worker: a retry replays what the failed attempt committed, and a
durable sleep parks the job, frees the worker and resumes past the sleep on the next dispatch."""

from korvel import _korvel, steps

from worker_support import job, payload, query, run_until, settled


def test_a_retry_replays_the_committed_step_and_runs_the_rest(db, queue):
    effects = []

    def task():
        s = steps.current()
        s.run("a", lambda: effects.append("a") or "A")
        if len([e for e in effects if e == "b-failed"]) == 0:
            effects.append("b-failed")
            raise RuntimeError("b fails once")
        return s.run("b", lambda: effects.append("b") or "B")

    job_id = queue.enqueue("t", payload()).id
    config = _korvel.PyTaskConfig("t", retry_delays=[0.0])
    run_until(queue, {"t": task}, [config], settled(db, job_id), worker_id="w1")
    assert job(db, job_id)["status"] == "complete"
    assert effects == ["a", "b-failed", "b"]
    assert query(db, "SELECT COUNT(*) FROM job_steps WHERE job_id = ?", job_id) == [(0,)]  # gone with the job


def test_a_durable_sleep_parks_the_job_and_the_next_dispatch_goes_on(db, queue):
    seen = []

    def sleeper():
        s = steps.current()
        s.sleep_for(-1)  # a deadline already passed: parked, then due at once
        seen.append("after the sleep")
        return "woke"

    def other():
        seen.append("other")

    sleeping = queue.enqueue("sleeper", payload()).id
    other_id = queue.enqueue("other", payload()).id
    run_until(queue, {"sleeper": sleeper, "other": other}, [], settled(db, sleeping, other_id), worker_id="w1")
    assert job(db, sleeping)["status"] == "complete"
    assert seen.count("after the sleep") == 1 and "other" in seen
    assert query(db, "SELECT COUNT(*) FROM job_steps WHERE job_id = ?", sleeping) == [(0,)]


def test_steps_outside_a_worker_refuse(queue):
    import pytest

    with pytest.raises(steps.StepUnavailableError) as raised:
        steps.current()
    assert raised.value.should_retry is True
