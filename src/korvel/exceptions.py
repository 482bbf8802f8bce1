"""Exceptions a task may raise to tell the worker how its attempt ended."""


class TaskCancelledError(Exception):
    """Raised by a task to end its job as cancelled (not failed, not retried)."""
