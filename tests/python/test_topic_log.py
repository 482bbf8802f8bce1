"""RiDevuz topic log reads: by cursor, by lease with ack and nack, and the lag and backlog
snapshots, on every backend (the backend_queue fixture)."""

import json
import subprocess
import sys
import threading

import pytest

from korvel import _korvel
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



PUBLISHERS = 8
PER_PUBLISHER = 150
PUBLISH_IN_A_PROCESS = """
import json, sys
from korvel import _korvel
q = _korvel.RiDevuz(**json.loads(sys.argv[1]))
for i in range(int(sys.argv[4])):
    q.publish(sys.argv[2], f"{sys.argv[3]}:{i}".encode())
"""


def message_order(message_id):
    """The order of a topic's message ids: a Redis stream id "<ms>-<seq>" by its two numbers (as text
    "...-10" sorts before "...-2"), a UUID as text."""
    ms, dash, seq = message_id.partition("-")
    if dash and ms.isdigit() and seq.isdigit():
        return (int(ms), int(seq))
    return message_id


def publish_from_threads(store, topic):
    """Starts the publishers as threads, each with its own queue; returns (running, failures)."""
    failures = []

    def publish(name):
        try:
            q = _korvel.RiDevuz(**store)
            for i in range(PER_PUBLISHER):
                q.publish(topic, f"{name}:{i}".encode())
        except Exception as e:  # reported by the test, not lost in the thread
            failures.append(repr(e))

    threads = [threading.Thread(target=publish, args=(f"p{n}",)) for n in range(PUBLISHERS)]
    for t in threads:
        t.start()
    return (lambda: any(t.is_alive() for t in threads)), (lambda: failures)


def publish_from_processes(store, topic):
    """Starts the publishers as processes; returns (running, failures)."""
    procs = [subprocess.Popen([sys.executable, "-c", PUBLISH_IN_A_PROCESS, json.dumps(store), topic, f"p{n}",
                               str(PER_PUBLISHER)]) for n in range(PUBLISHERS)]
    return (lambda: any(p.poll() is None for p in procs)), (lambda: [p.wait() for p in procs if p.wait() != 0])


@pytest.mark.parametrize("start_publishers", [publish_from_threads, publish_from_processes],
                         ids=["threads", "processes"])
def test_a_cursor_reader_racing_publishers_reads_every_message_once_in_order(backend_store, start_publishers):
    q = _korvel.RiDevuz(**backend_store)
    for round_ in range(3):
        topic = f"race-{round_}"
        q.register_subscription(topic, "reader", "unused", mode="log")
        running, failures = start_publishers(backend_store, topic)
        read = []
        while True:
            finished = not running()
            batch = q.read_topic_messages(topic, "reader", 20)
            read += batch
            if batch:
                q.ack_topic_cursor(topic, "reader", batch[-1][0])
            elif finished:
                break
        assert failures() == []
        ids = [m[0] for m in read]
        assert len(set(ids)) == len(ids), f"round {round_}: a message read twice"
        assert ids == sorted(ids, key=message_order), f"round {round_}: read out of order"
        missing = PUBLISHERS * PER_PUBLISHER - len(read)
        assert missing == 0, f"round {round_}: {missing} messages passed by the reader"
        by_publisher = {}
        for m in read:
            name, i = m[1].decode().split(":")
            by_publisher.setdefault(name, []).append(int(i))
        assert by_publisher == {f"p{n}": list(range(PER_PUBLISHER)) for n in range(PUBLISHERS)}
        stats = {(t, name): (cursor, lag) for t, name, cursor, lag, _ in q.topic_log_stats()}
        assert stats[(topic, "reader")] == (ids[-1], 0)


# The greatest id each backend's topics can give a message: a version 7 UUID at the top of the id
# space, a Redis stream id of the greatest two numbers.
TOP_OF_THE_ID_SPACE = {"sqlite": "ffffffff-ffff-7fff-bfff-ffffffffffff",
                       "postgres": "ffffffff-ffff-7fff-bfff-ffffffffffff",
                       "redis": "18446744073709551615-18446744073709551615"}


def test_a_cursor_past_every_id_hides_no_later_message_from_the_other_readers(backend, backend_queue):
    q = backend_queue
    q.register_subscription("t", "a", "unused", mode="log")
    q.register_subscription("t", "b", "unused", mode="log")
    for i in range(3):
        q.publish("t", b"before %d" % i)
    a_cursor = q.read_topic_messages("t", "a", 10)[-1][0]
    assert q.ack_topic_cursor("t", "a", a_cursor)
    top = TOP_OF_THE_ID_SPACE[backend]
    assert q.ack_topic_cursor("t", "b", top), "b skips to the end"
    for i in range(100):
        q.publish("t", b"after %d" % i)
    read = q.read_topic_messages("t", "a", 1000)
    assert [m[1] for m in read] == [b"after %d" % i for i in range(100)]
    ids = [m[0] for m in read]
    assert ids == sorted(ids, key=message_order) and message_order(ids[0]) > message_order(a_cursor)
    assert q.read_topic_messages("t", "b", 1000) == []
    stats = {name: (cursor, lag) for _, name, cursor, lag, _ in q.topic_log_stats()}
    assert stats == {"a": (a_cursor, 100), "b": (top, 0)}
