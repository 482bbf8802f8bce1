"""Durable steps: memoized units of work and durable sleeps inside one task attempt.

A retry, or a takeover after a crash, replays the steps an earlier attempt recorded instead of
running them again. Steps are identified by name and occurrence (``charge#0``, ``charge#1``) or
by an explicit key (``charge:order-7``); a task must ask for its unkeyed steps in the same order
on every attempt.
"""

import pickle

from korvel.steps.errors import (
    StepDivergedError,
    StepError,
    StepLimitExceededError,
    StepSleepSignal,
    StepSupersededError,
    StepUnavailableError,
)

__all__ = [
    "Steps",
    "current",
    "open_steps",
    "StepError",
    "StepSupersededError",
    "StepDivergedError",
    "StepLimitExceededError",
    "StepUnavailableError",
    "StepSleepSignal",
]


def _encode(value):
    return pickle.dumps(value, protocol=pickle.HIGHEST_PROTOCOL)


class Steps:
    """One attempt's durable steps, over a native ``StepSession``.

    Results are stored encoded by ``encode`` (pickle by default) and read back by ``decode``.
    """

    def __init__(self, session, *, encode=_encode, decode=pickle.loads):
        self._session = session
        self._encode = encode
        self._decode = decode

    @property
    def session(self):
        return self._session

    def run(self, name, fn, *args, key=None, **kwargs):
        """The result of ``fn(*args, **kwargs)``, memoized under the step ``name`` (or ``key``).

        A step an earlier attempt recorded returns its stored result without calling ``fn``.
        """
        decision = self._session.begin_run(name, key)
        if decision.memoized is not None:
            return self._decode(decision.memoized)
        result = fn(*args, **kwargs)
        self._session.commit_run(decision, self._encode(result))
        return result

    def sleep_for(self, duration_ms, name=None, key=None):
        """Sleep durably for ``duration_ms``; returns only once the deadline has passed."""
        self._settle(self._session.sleep_for(duration_ms, name, key))

    def sleep_until(self, wake_at_ms, name=None, key=None):
        """Sleep durably until ``wake_at_ms`` (Unix milliseconds)."""
        self._settle(self._session.sleep_until(wake_at_ms, name, key))

    @staticmethod
    def _settle(outcome):
        if not outcome.elapsed:
            raise StepSleepSignal(outcome.step_key, outcome.wake_at)

    def run_key(self):
        """The id the durable run began under; kept across a dead-letter retry."""
        return self._session.run_key()

    def idempotency_key(self, step_key):
        """The key to hand a downstream service for the step ``step_key``."""
        return self._session.idempotency_key(step_key)

    def finish(self):
        self._session.finish()


def open_steps(worker_steps, job_id, attempt, **codec):
    """The durable steps of attempt ``attempt`` (the job's ``retry_count``) of job ``job_id``."""
    return Steps(worker_steps.open_step_session(job_id, attempt), **codec)


def current(**codec):
    """The durable steps of the task attempt running here, opened on first use.

    Outside a task, or in a process that holds no claim on the job (an enqueue-side queue), steps
    refuse with ``StepUnavailableError`` rather than run un-memoized.
    """
    from korvel import context

    ctx = context.current()
    if ctx is None:
        raise StepUnavailableError("durable steps are only available inside a running task")
    if ctx.steps is None:
        raise StepUnavailableError(f"job {ctx.job_id} uses durable steps, but this process holds no claim on it")
    opened = context._attempt_steps.get()
    if opened is not None and opened[0] == ctx.job_id and opened[1] == ctx.retry_count:
        return opened[2]
    steps = open_steps(ctx.steps, ctx.job_id, ctx.retry_count, **codec)
    context._attempt_steps.set((ctx.job_id, ctx.retry_count, steps))
    return steps
