"""PyJob: the read-only job record and the status names of the Python surface."""

import weakref

import pytest

from korvel import _korvel

import native_hooks

ATTRIBUTE_ORDER = [
    "id", "queue", "task_name", "priority", "retry_count", "max_retries", "created_at", "scheduled_at",
    "started_at", "completed_at", "error", "timeout_ms", "unique_key", "progress", "metadata", "notes",
    "namespace", "enqueued_by", "status", "payload_bytes", "result_bytes",
]

FULL = dict(
    id="0190a0b2-7c1e-7000-8000-0000000000aa",
    queue="emails",
    task_name="send_email",
    payload=[1, 2, 3],
    status="Failed",
    priority=-2147483648,
    created_at=-5,
    scheduled_at=9223372036854775807,
    started_at=1700000000001,
    completed_at=1700000000002,
    retry_count=2,
    max_retries=2147483647,
    result=[9, 8, 7],
    error="boom",
    timeout_ms=9007199254740993,
    unique_key="u-1",
    progress=100,
    metadata='{"a":1}',
    notes='{"topic":"t"}',
    namespace="tenant-a",
    enqueued_by="tok_123",
    cancel_requested=True,
    expires_at=1,
    result_ttl_ms=2,
    has_deps=True,
    debounce_key="d",
)


def test_attributes_carry_every_visible_field():
    job = native_hooks.job(**FULL)
    assert {name: getattr(job, name) for name in ATTRIBUTE_ORDER} == {
        "id": "0190a0b2-7c1e-7000-8000-0000000000aa",
        "queue": "emails",
        "task_name": "send_email",
        "priority": -2147483648,
        "retry_count": 2,
        "max_retries": 2147483647,
        "created_at": -5,
        "scheduled_at": 9223372036854775807,
        "started_at": 1700000000001,
        "completed_at": 1700000000002,
        "error": "boom",
        "timeout_ms": 9007199254740993,
        "unique_key": "u-1",
        "progress": 100,
        "metadata": '{"a":1}',
        "notes": '{"topic":"t"}',
        "namespace": "tenant-a",
        "enqueued_by": "tok_123",
        "status": "failed",
        "payload_bytes": b"\x01\x02\x03",
        "result_bytes": b"\x09\x08\x07",
    }


def test_dropped_fields_are_not_visible():
    job = native_hooks.job(**FULL)
    for name in ["cancel_requested", "expires_at", "result_ttl_ms", "has_deps", "debounce_key", "payload",
                 "result", "ns"]:
        assert not hasattr(job, name), name


def test_absent_values_read_none_and_empty_values_stay_empty():
    absent = native_hooks.job()
    for name in ["started_at", "completed_at", "error", "unique_key", "progress", "metadata", "notes",
                 "namespace", "enqueued_by", "result_bytes"]:
        assert getattr(absent, name) is None, name

    empty = native_hooks.job(error="", unique_key="", metadata="", notes="", namespace="", enqueued_by="",
                             result=[], payload=[], progress=0)
    for name in ["error", "unique_key", "metadata", "notes", "namespace", "enqueued_by"]:
        assert getattr(empty, name) == "", name
    assert empty.result_bytes == b""
    assert empty.payload_bytes == b""
    assert empty.progress == 0


@pytest.mark.parametrize(
    "stored, name",
    [("Pending", "pending"), ("Running", "running"), ("Complete", "complete"), ("Failed", "failed"),
     ("Dead", "dead"), ("Cancelled", "cancelled")],
)
def test_status_names(stored, name):
    assert native_hooks.job(status=stored).status == name


def test_repr_names_the_job_plainly():
    job = native_hooks.job(id="j-1", task_name="reports.build", status="Complete", priority=7)
    assert repr(job) == "PyJob(id=j-1, task=reports.build, status=complete, priority=7)"
    quoted = native_hooks.job(id="it's", task_name='say "hi"', priority=-1)
    assert repr(quoted) == "PyJob(id=it's, task=say \"hi\", status=pending, priority=-1)"


def test_every_read_returns_a_fresh_object():
    job = native_hooks.job(**FULL)
    assert job.payload_bytes == job.payload_bytes
    assert job.payload_bytes is not job.payload_bytes
    assert job.result_bytes is not job.result_bytes
    assert job.task_name is not job.task_name


def test_attributes_are_read_only():
    job = native_hooks.job(**FULL)
    for name in ATTRIBUTE_ORDER:
        with pytest.raises(AttributeError):
            setattr(job, name, getattr(job, name))
        with pytest.raises(AttributeError):
            delattr(job, name)
    with pytest.raises(AttributeError):
        job.extra = 1
    assert job.status == "failed"


def test_class_object():
    cls = _korvel.PyJob
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == "PyJob"
    assert cls.__doc__ == "Python-visible handle to a queued job."
    assert [n for n, v in vars(cls).items() if type(v).__name__ == "getset_descriptor"] == ATTRIBUTE_ORDER
    assert cls.notes.__doc__ == ("Pre-encoded canonical JSON for structured notes (\u2264 15 fields).\n"
                                 "Python wraps this with `json.loads` via `JobResult.notes`.")
    assert cls.enqueued_by.__doc__ == ("Public id of the token that submitted the job through a server door;\n"
                                       "`None` for an in-process enqueue.")
    assert cls.payload_bytes.__doc__ == ("The serialized ``(args, kwargs)`` payload that was enqueued for this\n"
                                         "job. Use the queue's per-task serializer to decode.")
    assert cls.id.__doc__ is None


def test_cannot_instantiate_subclass_or_weakly_reference():
    with pytest.raises(TypeError):
        _korvel.PyJob()
    with pytest.raises(TypeError):
        type("Mine", (_korvel.PyJob,), {})
    with pytest.raises(TypeError):
        weakref.ref(native_hooks.job())


@pytest.mark.parametrize(
    "text, status",
    [(None, None), ("pending", "Pending"), ("running", "Running"), ("complete", "Complete"),
     ("completed", "Complete"), ("failed", "Failed"), ("dead", "Dead"), ("cancelled", "Cancelled")],
)
def test_status_filters(text, status):
    assert native_hooks.round_trip("status_filter", text) == status


@pytest.mark.parametrize("text", ["Completed", "Pending", " pending", "canceled", "", "complete "])
def test_status_filters_refuse_other_texts_exactly(text):
    with pytest.raises(ValueError) as raised:
        native_hooks.round_trip("status_filter", text)
    assert str(raised.value) == f"Invalid status: {text}. Use: pending, running, complete, failed, dead, cancelled"
