"""RiDevuz archive, purge and queue-control methods over jobs stored straight into the queue's SQLite file."""

import inspect
import sqlite3
import time

import pytest

from korvel import _korvel

import queue_db

HOUR_MS = 3_600_000


def live_ids(db):
    with sqlite3.connect(db) as conn:
        return sorted(row[0] for row in conn.execute("SELECT id FROM jobs"))


def archived(db, job_id, status="complete", **fields):
    return queue_db.insert_job(db, table="archived_jobs", id=job_id, status=status, **fields)


def test_signatures_and_docstrings(queue):
    expected = {
        "purge_completed": ("(older_than_seconds)",
                            "Purge completed jobs older than given seconds ago. Returns count deleted."),
        "archive_old_jobs": ("(older_than_seconds)",
                             "Archive completed/dead/cancelled jobs older than cutoff (seconds ago)."),
        "list_archived": ("(limit=50, offset=0)", "List archived jobs with pagination."),
        "list_archived_after": ("(limit=50, after=None)",
                                "Keyset-paginated `list_archived`, ordered by completed time. Returns\n"
                                "`(jobs, next_cursor)`; pass `next_cursor` back as `after`."),
        "pause_queue": ("(queue_name)",
                        "Pause a queue in this queue's namespace (no jobs will be dispatched\nfrom it)."),
        "resume_queue": ("(queue_name)", "Resume a paused queue in this queue's namespace."),
        "list_paused_queues": ("()", "List this namespace's paused queues."),
        "purge_queue": ("(queue_name)", "Cancel all pending jobs in a queue. Returns count cancelled."),
        "revoke_task": ("(task_name)", "Cancel all pending jobs for a task name. Returns count cancelled."),
    }
    for name, (signature, doc) in expected.items():
        method = getattr(queue, name)
        assert (str(inspect.signature(method)), method.__doc__) == (signature, doc), name


# ---- archive_old_jobs and purge_completed


def test_archive_old_jobs_moves_old_finished_jobs(db, queue):
    recent = queue_db.now_ms()
    for status in ["complete", "dead", "cancelled"]:
        queue_db.insert_job(db, id=f"old-{status}", status=status, completed_at=1_000)
    queue_db.insert_job(db, id="old-failed", status="failed", completed_at=1_000)
    queue_db.insert_job(db, id="no-completed-at", status="complete")
    queue_db.insert_job(db, id="recent", status="complete", completed_at=recent)
    queue_db.insert_job(db, id="pending", status="pending")
    assert queue.archive_old_jobs(3600) == 3
    assert live_ids(db) == ["no-completed-at", "old-failed", "pending", "recent"]
    assert sorted(j.id for j in queue.list_archived()) == ["old-cancelled", "old-complete", "old-dead"]
    assert queue.get_job("old-dead").status == "dead"
    assert queue.archive_old_jobs(3600) == 0
    assert queue.archive_old_jobs(-60) == 1
    assert live_ids(db) == ["no-completed-at", "old-failed", "pending"]


def test_archive_old_jobs_acts_on_every_namespace(db):
    scoped = _korvel.RiDevuz(db, namespace="a")
    queue_db.insert_job(db, id="b", status="complete", completed_at=1_000, namespace="b")
    assert scoped.archive_old_jobs(0) == 1
    assert live_ids(db) == []


def test_archive_old_jobs_keeps_the_newer_live_state(db, queue):
    archived(db, "j1", error="stale copy", completed_at=5)
    queue_db.insert_job(db, id="j1", status="complete", error="final", completed_at=10)
    # The live row replaces the stale archived copy instead of being dropped.
    assert queue.archive_old_jobs(0) == 1
    assert live_ids(db) == []
    assert [(j.id, j.error, j.completed_at) for j in queue.list_archived()] == [("j1", "final", 10)]


def test_purge_completed_deletes_old_archived_complete_jobs(db, queue):
    recent = queue_db.now_ms()
    archived(db, "old", completed_at=1_000)
    archived(db, "old-other-ns", completed_at=1_000, namespace="b")
    archived(db, "old-dead", status="dead", completed_at=1_000)
    archived(db, "old-cancelled", status="cancelled", completed_at=1_000)
    archived(db, "recent", completed_at=recent - HOUR_MS)
    queue_db.insert_row(db, "job_errors", id="e1", job_id="old", attempt=1, error="x", failed_at=1)
    scoped = _korvel.RiDevuz(db, namespace="a")
    assert scoped.purge_completed(2 * 3600) == 2
    assert sorted(j.id for j in queue.list_archived()) == ["old-cancelled", "old-dead", "recent"]
    assert queue.get_job_errors("old") == []
    assert scoped.purge_completed(60) == 1
    assert sorted(j.id for j in queue.list_archived()) == ["old-cancelled", "old-dead"]


@pytest.mark.parametrize("seconds, purged", [
    (2**62, 0),      # seconds * 1000 saturates: the cutoff lies before the epoch
    (-(2**62), 2),   # saturates the other way: every archived complete job is due
])
def test_purge_completed_saturates(db, queue, seconds, purged):
    archived(db, "j1", completed_at=1)
    archived(db, "j2", completed_at=queue_db.now_ms() + HOUR_MS)
    assert queue.purge_completed(seconds) == purged


@pytest.mark.parametrize("method", ["purge_completed", "archive_old_jobs"])
def test_age_argument_errors(queue, method):
    with pytest.raises(OverflowError) as raised:
        getattr(queue, method)(2**63)
    assert raised.value.__notes__ == ["while processing 'older_than_seconds'"]
    with pytest.raises(TypeError, match=rf"^RiDevuz.{method}\(\) missing 1 required positional argument: "
                                        r"'older_than_seconds'$"):
        getattr(queue, method)()


# ---- list_archived and list_archived_after


def test_list_archived_newest_completion_first(db, queue):
    archived(db, "j1", completed_at=10)
    archived(db, "j2", completed_at=30)
    archived(db, "j3", status="dead", completed_at=20, namespace="a")
    assert [j.id for j in queue.list_archived()] == ["j2", "j3", "j1"]
    assert [j.id for j in queue.list_archived(limit=1, offset=1)] == ["j3"]
    assert queue.list_archived(limit=0) == []
    assert isinstance(queue.list_archived()[0], _korvel.PyJob)
    scoped = _korvel.RiDevuz(db, namespace="a")
    assert [j.id for j in scoped.list_archived()] == ["j3"]
    assert [j.id for j in scoped.list_archived_after()[0]] == ["j3"]


def test_list_archived_default_limit_is_fifty(db, queue):
    for i in range(51):
        archived(db, f"j{i:02}", completed_at=i)
    assert len(queue.list_archived()) == 50
    jobs, cursor = queue.list_archived_after()
    assert len(jobs) == 50 and cursor == "1:j01"


def test_archive_keyset_pages(db, queue):
    archived(db, "j1", completed_at=42)
    archived(db, "j2", completed_at=42)
    archived(db, "j3", completed_at=7)
    jobs, cursor = queue.list_archived_after(limit=2)
    assert [j.id for j in jobs] == ["j2", "j1"] and cursor == "42:j1"
    jobs, cursor = queue.list_archived_after(limit=2, after=cursor)
    assert [j.id for j in jobs] == ["j3"] and cursor is None
    assert queue.list_archived_after(limit=0) == ([], None)


def test_exactly_full_last_archive_page_is_followed_by_an_empty_one(db, queue):
    archived(db, "j1", completed_at=2)
    archived(db, "j2", completed_at=1)
    jobs, cursor = queue.list_archived_after(2)
    assert [j.id for j in jobs] == ["j1", "j2"] and cursor == "1:j2"
    assert queue.list_archived_after(2, cursor) == ([], None)


def test_archive_cursor_falls_back_to_created_at(db, queue):
    archived(db, "j1", completed_at=None, created_at=33)
    jobs, cursor = queue.list_archived_after(limit=1)
    assert [j.id for j in jobs] == ["j1"] and cursor == "33:j1"


@pytest.mark.parametrize("call, message", [
    (lambda q: q.list_archived(limit=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_archived(offset=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_archived_after(limit=-1, after="x"), "limit must be non-negative"),
    (lambda q: q.list_archived_after(after="x"), "invalid cursor: x"),
    (lambda q: q.list_archived_after(after="-1:j1"), "invalid cursor: -1:j1"),
])
def test_archive_listing_argument_checks(queue, call, message):
    with pytest.raises(ValueError) as raised:
        call(queue)
    assert str(raised.value) == message


# ---- pause, resume and list


def test_pause_twice_lists_once_and_resume_clears(queue):
    assert queue.pause_queue("emails") is None
    assert queue.pause_queue(queue_name="emails") is None
    queue.pause_queue("reports")
    assert sorted(queue.list_paused_queues()) == ["emails", "reports"]
    assert queue.resume_queue("emails") is None
    assert queue.list_paused_queues() == ["reports"]


def test_resume_of_a_queue_never_paused(queue):
    assert queue.resume_queue("never") is None
    assert queue.list_paused_queues() == []


def test_paused_state_is_matched_by_exact_namespace(db):
    plain = _korvel.RiDevuz(db)
    scoped = _korvel.RiDevuz(db, namespace="a")
    scoped.pause_queue("emails")
    assert plain.list_paused_queues() == []
    assert scoped.list_paused_queues() == ["emails"]
    plain.pause_queue("reports")
    assert scoped.list_paused_queues() == ["emails"]
    plain.resume_queue("emails")
    assert scoped.list_paused_queues() == ["emails"]


def test_control_argument_errors(queue):
    with pytest.raises(TypeError) as raised:
        queue.pause_queue(1)
    assert raised.value.__notes__ == ["while processing 'queue_name'"]
    with pytest.raises(TypeError):
        queue.list_paused_queues("a")
    with pytest.raises(TypeError, match=r"^RiDevuz.revoke_task\(\) got an unexpected keyword argument "
                                        r"'queue_name'$"):
        queue.revoke_task(queue_name="q")


# ---- purge_queue and revoke_task


@pytest.mark.parametrize("method, field, error", [("purge_queue", "queue", "purged"),
                                                  ("revoke_task", "task_name", "revoked")])
def test_cancel_every_pending_job_in_every_namespace(db, method, field, error):
    later = queue_db.now_ms() + HOUR_MS
    due = queue_db.insert_job(db, **{field: "x"})
    scheduled = queue_db.insert_job(db, scheduled_at=later, namespace="b", **{field: "x"})
    running = queue_db.insert_job(db, status="running", **{field: "x"})
    other = queue_db.insert_job(db, **{field: "y"})
    scoped = _korvel.RiDevuz(db, namespace="a")
    assert getattr(scoped, method)("x") == 2
    plain = _korvel.RiDevuz(db)
    for job_id in [due, scheduled]:
        job = plain.get_job(job_id)
        assert (job.status, job.error) == ("cancelled", error)
    assert sorted(j.id for j in plain.list_archived()) == sorted([due, scheduled])
    assert live_ids(db) == sorted([running, other])
    assert plain.get_job(running).status == "running"
    assert getattr(plain, method)("x") == 0


@pytest.mark.parametrize("method", ["purge_queue", "revoke_task"])
def test_cancel_with_nothing_pending(queue, method):
    assert getattr(queue, method)("") == 0
    assert getattr(queue, method)("unknown") == 0
