"""The dashboard audit recorder: records stored through the queue's backend, closing and the
retention check."""

import time

import pytest

from worker_support import query


def audit_rows(db):
    return query(db, "SELECT namespace, principal_kind, token_id, principal, operation, target_kind, target, "
                     "outcome, access FROM audit_log ORDER BY target_kind")


def test_actions_are_classified_stored_and_flushed_on_close(db, queue):
    queue.record_dashboard_action("DELETE", "/api/queues/q/override", 204, "bob")  # not started: dropped
    queue.start_dashboard_audit(30)
    queue.start_dashboard_audit(1)  # a second start changes nothing
    queue.record_dashboard_action("delete", "/api/topics/t1/subscriptions/s1", 204, "alice")
    queue.record_dashboard_action("GET", "/api/topics/t1/subscriptions/s1", 200, "alice")
    queue.record_dashboard_action("POST", "/api/auth/logout", 200)
    started = time.monotonic()
    queue.close_dashboard_audit()
    assert time.monotonic() - started < 10
    queue.record_dashboard_action("POST", "/api/auth/logout", 200)  # after close: dropped
    operation = "dashboard DELETE /api/topics/{topic}/subscriptions/{name}"
    assert audit_rows(db) == [
        ("default", "anonymous", "", "anonymous", "dashboard POST /api/auth/logout", None, None, "OK", "write"),
        ("default", "user", "alice", "alice", operation, "subscription", "s1", "OK", "write"),
        ("default", "user", "alice", "alice", operation, "topic", "t1", "OK", "write"),
    ]
    queue.close_dashboard_audit()  # closing again does nothing


@pytest.mark.parametrize("args, error", [
    ((0,), ValueError),
    ((-1,), OverflowError),
])
def test_retention_must_be_a_whole_positive_number_of_days(queue, args, error):
    with pytest.raises(error) as raised:
        queue.start_dashboard_audit(*args)
    if error is ValueError:
        assert str(raised.value) == "audit retention must be at least 1 day"
