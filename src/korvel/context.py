"""The context of the task running on the current thread or coroutine, and the queue object whose
hooks the worker uses (`_queue_ref`: payload decoding, result encoding, events and middleware).

The engine calls `_set_context` before decoding a job's payload, `_finish_steps` once the task has
returned, and `_clear_context` after the task returned or raised; a task reads its context with
`current()`, and reports how far it got with `report_progress` and log lines with `log`."""

import contextvars
from dataclasses import dataclass
from typing import Any, Optional

# The queue object of the running worker, or None: then payloads are cloudpickle'd (args, kwargs)
# pairs, results are cloudpickle'd, and no events or middleware hooks run.
_queue_ref: Any = None


@dataclass(frozen=True)
class TaskContext:
    job_id: str
    task_name: str
    retry_count: int
    queue: str
    namespace: Optional[str]
    steps: Any
    metadata: Optional[str]


_current: contextvars.ContextVar = contextvars.ContextVar("korvel_task_context", default=None)

# The durable steps the running attempt opened (`korvel.steps.current`): (job id, attempt, Steps).
_attempt_steps: contextvars.ContextVar = contextvars.ContextVar("korvel_task_steps", default=None)


# Where the running task's progress and log lines go (an object with the engine's
# `update_progress` and `write_task_log`); None: the engine of the queue object.
_reporter: contextvars.ContextVar = contextvars.ContextVar("korvel_task_reporter", default=None)


def _set_context(job_id, task_name, retry_count, queue, namespace, steps, metadata) -> None:
    _current.set(TaskContext(job_id, task_name, retry_count, queue, namespace, steps, metadata))
    _attempt_steps.set(None)


def _finish_steps() -> None:
    """Closes the durable steps of an attempt whose task returned: a warning names the recorded steps
    it no longer reached. Attempts that raised or slept stopped early by design and are not closed."""
    opened = _attempt_steps.get()
    if opened is not None:
        opened[2].finish()


def _set_reporter(reporter) -> None:
    """Sends the running task's reports to `reporter` until the context is cleared."""
    _reporter.set(reporter)


def _clear_context() -> None:
    _current.set(None)
    _attempt_steps.set(None)
    _reporter.set(None)


def current() -> Optional[TaskContext]:
    """The running task's context, or None outside a task."""
    return _current.get()


def set_queue_ref(queue: Any) -> None:
    global _queue_ref
    _queue_ref = queue


def _running() -> TaskContext:
    ctx = _current.get()
    if ctx is None:
        raise RuntimeError("no task is running here")
    return ctx


def _reporter_of_task():
    reporter = _reporter.get()
    if reporter is None:
        reporter = getattr(_queue_ref, "engine", _queue_ref)
    if reporter is None or not hasattr(reporter, "update_progress"):
        raise RuntimeError("the running task has no queue to report to")
    return reporter


def report_progress(progress: int) -> None:
    """Records the running task's progress (0 to 100) on its job."""
    if isinstance(progress, bool) or not isinstance(progress, int):
        raise TypeError(f"progress must be an int, not {type(progress).__name__}")
    if not 0 <= progress <= 100:
        raise ValueError("progress must be between 0 and 100")
    job_id = _running().job_id
    _reporter_of_task().update_progress(job_id, progress)


def log(level: str, message: str, extra: Optional[str] = None) -> None:
    """Attaches a log line (a level name such as "info", the text, optional extra text) to the
    running task's job."""
    for name, value in (("level", level), ("message", message)):
        if not isinstance(value, str):
            raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if extra is not None and not isinstance(extra, str):
        raise TypeError(f"extra must be a str or None, not {type(extra).__name__}")
    ctx = _running()
    _reporter_of_task().write_task_log(ctx.job_id, ctx.task_name, level, message, extra)
