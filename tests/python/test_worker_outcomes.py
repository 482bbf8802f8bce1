"""What a job's attempt comes to: the outcome classification of synchronous and async tasks, and the
result hooks (events and middleware) of retried, dead-lettered and cancelled jobs."""

import pickle
import types

import cloudpickle
import pytest

from korvel import context, task_errors
from korvel.exceptions import TaskCancelledError
from korvel.steps import errors as steps_errors

from worker_support import job, payload, run_until, settled


class Final(Exception):
    korvel_should_retry = False


def returns_none():
    return None


def add(a, b):
    return a + b


def raises_final():
    raise Final("stop here")


def raises_nul():
    raise ValueError("before\x00after")


def raises_surrogate():
    raise ValueError("bad \udc80 text")


def cancels():
    raise TaskCancelledError("no longer wanted")


def unpicklable():
    return lambda: None if False else types.SimpleNamespace(lock=__import__("threading").Lock())


async def async_add(a, b):
    return a + b


async def async_final():
    raise Final("async stop")


async def async_cancels():
    raise TaskCancelledError()


async def async_none():
    return None


async_add._korvel_is_async = True
async_final._korvel_is_async = True
async_cancels._korvel_is_async = True
async_none._korvel_is_async = True

REGISTRY = {"add": add, "none": returns_none, "final": raises_final, "cancels": cancels,
            "tasks.add": add, "pair": lambda a, b: (a, b), "unpicklable": lambda: __import__("threading").Lock(),
            "aadd": async_add, "afinal": async_final, "acancels": async_cancels, "anone": async_none,
            "nul": raises_nul, "surrogate": raises_surrogate}


@pytest.mark.parametrize("task, body, status, error, result", [
    ("add", payload(2, 3), "complete", None, 5),
    ("add", payload(2, b=3), "complete", None, 5),
    ("add", cloudpickle.dumps(((2, 3), None)), "complete", None, 5),
    ("none", payload(), "complete", None, None),
    ("none", b"", "complete", None, None),  # an empty payload: no arguments (a periodic entry's)
    ("anone", b"", "complete", None, None),
    ("add", b"", "dead", "missing 2 required positional arguments", None),
    # The whole text is kept: a NUL written as \x00, a lone surrogate escaped, the traceback after.
    ("nul", payload(), "dead", "ValueError: before\\x00after\n\nTraceback", None),
    ("surrogate", payload(), "dead", "ValueError: bad \\udc80 text\n\nTraceback", None),
    ("pair", payload(2, 3), "complete", None, (2, 3)),  # a tuple is one value to encode, not the arguments
    ("add", cloudpickle.dumps(((1,), {}, 3)), "dead",
     "expected payload to be a 2-tuple (args, kwargs), got 3-tuple", None),
    ("add", cloudpickle.dumps([(1, 2), {}]), "dead", "expected payload to be a 2-tuple (args, kwargs)", None),
    ("add", b"not a pickle", "dead", "UnpicklingError", None),
    ("nope", payload(), "dead", "task 'nope' not registered", None),
    ("__main__.add", payload(1, 1), "complete", None, 2),
    ("final", payload(), "dead", "Final: stop here", None),
    ("cancels", payload(), "cancelled", None, None),
    ("unpicklable", payload(), "dead", "lock", None),
    ("aadd", payload(4, 5), "complete", None, 9),
    ("afinal", payload(), "dead", "Final: async stop", None),
    ("acancels", payload(), "cancelled", None, None),
])
def test_outcomes(db, queue, task, body, status, error, result):
    job_id = queue.enqueue(task, body, max_retries=0 if status == "dead" and task != "final" else 3).id
    run_until(queue, REGISTRY, [], settled(db, job_id))
    stored = job(db, job_id)
    assert stored["status"] == status
    assert stored["retry_count"] == 0
    if error is not None:
        assert error in stored["error"]
    assert (pickle.loads(stored["result"]) if stored["result"] else None) == result


def test_the_main_fallback_needs_exactly_one_match(db, queue):
    job_id = queue.enqueue("__main__.add", payload(1, 1), max_retries=0).id
    run_until(queue, {"a.add": add, "b.add": add}, [], settled(db, job_id))
    assert "task '__main__.add' not registered" in job(db, job_id)["error"]


def test_a_registry_that_is_not_a_dict_fails_each_job(db, queue):
    job_id = queue.enqueue("add", payload(1, 1), max_retries=0).id
    run_until(queue, [add], [], settled(db, job_id))
    assert "task registry must be a dict" in job(db, job_id)["error"]


class Recorder:
    def __init__(self, name, calls, fail_on=()):
        self.name, self.calls, self.fail_on = name, calls, fail_on

    def __getattr__(self, hook):
        if not hook.startswith("on_"):
            raise AttributeError(hook)

        def record(ctx, *args):
            self.calls.append((self.name, hook, ctx.id, ctx.task_name, ctx.queue_name, ctx.retry_count,
                               [a if isinstance(a, int) else str(a) for a in args]))
            if hook in self.fail_on:
                raise RuntimeError("hook broke")
        return record


class QueueObject:
    """The hooks the engine looks up on `korvel.context._queue_ref`."""

    def __init__(self, middleware, retry_filters=None):
        self.middleware = middleware
        self.events = []
        self._task_retry_filters = retry_filters or {}

    def _deserialize_payload(self, task_name, body):
        return cloudpickle.loads(body)

    def _serialize_result(self, task_name, value):
        return cloudpickle.dumps(value)

    def _emit_event(self, kind, data):
        self.events.append((kind.value, data))

    def _get_middleware_chain(self, task_name):
        return self.middleware


@pytest.fixture
def queue_object(monkeypatch):
    calls = []
    obj = QueueObject([Recorder("first", calls, fail_on=("on_retry",)), Recorder("second", calls)])
    obj.calls = calls
    monkeypatch.setattr(context, "_queue_ref", obj)
    return obj


def fails():
    raise ValueError("bad input")


def test_hooks_of_a_retried_then_dead_job_see_its_retry_count(db, queue, queue_object, caplog):
    job_id = queue.enqueue("fails", payload(), max_retries=1).id
    config = _config("fails", retry_delays=[0.0])
    run_until(queue, {"fails": fails}, [config], settled(db, job_id, status=("dead",)))
    hooks = [(c[0], c[1], c[5]) for c in queue_object.calls]
    assert hooks == [("first", "on_retry", 0), ("second", "on_retry", 0),
                     ("first", "on_dead_letter", 1), ("second", "on_dead_letter", 1)]
    error, retry_count = queue_object.calls[0][6]
    assert "ValueError: bad input" in error and retry_count == 0
    kinds = [(k, sorted(d)) for k, d in queue_object.events]
    assert kinds == [("job.retrying", ["duration_ms", "error", "job_id", "retry_count", "task_name"]),
                     ("job.dead", ["duration_ms", "error", "job_id", "task_name"])]
    assert any("middleware on_retry() error: RuntimeError: hook broke" in r.getMessage() for r in caplog.records)


def test_a_cancelled_job_runs_on_cancel_only(db, queue, queue_object):
    job_id = queue.enqueue("cancels", payload()).id
    run_until(queue, {"cancels": cancels}, [], settled(db, job_id))
    assert [(c[0], c[1]) for c in queue_object.calls] == [("first", "on_cancel"), ("second", "on_cancel")]
    assert queue_object.events[0][0] == "job.cancelled"


def test_an_emit_failure_skips_that_records_hooks(db, queue, queue_object):
    queue_object._emit_event = lambda kind, data: 1 / 0
    job_id = queue.enqueue("cancels", payload()).id
    run_until(queue, {"cancels": cancels}, [], settled(db, job_id))
    assert queue_object.calls == []


@pytest.mark.parametrize("filters, retried", [
    ({"fails": {"dont_retry_on": [ValueError]}}, False),
    ({"fails": {"retry_on": [KeyError]}}, False),
    ({"fails": {"retry_on": [ValueError], "dont_retry_on": [ValueError]}}, False),
    ({"fails": {"retry_on": []}}, True),
    ({"fails": {"retry_on": [Exception]}}, True),
    ({"fails": {"retry_on": ["not a class"]}}, False),
])
def test_retry_filters(db, queue, monkeypatch, filters, retried):
    monkeypatch.setattr(context, "_queue_ref", QueueObject([], filters))
    job_id = queue.enqueue("fails", payload(), max_retries=3).id
    config = _config("fails", retry_delays=[3600.0])
    ended = lambda: (j := job(db, job_id))["status"] == "dead" or j["retry_count"] == 1  # noqa: E731
    run_until(queue, {"fails": fails}, [config], ended)
    assert job(db, job_id)["status"] == ("pending" if retried else "dead")


class EmptiesItsList(type):
    """A class whose subclass check empties the filter list it sits in."""

    def __subclasscheck__(cls, subclass):
        HELD.clear()
        return False


HELD = []


def test_a_subclass_check_that_empties_the_filter_list_is_read_safely(db, queue, monkeypatch):
    HELD.extend(EmptiesItsList(f"C{i}", (Exception,), {}) for i in range(50))
    monkeypatch.setattr(context, "_queue_ref", QueueObject([], {"fails": {"dont_retry_on": HELD}}))
    job_id = queue.enqueue("fails", payload(), max_retries=3).id
    config = _config("fails", retry_delays=[3600.0])
    run_until(queue, {"fails": fails}, [config], lambda: job(db, job_id)["retry_count"] == 1)
    assert HELD == []


def _config(name, **fields):
    from korvel import _korvel
    return _korvel.PyTaskConfig(name, **fields)


class FinalStep(steps_errors.StepUnavailableError):
    korvel_should_retry = False


# The one retry verdict every pool reads: an exception's own `korvel_should_retry` first, then a
# step error that forbids a retry, then the task's filters.
@pytest.mark.parametrize("exc, filters, retried", [
    (steps_errors.StepLimitExceededError("over"), {"t": {"retry_on": [Exception]}}, False),
    (steps_errors.StepDivergedError("diverged", should_retry=True), {}, True),
    (steps_errors.StepUnavailableError("away"), {}, True),
    (steps_errors.StepUnavailableError("away"), {"t": {"dont_retry_on": [steps_errors.StepError]}}, False),
    (FinalStep("away"), {}, False),
    (Final("stop"), {"t": {"retry_on": [Final]}}, False),
])
def test_the_retry_verdict(exc, filters, retried):
    assert task_errors.should_retry(exc, filters, "t") is retried
