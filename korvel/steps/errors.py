"""Signals a task's steps raise to the worker."""


class StepSleepSignal(BaseException):
    """A durable sleep was committed: the attempt ends and the job is pending again at `wake_at`.

    A BaseException so that a task's own `except Exception` does not swallow it."""

    def __init__(self, wake_at: int):
        super().__init__(wake_at)
        self.wake_at = wake_at
