"""The context of the task running on the current thread or coroutine, and the queue object whose
hooks the worker uses (`_queue_ref`: payload decoding, result encoding, events and middleware).

The engine calls `_set_context` before decoding a job's payload, `_finish_steps` once the task has
returned, and `_clear_context` after the task returned or raised; a task reads its context with
`current()`."""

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


def _set_context(job_id, task_name, retry_count, queue, namespace, steps, metadata) -> None:
    _current.set(TaskContext(job_id, task_name, retry_count, queue, namespace, steps, metadata))
    _attempt_steps.set(None)


def _finish_steps() -> None:
    """Closes the durable steps of an attempt whose task returned: a warning names the recorded steps
    it no longer reached. Attempts that raised or slept stopped early by design and are not closed."""
    opened = _attempt_steps.get()
    if opened is not None:
        opened[2].finish()


def _clear_context() -> None:
    _current.set(None)
    _attempt_steps.set(None)


def current() -> Optional[TaskContext]:
    """The running task's context, or None outside a task."""
    return _current.get()


def set_queue_ref(queue: Any) -> None:
    global _queue_ref
    _queue_ref = queue
