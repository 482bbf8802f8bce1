"""Durable steps inside a running worker: a retry replays what the failed attempt committed, and a
durable sleep parks the job, frees the worker and resumes past the sleep on the next dispatch."""

import pytest

import korvel.log_config
from korvel import _korvel, context, steps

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
    with pytest.raises(steps.StepUnavailableError) as raised:
        steps.current()
    assert raised.value.should_retry is True


def test_a_dead_letter_retry_starts_without_steps_under_the_origin_run_key(db, queue):
    seen = []

    class Refused(Exception):
        korvel_should_retry = False

    def task():
        s = steps.current()
        s.run("a", lambda: seen.append("a"))
        seen.append((context.current().job_id, s.run_key(), s.idempotency_key("a#0")))
        if len(seen) == 2:
            raise Refused("dead at once")

    origin = queue.enqueue("t", payload()).id
    run_until(queue, {"t": task}, [], settled(db, origin), worker_id="w1")
    assert job(db, origin)["status"] == "dead"
    retried = queue.retry_dead(queue.dead_letters()[0]["id"])
    run_until(queue, {"t": task}, [], settled(db, retried), worker_id="w1")
    assert job(db, retried)["status"] == "complete"
    # Step a ran again in the new job (no steps carried over), under the keys of the origin job.
    assert seen == ["a", (origin, origin, f"{origin}:a#0"), "a", (retried, origin, f"{origin}:a#0")]


@pytest.mark.parametrize("asynchronous", [False, True])
def test_an_attempt_that_returns_warns_about_recorded_steps_it_no_longer_reached(db, queue, caplog, asynchronous):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="korvel_core.step.session")

    def body():
        s = steps.current()
        s.run("a", lambda: "A")
        if context.current().retry_count == 0:
            s.run("b", lambda: "B")
            raise RuntimeError("the first attempt fails after b")  # stopped early: no warning

    async def async_task():
        body()

    async_task._korvel_is_async = True

    job_id = queue.enqueue("t", payload()).id
    config = _korvel.PyTaskConfig("t", retry_delays=[0.0])
    run_until(queue, {"t": async_task if asynchronous else body}, [config], settled(db, job_id), worker_id="w1")
    assert job(db, job_id)["status"] == "complete"
    warnings = [r.getMessage() for r in caplog.records if r.name == "korvel_core.step.session"]
    assert warnings == [f"[korvel] job {job_id} has 1 recorded step(s) its code no longer runs: [b#0]. "
                        "Recorded: [a#0, b#0]; this attempt ran: [a#0]."]
