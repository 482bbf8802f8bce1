"""RiDevuz listings, keyset cursors and statistics over stored jobs."""

import pytest

from korvel import _korvel

import queue_db

ZEROS = {"pending": 0, "running": 0, "completed": 0, "failed": 0, "dead": 0, "cancelled": 0}


def test_list_jobs_newest_first_live_and_archived(db, queue):
    old = queue_db.insert_job(db, created_at=1)
    new = queue_db.insert_job(db, table="archived_jobs", status="complete", created_at=2)
    assert [j.id for j in queue.list_jobs()] == [new, old]
    assert [j.id for j in queue.list_jobs(status="completed")] == [new]
    assert [j.id for j in queue.list_jobs(limit=1, offset=1)] == [old]


def test_listing_filters(db, queue):
    a = queue_db.insert_job(db, created_at=10, queue="q1", namespace="n1", metadata='{"k":"v"}')
    b = queue_db.insert_job(db, created_at=20, queue="q2", error="Boom")
    assert [j.id for j in queue.list_jobs(queue="q1")] == [a]
    assert [j.id for j in queue.list_jobs(namespace="n1")] == [a]
    assert [j.id for j in queue.list_jobs_filtered(metadata_like="%")] == [a]
    assert [j.id for j in queue.list_jobs_filtered(error_like="boom")] == [b]
    assert [j.id for j in queue.list_jobs_filtered(created_after=10, created_before=10)] == [a]


def test_a_namespaced_queue_lists_its_own_namespace_unless_another_is_named(open_backend_queue):
    t1, t2, plain = open_backend_queue(namespace="t1"), open_backend_queue(namespace="t2"), open_backend_queue()
    a, b, c = t1.enqueue("t", b"a").id, t2.enqueue("t", b"b").id, plain.enqueue("t", b"c").id
    cases = [(t1, {}, {a}), (t1, {"namespace": "t2"}, {b}), (t2, {}, {b}), (plain, {}, {a, b, c}),
             (plain, {"namespace": "t1"}, {a})]
    for q, named, want in cases:
        listings = {"list_jobs": q.list_jobs(**named), "list_jobs_filtered": q.list_jobs_filtered(**named),
                    "list_jobs_after": q.list_jobs_after(**named)[0],
                    "list_jobs_filtered_after": q.list_jobs_filtered_after(**named)[0]}
        assert {name: {j.id for j in jobs} for name, jobs in listings.items()} == dict.fromkeys(listings, want)


@pytest.mark.parametrize("call, message", [
    (lambda q: q.list_jobs(limit=-1), "limit and offset must be non-negative"),
    (lambda q: q.list_jobs_filtered(offset=-5), "limit and offset must be non-negative"),
    (lambda q: q.list_jobs_after(limit=-1, status="bad"), "limit must be non-negative"),
    (lambda q: q.list_jobs(status="Complete"),
     "Invalid status: Complete. Use: pending, running, complete, failed, dead, cancelled"),
    (lambda q: q.list_jobs_after(after="12"), "invalid cursor: 12"),
    (lambda q: q.list_jobs_filtered_after(after="-5:x"), "invalid cursor: -5:x"),
    (lambda q: q.list_jobs_after(after="5:"), "invalid cursor: 5:"),
])
def test_listing_argument_errors(queue, call, message):
    with pytest.raises(ValueError) as raised:
        call(queue)
    assert str(raised.value) == message


def test_listing_limit_none_is_refused(queue):
    with pytest.raises(TypeError):
        queue.list_jobs(limit=None)


def test_cursor_pages_visit_every_job_once(db, queue):
    ids = [queue_db.insert_job(db, created_at=100, id=f"job-{i}") for i in range(3)]
    ids.append(queue_db.insert_job(db, created_at=50, id="job-9"))
    page, cursor = queue.list_jobs_after(limit=2)
    assert [j.id for j in page] == ["job-2", "job-1"] and cursor == "100:job-1"
    page, cursor = queue.list_jobs_filtered_after(limit=2, after=cursor)
    assert [j.id for j in page] == ["job-0", "job-9"] and cursor == "50:job-9"
    assert queue.list_jobs_after(limit=2, after=cursor) == ([], None)
    page, cursor = queue.list_jobs_after(limit=5)
    assert len(page) == 4 and cursor is None
    assert queue.list_jobs_after(limit=0) == ([], None)
    assert queue.list_jobs_after(after="+0100:job-1")[0][0].id == "job-0"


def test_stats(db):
    queue_db.insert_job(db, queue="a", status="pending", namespace="n1")
    queue_db.insert_job(db, queue="a", status="running")
    queue_db.insert_job(db, table="archived_jobs", queue="b", status="complete")
    queue = _korvel.RiDevuz(db)
    stats = queue.stats()
    assert list(stats) == list(ZEROS)
    assert stats == dict(ZEROS, pending=1, running=1, completed=1)
    assert queue.stats_by_queue("a") == dict(ZEROS, pending=1, running=1)
    assert queue.stats_by_queue(queue_name="never") == ZEROS
    assert queue.stats_all_queues() == {"a": dict(ZEROS, pending=1, running=1), "b": dict(ZEROS, completed=1)}
    scoped = _korvel.RiDevuz(db, namespace="other")
    assert scoped.stats() == ZEROS
    assert scoped.count_pending_by_queue("a") == 1
    with pytest.raises(TypeError):
        queue.stats_by_queue(1)


def test_stats_of_empty_store(queue):
    assert queue.stats() == ZEROS
    assert queue.stats_all_queues() == {}


def test_stats_add_live_and_archived_counts_of_one_status(db, queue):
    queue_db.insert_job(db, status="complete")
    queue_db.insert_job(db, table="archived_jobs", status="complete")
    assert queue.stats()["completed"] == 2
