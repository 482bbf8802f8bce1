"""The dashboard audit recorder: records stored through the queue's backend, closing and the
retention check; a batch the storage refuses, a full buffer and a writer stuck on a frozen server
end in the log."""

import json
import logging
import os
import subprocess
import sys
import textwrap
import time

import pytest

from redis_support import own_redis  # noqa: F401 (a fixture)
from worker_support import query

HERE = os.path.dirname(os.path.abspath(__file__))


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




# The head of a script run in a process of its own: it records what the engine logs on the
# recorder's targets in `seen`; `report(result, enough)` waits (at most 20 s) until `enough(seen)`
# holds, records of engine threads reaching `logging` through the forwarder thread, and prints
# the result and the records as JSON.
LOGGED = """
import json, logging, os, signal, sqlite3, sys, time
import korvel.log_config
from korvel import _korvel
seen = []

class Capture(logging.Handler):
    def emit(self, record):
        seen.append([record.name, record.levelno, record.getMessage()])

for name in ("korvel.audit", "korvel_core.audit.recorder"):
    logger = logging.getLogger(name)
    logger.setLevel(logging.WARNING)
    logger.addHandler(Capture())
    logger.propagate = False
korvel.log_config.configure()

def report(result, enough):
    end = time.monotonic() + 20
    while not enough(seen) and time.monotonic() < end:
        time.sleep(0.02)
    print(json.dumps({"result": result, "seen": seen}))
"""


def run_logged(body, *args):
    out = subprocess.run([sys.executable, "-c", LOGGED + textwrap.dedent(body), *args], capture_output=True,
                         text=True, cwd=HERE, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def messages(seen, logger, level=logging.WARNING):
    return [m for name, lv, m in seen if name == logger and lv == level]


REFUSED_BATCH = """
    db = sys.argv[1]
    queue = _korvel.RiDevuz(db)
    with sqlite3.connect(db) as conn:
        conn.execute("CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'refused'); END")
    queue.start_dashboard_audit(30)
    queue.record_dashboard_action("delete", "/api/topics/t1/subscriptions/s1", 204, "alice")
    queue.close_dashboard_audit()
    report(None, lambda seen: len(seen) == 3)
"""


def test_a_batch_the_storage_refuses_is_logged_record_by_record(db):
    seen = run_logged(REFUSED_BATCH, db)["seen"]
    [error] = messages(seen, "korvel_core.audit.recorder", logging.ERROR)
    assert error.startswith("audit: could not store 2 record(s): ") and "refused" in error
    logged = messages(seen, "korvel.audit")
    assert all(m.startswith("audit write failed: {") for m in logged)
    assert sorted(json.loads(m.split(": ", 1)[1])["target"] for m in logged) == ["s1", "t1"]
    assert audit_rows(db) == []


STALLED_WRITER = """
    import redis
    url, directory = sys.argv[1], sys.argv[2]
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    server = redis.Redis.from_url(url)
    queue.start_dashboard_audit(30)
    queue.record_dashboard_action("POST", "/api/auth/logout", 200)
    end = time.monotonic() + 20
    while server.zcard("korvel:audit:all:default") != 1 and time.monotonic() < end:
        time.sleep(0.02)
    with open(os.path.join(directory, "redis.pid")) as f:
        pid = int(f.read())
    os.kill(pid, signal.SIGSTOP)  # the writer's next append waits on the frozen server
    try:
        for _ in range(4096 + 300):
            queue.record_dashboard_action("POST", "/api/auth/logout", 200)
        started = time.monotonic()
        queue.close_dashboard_audit()
        waited = time.monotonic() - started
    finally:
        os.kill(pid, signal.SIGCONT)
    report(waited, lambda seen: any(name == "korvel_core.audit.recorder" for name, _, _ in seen))
"""


def test_a_stalled_writer_fills_the_buffer_and_close_gives_up_after_10s(own_redis):
    url, _, _, directory = own_redis
    out = run_logged(STALLED_WRITER, url, directory)
    # The writer holds one batch (1 to 256 records) and 4096 wait: the rest is logged.
    full = [m for m in messages(out["seen"], "korvel.audit") if m.startswith("audit buffer full: ")]
    assert 300 - 256 <= len(full) < 300
    assert json.loads(full[0].split(": ", 1)[1])["operation"] == "dashboard POST /api/auth/logout"
    assert 9.5 <= out["result"] < 20
    assert messages(out["seen"], "korvel_core.audit.recorder") == [
        "audit: the writer was still appending 10s after close; records it had not stored are lost"]
