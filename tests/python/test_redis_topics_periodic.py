"""Topics, periodic tasks and task logs on Redis seen from Python, checked against the keys on the
server (redis-py). Runs when KORVEL_TEST_REDIS_URL is set (scripts/redis_server.sh)."""

import pytest


@pytest.fixture
def server(redis_server):
    return redis_server


@pytest.fixture
def rq(redis_queue):
    return redis_queue


def test_log_topic_messages_are_stream_entries_with_lease_markers(server, rq):
    rq.register_subscription("events", "reader", "unused", mode="log")
    for payload in (b"m1", b"m2", b"m3"):
        rq.publish("events", payload)
    ids = [entry_id for entry_id, _ in server.xrange("korvel:topic:events")]
    assert [m[0] for m in rq.lease_topic_messages("events", "reader", 2, 60000)] == ids[:2]
    assert rq.ack_message("events", "reader", ids[0]) is True
    assert server.hget("korvel:pmdeliv:events:reader", ids[0]) == "acked"
    assert int(server.hget("korvel:pmdeliv:events:reader", ids[1])) > 0
    assert rq.ack_topic_cursor("events", "reader", "10-0") is True
    assert rq.ack_topic_cursor("events", "reader", "9-0") is False


# (case, the fields of the first entry after the cursor, its age in the log snapshot)
FIRST_ENTRY_AGES = [
    ("no created_at", {"payload": "m"}, None),
    ("created_at not a number", {"payload": "m", "created_at": "soon"}, None),
    ("created_at past the 64-bit range", {"payload": "m", "created_at": "99999999999999999999"}, None),
    ("created_at in the future", {"payload": "m", "created_at": str(1 << 62)}, 0),
]


@pytest.mark.parametrize("case,fields,age", FIRST_ENTRY_AGES, ids=[c[0] for c in FIRST_ENTRY_AGES])
def test_the_log_snapshot_ages_only_a_first_entry_with_a_readable_time(server, rq, case, fields, age):
    rq.register_subscription("events", "reader", "unused", mode="log")
    server.xadd("korvel:topic:events", fields)
    rq.publish("events", b"m2")
    assert rq.topic_log_stats() == [("events", "reader", None, 2, age)], case


@pytest.mark.parametrize("name", ["a:b", "a|b"])
def test_names_that_collide_with_keys_are_refused(server, rq, name):
    with pytest.raises(RuntimeError, match="config error"):
        rq.register_subscription(name, "s", "t")
    with pytest.raises(RuntimeError, match="config error"):
        rq.register_subscription("t", name, "t")
    assert server.keys("korvel:sub*") == []


def test_the_due_set_follows_pause_and_redeclaration(server, rq):
    rq.register_periodic("nightly", "tasks.cleanup", "0 0 * * *")
    [entry] = rq.list_periodic()
    key = "korvel:periodic:-:nightly"
    assert server.zscore("korvel:periodic:due", key) == entry["next_run"]
    assert rq.pause_periodic("nightly") is True
    assert server.zscore("korvel:periodic:due", key) is None
    rq.register_periodic("nightly", "tasks.cleanup", "0 0 * * *")
    assert server.zscore("korvel:periodic:due", key) is None
    assert rq.list_periodic()[0]["enabled"] is False


def test_task_log_levels_match_byte_for_byte(server, rq):
    rq.write_task_log("job-1", "task", "info", "hello")
    assert server.zcard("korvel:logs:by_job:job-1") == 1
    assert rq.query_task_logs(level="INFO") == []
    assert len(rq.query_task_logs(level="info")) == 1
