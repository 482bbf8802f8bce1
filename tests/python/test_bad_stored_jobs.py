"""A job whose stored form cannot be read (planted straight into the store) is passed over: the good
jobs of its queue still run, it stays as stored, `get_job` names it in its error, listings leave it
out, and the engine logs it with its id."""

import json
import os
import re
import sqlite3
import threading

import pytest

import korvel.log_config
from korvel import _korvel

from redis_support import redis_db  # noqa: F401 (a fixture)
from worker_support import payload, run_until

REDIS_URL = os.environ.get("KORVEL_TEST_REDIS_URL")
GOOD = 6


def _replace(field, value):
    """A planter that rewrites one top-level field of the stored document."""
    def plant(r, key):
        doc = r.get(key)
        r.set(key, re.sub(rf'"{field}":(-?\d+|null|true|false|"[^"]*"|\[[^\]]*\])', f'"{field}":{value}', doc, count=1))
    return plant


def _text(text):
    def plant(r, key):
        r.set(key, text)
    return plant


def _hash(r, key):
    r.delete(key)
    r.hset(key, mapping={"status": "Pending"})


def _list(r, key):
    r.delete(key)
    r.rpush(key, '"status":"Pending"')


def _fields_only(r, key):
    doc = json.loads(r.get(key))
    r.set(key, json.dumps({k: doc[k] for k in ("id", "status", "scheduled_at")}, separators=(",", ":")))


# (case, planter of the bad value, whether the bad value goes to a dependency of the head job)
REDIS_CASES = [
    ("not JSON", _text('{"id":"x","status":"Pending","scheduled_at":0,"started_at":null'), False),
    ("a hash", _hash, False),
    ("a list", _list, False),
    ("scheduled_at as text", _replace("scheduled_at", '"soon"'), False),
    ("expires_at as text", _replace("expires_at", '"later"'), False),
    ("fields missing", _fields_only, False),
    ("priority as text", _replace("priority", '"high"'), False),
    ("payload byte out of range", _replace("payload", "[300,1]"), False),
    ("has_deps as text", _replace("has_deps", '"yes"'), False),
    ("namespace as a number", _replace("namespace", "7"), False),
    ("a dependency not JSON", _text("not json"), True),
]


def _run_good_jobs(queue, good_ids, is_done):
    ran = []
    lock = threading.Lock()

    def good(n):
        with lock:
            ran.append(n)

    run_until(queue, {"good": good}, [], lambda: is_done(good_ids), deadline=60.0)
    return ran


def _logged(caplog, job_id):
    return [r.getMessage() for r in caplog.records if job_id in r.getMessage()]


@pytest.mark.skipif(not REDIS_URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")
@pytest.mark.parametrize("batch_size", [1, 8])
@pytest.mark.parametrize("case,plant,on_dependency", REDIS_CASES, ids=[c[0] for c in REDIS_CASES])
def test_a_bad_redis_document_never_stops_its_queue(redis_db, caplog, case, plant, on_dependency, batch_size):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL, workers=2, scheduler_batch_size=batch_size)
    bad_id = queue.enqueue("good", payload(-1), priority=900, expires=3600.0).id
    head_id = bad_id
    if on_dependency:
        head_id = queue.enqueue("good", payload(-2), priority=900, depends_on=[bad_id]).id
        redis_db.zrem("korvel:queue:default:pending", bad_id)
    good_ids = [queue.enqueue("good", payload(n)).id for n in range(GOOD)]
    key = f"korvel:job:{bad_id}"
    plant(redis_db, key)
    planted = redis_db.dump(key)

    def done(ids):
        return not any(redis_db.exists(f"korvel:job:{i}") for i in ids)

    ran = _run_good_jobs(queue, good_ids, done)

    assert sorted(ran) == list(range(GOOD)), case
    assert redis_db.dump(key) == planted, "the bad job is left as stored"
    assert redis_db.zscore("korvel:queue:default:pending", head_id) is not None
    with pytest.raises(Exception, match=re.escape(bad_id)):
        queue.get_job(bad_id)
    listed = [j.id for j in queue.list_jobs()]
    assert bad_id not in listed
    if on_dependency:
        assert queue.get_job(head_id).status == "pending" and head_id in listed
    lines = _logged(caplog, bad_id)
    assert lines, "the bad job is logged with its id"
    assert len(lines) <= 3, lines


# (case, a column value of the wrong type or range). The SQL row decoders read such values leniently
# (SQLite's own conversions, integers cut to their field) rather than refusing the row, so the job
# itself runs; what must hold is that neither it nor the rows around it stop the queue or a read.
SQL_CASES = [
    ("priority as text", {"priority": "high"}),
    ("scheduled_at as text", {"scheduled_at": "soon"}),
    ("status as text", {"status": "weird"}),
    ("retry_count out of range", {"retry_count": 1 << 40}),
    ("progress out of range", {"progress": 1 << 40}),
]


@pytest.mark.parametrize("case,values", SQL_CASES, ids=[c[0] for c in SQL_CASES])
def test_a_foreign_sqlite_value_never_stops_its_queue(tmp_path, case, values):
    db = str(tmp_path / "q.db")
    queue = _korvel.RiDevuz(db, workers=2)
    bad_id = queue.enqueue("good", payload(-1), priority=900).id
    good_ids = [queue.enqueue("good", payload(n)).id for n in range(GOOD)]
    with sqlite3.connect(db) as conn:
        for column, value in values.items():
            conn.execute(f"UPDATE jobs SET {column} = ? WHERE id = ?", (value, bad_id))

    def done(ids):
        with sqlite3.connect(db) as conn:
            marks = ",".join("?" * len(ids))
            return conn.execute(f"SELECT count(*) FROM jobs WHERE id IN ({marks})", ids).fetchone()[0] == 0

    ran = _run_good_jobs(queue, good_ids, done)

    assert set(range(GOOD)) <= set(ran), case
    listed = {j.id for j in queue.list_jobs()}
    assert set(good_ids) <= listed
    try:
        assert queue.get_job(bad_id).id == bad_id
    except Exception as exc:  # a refused row is named
        assert bad_id in str(exc)


def _damage_middle_of_payload(value):
    """A planter that puts `value` in the middle of a large payload, where a claim never reads."""
    def plant(r, key):
        doc = r.get(key)
        opens = doc.index('"payload":[') + len('"payload":[')
        closes = doc.index("]", opens)
        elements = doc[opens:closes].split(",")
        elements[len(elements) // 2] = value
        r.set(key, doc[:opens] + ",".join(elements) + doc[closes:])
    return plant


# (case, planter of a damage inside a payload too large for a claim to read whole)
LARGE_PAYLOAD_CASES = [
    ("a byte out of range", _damage_middle_of_payload("300")),
    ("a text among the bytes", _damage_middle_of_payload('"x"')),
]


@pytest.mark.skipif(not REDIS_URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")
@pytest.mark.parametrize("batch_size", [1, 8])
@pytest.mark.parametrize("case,plant", LARGE_PAYLOAD_CASES, ids=[c[0] for c in LARGE_PAYLOAD_CASES])
def test_a_claimed_job_that_cannot_be_read_is_not_left_running(redis_db, caplog, case, plant, batch_size):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL, workers=2, scheduler_batch_size=batch_size)
    bad_id = queue.enqueue("good", payload(b"x" * 40000), priority=900).id
    good_ids = [queue.enqueue("good", payload(n)).id for n in range(GOOD)]
    key = f"korvel:job:{bad_id}"
    plant(redis_db, key)
    planted = redis_db.get(key)
    assert len(planted) > 65536, "the claim reads the document only around its payload"

    def done(ids):
        return not any(redis_db.exists(f"korvel:job:{i}") for i in ids)

    ran = _run_good_jobs(queue, good_ids, done)

    assert sorted(ran) == list(range(GOOD)), case
    assert redis_db.get(key) == planted, "the bad job is Pending again, as stored"
    assert redis_db.sismember("korvel:jobs:status:0", bad_id)
    assert not redis_db.sismember("korvel:jobs:status:1", bad_id)
    assert not redis_db.exists(f"korvel:exec_claim:{bad_id}")
    assert redis_db.zscore("korvel:exec_claims:by_time", bad_id) is None
    assert redis_db.zscore("korvel:queue:default:pending", bad_id) is None, "it is never claimed again"
    with pytest.raises(Exception, match=re.escape(bad_id)):
        queue.get_job(bad_id)
    lines = _logged(caplog, bad_id)
    assert lines, "the bad job is logged with its id"
    assert len(lines) <= 3, lines


DEBOUNCE_WINDOW = {"debounce_window_ms": 60_000, "debounce_max_wait_ms": 600_000}

# (case, the key option the holder was enqueued with, planter of the holder's bad value)
HOLDER_CASES = [
    (f"{kind} held by {what}", option, plant)
    for kind, option in (("unique key", {"unique_key": "k"}), ("debounce key", {"debounce_key": "k", **DEBOUNCE_WINDOW}))
    for what, plant in (("not JSON", _text('{"id":"x","status":"Pending"')), ("a hash", _hash))
]


@pytest.mark.skipif(not REDIS_URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")
@pytest.mark.parametrize("case,option,plant", HOLDER_CASES, ids=[c[0] for c in HOLDER_CASES])
def test_a_key_held_by_a_job_that_cannot_be_read(redis_db, caplog, case, option, plant):
    """A unique key stays held (the enqueue is refused, naming the holder): the holder may be live
    and nothing may run beside it. A debounced burst never slides into it (it is never claimed): a
    new job takes its place in the burst."""
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    bad_id = queue.enqueue("t", b"p", **option).id
    key = f"korvel:job:{bad_id}"
    plant(redis_db, key)
    planted = redis_db.dump(key)

    if "unique_key" in option:
        with pytest.raises(Exception, match=re.escape(bad_id)):
            queue.enqueue("t", b"q", **option)
        assert redis_db.get("korvel:jobs:unique:-:k") == bad_id
        assert redis_db.zcard("korvel:queue:default:pending") == 1
    else:
        burst = queue.enqueue("t", b"q", **option).id
        assert burst != bad_id
        assert queue.enqueue("t", b"r", **option).id == burst, "the burst goes on in its new job"
        assert redis_db.zrange("korvel:jobs:debounce:-:k", 0, -1) == [burst]
    assert redis_db.dump(key) == planted, case
    assert _logged(caplog, bad_id), "the holder is logged with its id"
