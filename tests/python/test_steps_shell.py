"""The package's step shell over a worker session: memoized runs, durable sleeps that unwind."""

import pytest

from korvel.steps import StepSleepSignal, open_steps

from step_support import running_job, set_job, worker_steps


def test_run_calls_the_closure_once_across_attempts(db, queue, monkeypatch):
    handle = worker_steps(queue, monkeypatch)
    job = running_job(db)
    calls = []

    def charge(amount, *, currency):
        calls.append(amount)
        return {"charged": amount, "currency": currency}

    first = open_steps(handle, job, 0)
    assert first.run("charge", charge, 5, currency="EUR") == {"charged": 5, "currency": "EUR"}
    set_job(db, job, retry_count=1)
    retry = open_steps(handle, job, 1)
    assert retry.run("charge", charge, 5, currency="EUR") == {"charged": 5, "currency": "EUR"}
    assert calls == [5]
    assert retry.idempotency_key("charge#0") == f"{job}:charge#0"
    assert retry.run_key() == job


def test_a_sleep_ahead_unwinds_past_except_exception(db, queue, monkeypatch):
    steps = open_steps(worker_steps(queue, monkeypatch), running_job(db), 0)
    with pytest.raises(StepSleepSignal) as raised:
        try:
            steps.sleep_until(2**62, name="wait")
        except Exception:  # a task's own handler must not swallow the sleep
            pytest.fail("the sleep signal was caught as an Exception")
    assert (raised.value.step_key, raised.value.wake_at) == ("wait#0", 2**62)
