"""RiDevuz job lookup and control, on jobs stored straight into the queue's SQLite file."""

import pytest

from korvel import _korvel

import queue_db


def test_get_job_reads_live_and_archived_jobs(db, queue):
    live = queue_db.insert_job(db, task_name="send", priority=4)
    archived = queue_db.insert_job(db, table="archived_jobs", status="complete")
    job = queue.get_job(live)
    assert (job.id, job.task_name, job.priority, job.status) == (live, "send", 4, "pending")
    assert queue.get_job(job_id=archived).status == "complete"
    assert queue.get_job("no-such-job") is None


def test_namespace_scopes_single_job_reads(db):
    other = queue_db.insert_job(db, namespace="b", status="running")
    scoped = _korvel.RiDevuz(db, namespace="a")
    assert scoped.get_job(other) is None
    assert scoped.is_cancel_requested(other) is False
    assert scoped.requeue_job(other) is True


@pytest.mark.parametrize("status, cancelled", [("pending", True), ("running", False), ("cancelled", False)])
def test_cancel_job_only_cancels_pending(db, queue, status, cancelled):
    job_id = queue_db.insert_job(db, status=status)
    assert queue.cancel_job(job_id) is cancelled
    assert queue.get_job(job_id).status == ("cancelled" if cancelled else status)


@pytest.mark.parametrize("status, requested", [("pending", False), ("running", True)])
def test_request_cancel_flags_running_jobs(db, queue, status, requested):
    job_id = queue_db.insert_job(db, status=status)
    assert queue.request_cancel(job_id) is requested
    assert queue.is_cancel_requested(job_id) is requested


@pytest.mark.parametrize("progress", [0, 100])
def test_update_progress_sets_any_status(db, queue, progress):
    job_id = queue_db.insert_job(db, status="pending")
    assert queue.update_progress(job_id, progress) is None
    assert queue.get_job(job_id).progress == progress


@pytest.mark.parametrize("progress", [101, -1])
def test_update_progress_out_of_range(db, queue, progress):
    with pytest.raises(ValueError, match="^progress must be between 0 and 100$"):
        queue.update_progress(queue_db.insert_job(db), progress)


def test_update_progress_errors(queue):
    with pytest.raises(OverflowError):
        queue.update_progress("x", 2**31)
    with pytest.raises(RuntimeError, match="^job not found: missing-id$"):
        queue.update_progress("missing-id", 5)


@pytest.mark.parametrize("status, requeued", [("pending", False), ("running", True)])
def test_requeue_job(db, queue, status, requeued):
    job_id = queue_db.insert_job(db, status=status, started_at=5)
    assert queue.requeue_job(job_id) is requeued
    job = queue.get_job(job_id)
    assert job.status == "pending"
    assert (job.started_at is None) is requeued


def test_dependency_edges(db, queue):
    a = queue_db.insert_job(db)
    b = queue_db.insert_job(db)
    queue_db.insert_row(db, "job_dependencies", id="e1", job_id=b, depends_on_job_id=a)
    assert queue.get_dependencies(b) == [a]
    assert queue.get_dependents(a) == [b]
    assert queue.get_dependencies(a) == []


def test_job_id_must_be_str(queue):
    with pytest.raises(TypeError) as raised:
        queue.get_job(5)
    assert "while processing 'job_id'" in raised.value.__notes__
    with pytest.raises(TypeError, match=r"RiDevuz.get_job\(\) missing 1 required positional argument: 'job_id'"):
        queue.get_job()


def test_error_and_replay_history(db, queue):
    job_id = queue_db.insert_job(db, status="failed")
    queue_db.insert_row(db, "job_errors", id="e2", job_id=job_id, attempt=2, error="second", failed_at=20)
    queue_db.insert_row(db, "job_errors", id="e1", job_id=job_id, attempt=1, error="first", failed_at=10)
    errors = queue.get_job_errors(job_id)
    assert errors == [
        {"id": "e1", "job_id": job_id, "attempt": 1, "error": "first", "failed_at": 10},
        {"id": "e2", "job_id": job_id, "attempt": 2, "error": "second", "failed_at": 20},
    ]
    assert list(errors[0]) == ["id", "job_id", "attempt", "error", "failed_at"]
    queue_db.insert_row(db, "replay_history", id="r1", original_job_id=job_id, replay_job_id="n1", replayed_at=1,
                        original_error="boom")
    queue_db.insert_row(db, "replay_history", id="r2", original_job_id=job_id, replay_job_id="n2", replayed_at=2)
    history = queue.get_replay_history(job_id)
    assert [h["id"] for h in history] == ["r2", "r1"]
    assert history[1] == {"id": "r1", "original_job_id": job_id, "replay_job_id": "n1", "replayed_at": 1,
                          "original_error": "boom", "replay_error": None}
    assert queue.get_job_errors("none") == [] and queue.get_replay_history("none") == []


def test_run_control_methods_return_none(queue):
    for call in [queue.request_shutdown, queue.begin_run, queue.end_run, queue.end_run]:
        assert call() is None
    assert queue.begin_run.__doc__.startswith("Register a `run_worker` call as live.")
