"""The exceptions of durable steps.

Every failure of a step session reaches Python as one of these classes. ``should_retry`` tells
the worker whether another attempt may get past it: only ``StepUnavailableError`` (a store, relay
or session that cannot serve right now) says yes by default.
"""

__all__ = [
    "StepError",
    "StepSupersededError",
    "StepDivergedError",
    "StepLimitExceededError",
    "StepUnavailableError",
    "StepSleepSignal",
]


class StepError(Exception):
    """A durable step was refused; retrying the attempt will not help."""

    default_should_retry = False

    def __init__(self, message="", *, should_retry=None):
        super().__init__(message)
        self.should_retry = self.default_should_retry if should_retry is None else bool(should_retry)


class StepSupersededError(StepError):
    """This attempt no longer owns the job: another worker took it over, or it was retried."""


class StepDivergedError(StepError):
    """The steps this attempt asks for do not match the steps earlier attempts recorded."""


class StepLimitExceededError(StepError):
    """A step result, the job's total step bytes or its number of steps is over its limit."""


class StepUnavailableError(StepError):
    """The step store cannot serve now; another attempt may get past it."""

    default_should_retry = True


class StepSleepSignal(BaseException):
    """Raised by a durable sleep whose deadline is ahead: the job is parked until ``wake_at``.

    A ``BaseException`` so that a task's ``except Exception`` does not swallow it: the task body
    must unwind at once, since anything it does past the sleep runs unclaimed and runs again on
    wake. The worker reports the attempt as slept.
    """

    def __init__(self, step_key, wake_at):
        super().__init__(f"durable sleep {step_key!r} parks the job until {wake_at}")
        self.step_key = step_key
        self.wake_at = wake_at
