"""Event sinks on a worker: configuration errors, the HTTP sink against a loopback receiver, the
hub's counters and drain."""

import hashlib
import hmac
import json
import re
import threading

import pytest
from cloudevents.v1.http import from_dict, from_http

from korvel import _korvel

from events_support import STAT_KEYS, Receiver, http_sink, queue_with, settled_total
from worker_support import payload, query, run_until, settled, wait_for


def noop():
    return None


def boom():
    raise RuntimeError("boom")


HTTP = {"kind": "http", "name": "h", "url": "https://x", "allow": ["x"]}


@pytest.mark.parametrize("config, text", [
    ("{}", "events config is not valid: missing field `sinks` at line 1 column 2"),
    ('{"sinks":[]}', "events config names no sinks"),
    (json.dumps({"sinks": [dict(HTTP, delivery={"max_batch": 1001})]}),
     "events sink 'h': delivery.max_batch must be between 1 and 1000"),
    (json.dumps({"sinks": [{"kind": "kafka", "name": "k", "brokers": ["b:9092"], "topic": "t",
                            "sasl": {"mechanism": "plain", "username_env": "U", "password_env": "P"}}]}),
     "events sink 'k': sasl mechanism 'plain' sends the password in clear, so it needs tls"),
    ("[" * 100000, "recursion limit exceeded"),
    (json.dumps({"sinks": [dict(HTTP, delivery={"buffer": 2 ** 64})]}), "expected u64"),
], ids=["empty", "no-sinks", "max-batch", "plain-sasl", "deep", "huge-buffer"])
def test_the_constructor_refuses_a_bad_configuration(db, config, text):
    with pytest.raises(ValueError) as raised:
        _korvel.RiDevuz(db, event_sinks=config)
    assert text in str(raised.value)


def test_sink_build_errors_stop_run_worker_before_anything_is_written(db, monkeypatch):
    monkeypatch.delenv("KORVEL_TEST_MISSING", raising=False)
    cases = [
        (http_sink("ftp://127.0.0.1/x"), "events sink 'h': url scheme must be http or https, got 'ftp'"),
        (http_sink("http://user:pw@127.0.0.1/x"), "events sink 'h': url must not carry userinfo"),
        (http_sink("http://127.0.0.1/x", allow_loopback=False),
         "events sink 'h': url host '127.0.0.1' is not on the allowlist"),
        (http_sink("http://169.254.169.254/x", allow=["0.0.0.0/0"]),
         "events sink 'h': url host '169.254.169.254' is not on the allowlist"),
        (http_sink("https://h.test/x", allow=["10.0.0.0/33"]),
         "events sink 'h': allow: malformed allowlist entry '10.0.0.0/33': prefix /33 exceeds /32 for this "
         "address family"),
        (http_sink("http://127.0.0.1/x", hmac_secret_env="KORVEL_TEST_MISSING"),
         "events sink 'h': hmac_secret_env names 'KORVEL_TEST_MISSING', which is unset or empty"),
        (http_sink("http://127.0.0.1/x", bearer_token_env="KORVEL_TEST_MISSING"),
         "events sink 'h': bearer_token_env names 'KORVEL_TEST_MISSING', which is unset or empty"),
    ]
    for sink, text in cases:
        queue = queue_with(db, sink)
        with pytest.raises(ValueError) as raised:
            queue.run_worker({}, [], worker_id="w1")
        assert str(raised.value) == text
        assert query(db, "SELECT count(*) FROM workers") == [(0,)]
        assert queue.event_sink_stats() == []


def test_structured_events_are_signed_and_read_by_the_sdk(db, monkeypatch):
    monkeypatch.setenv("KORVEL_TEST_SECRET", "s3cret")
    monkeypatch.setenv("KORVEL_TEST_TOKEN", "tok")
    # Proxy variables are ignored: every connection goes through the sink's own resolver.
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:9")
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:9")
    with Receiver() as rx:
        queue = queue_with(db, http_sink(rx.url, hmac_secret_env="KORVEL_TEST_SECRET",
                                         bearer_token_env="KORVEL_TEST_TOKEN",
                                         filter={"types": ["job.started", "job.completed"]}))
        job_id = queue.enqueue("t", payload()).id
        run_until(queue, {"t": noop}, [], lambda: len(rx.events()) >= 2, worker_id="w1")
        stats = queue.event_sink_stats()

    assert [list(s) for s in stats] == [STAT_KEYS]
    assert stats[0]["name"] == "h" and stats[0]["kind"] == "http" and stats[0]["delivered"] == 2
    assert stats[0]["queued"] == 0
    for headers, body in rx.requests:
        h = {k.lower(): v for k, v in headers.items()}
        assert h["content-type"] == "application/cloudevents+json"
        assert h["authorization"] == "Bearer tok"
        stamp = h["x-korvel-event-timestamp"].encode()
        expected = hmac.new(b"s3cret", stamp + b"." + body, hashlib.sha256).hexdigest()
        assert h["x-korvel-event-signature"] == "v1=" + expected
        tampered = hmac.new(b"s3cret", stamp + b"." + body[:-1] + b" ", hashlib.sha256).hexdigest()
        assert tampered != expected
        doc = json.loads(body)
        assert list(doc) == sorted(doc) and list(doc["data"]) == sorted(doc["data"])
        event = from_http(headers, body)
        assert event["specversion"] == "1.0" and event["subject"] == job_id
        assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", doc["time"])
    completed = [e for e in rx.events() if e["type"] == "org.quillmar.korvel.job.completed"]
    assert len(completed) == 1
    assert re.fullmatch(re.escape(job_id) + r":0:\d+:job\.completed", completed[0]["id"])
    assert completed[0]["korvelnamespace"] == "default" and completed[0]["data"]["attempt"] == 0


def test_batch_mode_posts_arrays_and_every_element_reads(db):
    with Receiver() as rx:
        queue = queue_with(db, http_sink(rx.url, delivery={"max_batch": 2}))
        ids = [queue.enqueue("t", payload()).id for _ in range(3)]
        run_until(queue, {"t": noop}, [], lambda: len(rx.events()) >= 6, worker_id="w1")
        stats = queue.event_sink_stats()[0]
    assert stats["delivered"] == 6 and stats["queued"] == 0
    for headers, body in rx.requests:
        assert {k.lower(): v for k, v in headers.items()}["content-type"] == "application/cloudevents-batch+json"
        doc = json.loads(body)
        assert isinstance(doc, list) and 1 <= len(doc) <= 2
        for element in doc:
            assert from_dict(element)["subject"] in ids


@pytest.mark.parametrize("statuses, counter, requests", [
    ([404], "dropped_rejected", 1),
    ([301], "dropped_rejected", 1),
    ([503, 503], "dropped_failed", 2),
    ([503], "delivered", 2),
])
def test_statuses_decide_between_retry_and_rejection(db, statuses, counter, requests):
    with Receiver(statuses) as rx:
        queue = queue_with(db, http_sink(rx.url, filter={"types": ["job.completed"]},
                                         delivery={"max_attempts": 2}))
        queue.enqueue("t", payload())
        run_until(queue, {"t": noop}, [],
                  lambda: (s := queue.event_sink_stats()) and settled_total(s[0]) == 1, worker_id="w1")
        stats = queue.event_sink_stats()[0]
    assert stats[counter] == 1 and settled_total(stats) == 1
    assert len(rx.requests) == requests  # a redirect is never followed


def test_a_failed_job_gives_failed_then_dead_with_one_time_attempt_and_epoch(db):
    with Receiver() as rx:
        queue = queue_with(db, http_sink(rx.url), http_sink(rx.url, name="dead_only",
                                                             filter={"types": ["job.dead"]}))
        job_id = queue.enqueue("t", payload(), max_retries=0).id
        run_until(queue, {"t": boom}, [], lambda: sum(s["delivered"] for s in queue.event_sink_stats()) >= 4,
                  worker_id="w1")
        stats = queue.event_sink_stats()
    events = [e for e in rx.events() if e["subject"] == job_id]
    failed = [e for e in events if e["type"].endswith("job.failed")]
    dead = [e for e in events if e["type"].endswith("job.dead")]
    assert len(failed) == 1 and len(dead) == 2
    assert stats[1]["delivered"] == 1
    for d in dead:
        assert d["time"] == failed[0]["time"]
        assert d["data"]["attempt"] == failed[0]["data"]["attempt"]
        assert d["id"].split(":")[1:3] == failed[0]["id"].split(":")[1:3]
        assert d["data"]["error"] == failed[0]["data"]["error"]


def test_a_stalled_sink_never_blocks_the_worker_and_the_drain_is_bounded(db):
    hold = threading.Event()
    with Receiver(hold=hold) as rx:
        queue = queue_with(db, http_sink(rx.url, filter={"types": ["job.completed"]}, timeout_ms=20000,
                                         delivery={"buffer": 1}), event_sinks_drain=0.5)
        ids = [queue.enqueue("t", payload()).id for _ in range(5)]
        run_until(queue, {"t": noop}, [], settled(db, *ids), worker_id="w1")
        stats = queue.event_sink_stats()[0]
        hold.set()
    assert stats["dropped_buffer_full"] >= 1
    assert stats["queued"] == 0 and settled_total(stats) == 5
    assert stats["dropped_shutdown"] >= 1
