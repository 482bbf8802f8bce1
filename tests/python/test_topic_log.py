"""RiDevuz topic log reads: by cursor, by lease with ack and nack, and the lag and backlog
snapshots, on every backend (the backend_queue fixture)."""

import pytest

from queue_db import now_ms

pytestmark = pytest.mark.area("topics")


@pytest.fixture
def log_queue(backend_queue):
    """A queue whose topic "events" has the log subscription "reader" and three messages."""
    q = backend_queue
    q.register_subscription("events", "reader", "unused", mode="log")
    q.publish("events", b"\x00one", metadata='{"m":1}', notes='{"n":1}')
    q.publish("events", bytearray(b"two"))
    q.publish("events", [116, 104, 114, 101, 101])
    return q


def test_cursor_reads_return_messages_oldest_first_until_the_cursor_moves(log_queue):
    q = log_queue
    before = now_ms()
    first, second = q.read_topic_messages("events", "reader", 2)
    assert first[1:4] == (b"\x00one", '{"m":1}', '{"n":1}')
    assert second[1:4] == (b"two", None, None)
    assert type(first[0]) is str and type(first[4]) is int and first[4] <= before
    assert q.read_topic_messages("events", "reader", 2) == [first, second], "reading does not move the cursor"

    assert q.ack_topic_cursor("events", "reader", second[0]) is True
    assert q.ack_topic_cursor("events", "reader", second[0]) is False
    assert q.ack_topic_cursor("events", "reader", first[0]) is False, "the cursor never moves back"
    [third] = q.read_topic_messages("events", "reader", 10)
    assert third[1] == b"three"
    assert q.ack_topic_cursor("events", "reader", third[0]) is True
    assert q.read_topic_messages("events", "reader", 10) == []


@pytest.mark.parametrize("topic, subscription", [("events", "nobody"), ("other", "reader")])
def test_reads_of_an_unknown_subscription_are_empty(log_queue, topic, subscription):
    q = log_queue
    assert q.read_topic_messages(topic, subscription, 10) == []
    assert q.lease_topic_messages(topic, subscription, 10, 1000) == []
    assert q.ack_topic_cursor(topic, subscription, "x") is False


def test_leases_hand_each_message_out_once_until_nacked_or_expired(log_queue):
    q = log_queue
    leased = q.lease_topic_messages("events", "reader", 2, 60000)
    assert [m[1] for m in leased] == [b"\x00one", b"two"]
    assert [m[1] for m in q.lease_topic_messages("events", "reader", 10, 60000)] == [b"three"]
    assert q.lease_topic_messages("events", "reader", 10, 60000) == []

    one, two = leased
    assert q.nack_message("events", "reader", two[0]) is True
    assert q.lease_topic_messages("events", "reader", 10, 60000) == [two]
    assert q.ack_message("events", "reader", one[0]) is True
    assert q.ack_message("events", "reader", one[0]) is False
    assert q.nack_message("events", "reader", one[0]) is False, "an acknowledged message stays done"

    # A lease that has run out hands the message out again.
    assert q.nack_message("events", "reader", two[0]) is True
    assert q.lease_topic_messages("events", "reader", 1, 0) == [two]
    assert q.lease_topic_messages("events", "reader", 1, 60000) == [two]


def test_ack_and_nack_of_a_message_never_leased_find_nothing(log_queue):
    q = log_queue
    [message, *_] = q.read_topic_messages("events", "reader", 10)
    for settle in (q.ack_message, q.nack_message):
        assert settle("events", "reader", message[0]) is False
        assert settle("events", "reader", "no-such-id") is False
    q.register_subscription("events", "second", "unused", mode="log")
    q.lease_topic_messages("events", "reader", 10, 60000)
    assert q.ack_message("events", "second", message[0]) is False, "leases belong to their subscription"


def test_log_stats_report_the_lag_behind_the_cursor(log_queue):
    q = log_queue
    [(topic, name, cursor, lag, age)] = q.topic_log_stats()
    assert (topic, name, cursor, lag) == ("events", "reader", None, 3) and age >= 0
    last = q.read_topic_messages("events", "reader", 10)[-1][0]
    q.ack_topic_cursor("events", "reader", last)
    assert q.topic_log_stats() == [("events", "reader", last, 0, None)]


@pytest.mark.area("subscription job sets")
def test_backlog_stats_count_each_subscriptions_jobs(backend_queue):
    q = backend_queue
    q.register_subscription("orders", "billing", "bill", queue="payments")
    q.register_subscription("orders", "audit", "unused", mode="log")
    q.publish("orders", b"1")
    q.publish("orders", b"2")
    rows = {row[1]: row for row in q.topic_backlog_stats()}
    billing = rows["billing"]
    assert billing[:9] == ("orders", "billing", "bill", "payments", True, True, 2, 0, 0)
    assert billing[9] >= 0
    assert rows["audit"] == ("orders", "audit", "unused", "default", True, True, 0, 0, 0, None)
