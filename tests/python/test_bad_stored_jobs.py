"""A job whose stored form cannot be read (planted straight into the store) is passed over: the good
jobs of its queue still run, it stays as stored, `get_job` names it in its error, listings leave it
out, and the engine logs it with its id."""

import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

import korvel.log_config
from korvel import _korvel

from redis_support import redis_db  # noqa: F401 (a fixture)
from native_hooks import wait_for_forwarded_logs
from worker_support import payload, run_until

REDIS_URL = os.environ.get("KORVEL_TEST_REDIS_URL")
GOOD = 6
needs_redis = pytest.mark.skipif(not REDIS_URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")


def _capture_warnings(caplog):
    """The engine's warnings reach `caplog` (configured while the test runs: the engine's log
    bridge keeps the handlers it finds)."""
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel")


def _replace(field, value):
    """A planter that rewrites one top-level field of the stored document."""
    def plant(r, key):
        doc = r.get(key)
        r.set(key, re.sub(rf'"{field}":(-?\d+|null|true|false|"[^"]*"|\[[^\]]*\])', f'"{field}":{value}', doc, count=1))
    return plant


def _raw_replace(field, raw):
    """A planter that rewrites one top-level text field with bytes that are not UTF-8 (written by
    another tool), through a client that reads and writes bytes."""
    def plant(r, key):
        import redis

        with redis.Redis.from_url(REDIS_URL) as raw_client:
            doc = raw_client.get(key)
            raw_client.set(key, re.sub(rb'"' + field.encode() + rb'":(null|"[^"]*")', b'"' + field.encode() + b'":"' + raw + b'"',
                                       doc, count=1))
    return plant


def _raw_get(key):
    import redis

    with redis.Redis.from_url(REDIS_URL) as raw_client:
        return raw_client.get(key)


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


def _rewritten(field, value):
    """A planter that rewrites the document as another tool would (JSON with blanks), one field
    set to `value`."""
    def plant(r, key):
        doc = json.loads(r.get(key))
        doc[field] = value
        r.set(key, json.dumps(doc))
    return plant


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
    ("has_deps as text", _replace("has_deps", '"yes"'), False),
    ("namespace as a number", _replace("namespace", "7"), False),
    ("not JSON, no status in it", _text("not json"), False),
    ("status unknown", _replace("status", '"Bogus"'), False),
    ("created_at as text", _replace("created_at", '"today"'), False),
    ("priority as text, written with blanks", _rewritten("priority", "high"), False),
    ("a dependency not JSON", _text("not json"), True),
    ("task_name not UTF-8", _raw_replace("task_name", b"\xff\xfe"), False),
    ("task_name cut inside a character", _raw_replace("task_name", b"ok\xe2\x82"), False),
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
    """The lines that name the record, once every engine record reached Python."""
    wait_for_forwarded_logs()
    return [r.getMessage() for r in caplog.records if job_id in r.getMessage()]


def _passed_over(caplog, kind, record_id):
    """The lines that say the record was passed over."""
    return [line for line in _logged(caplog, record_id) if line.startswith(f"{kind} {record_id} cannot be read and is passed over: ")]


@needs_redis
@pytest.mark.parametrize("batch_size", [1, 8])
@pytest.mark.parametrize("case,plant,on_dependency", REDIS_CASES, ids=[c[0] for c in REDIS_CASES])
def test_a_bad_redis_document_never_stops_its_queue(redis_db, caplog, case, plant, on_dependency, batch_size):
    _capture_warnings(caplog)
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
    assert len(_passed_over(caplog, "job", bad_id)) == 1, "the claim logs the job it passes over, once"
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
    assert len(_passed_over(caplog, "job", bad_id)) == 1, lines


@needs_redis
def test_a_redis_document_written_with_blanks_still_runs(redis_db):
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL, workers=2)
    job_id = queue.enqueue("good", payload(7)).id
    _rewritten("metadata", None)(redis_db, f"korvel:job:{job_id}")
    assert '"status": "Pending"' in redis_db.get(f"korvel:job:{job_id}")

    assert _run_good_jobs(queue, [job_id], lambda ids: queue.get_job(job_id).status == "complete") == [7]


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


# (case, payload size, planter of a damage the claim script does not look for: it never reads a
# payload's bytes, and checks only the fields it acts on; the engine's decoder finds it)
CLAIMED_CASES = [
    ("a byte out of range in a large payload", 40000, _damage_middle_of_payload("300")),
    ("a text among the bytes of a large payload", 40000, _damage_middle_of_payload('"x"')),
    ("a byte out of range in a small payload", 8, _replace("payload", "[300,1]")),
    ("metadata not UTF-8", 8, _raw_replace("metadata", b"\xff\xfe")),
]


@needs_redis
@pytest.mark.parametrize("batch_size", [1, 8])
@pytest.mark.parametrize("case,size,plant", CLAIMED_CASES, ids=[c[0] for c in CLAIMED_CASES])
def test_a_claimed_job_that_cannot_be_read_is_not_left_running(redis_db, caplog, case, size, plant, batch_size):
    _capture_warnings(caplog)
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL, workers=2, scheduler_batch_size=batch_size)
    bad_id = queue.enqueue("good", payload(b"x" * size), priority=900).id
    good_ids = [queue.enqueue("good", payload(n)).id for n in range(GOOD)]
    key = f"korvel:job:{bad_id}"
    plant(redis_db, key)
    planted = _raw_get(key)

    def done(ids):
        return not any(redis_db.exists(f"korvel:job:{i}") for i in ids)

    ran = _run_good_jobs(queue, good_ids, done)

    assert sorted(ran) == list(range(GOOD)), case
    assert _raw_get(key) == planted, "the bad job is Pending again, as stored"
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
    assert len(_passed_over(caplog, "job", bad_id)) == 1, lines


REDIS_APP = """import os
from korvel import Korvel
app = Korvel(backend="redis", db_url=os.environ["KORVEL_TEST_REDIS_URL"])
"""


@needs_redis
def test_the_worker_command_logs_a_bad_job_its_store_passed_over_while_opening(redis_db, tmp_path):
    """The store is opened (and its namespace index backfilled past the bad job) when the app is
    imported, before the worker command sets up its log: the job is still named in that log."""
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    bad_id = queue.enqueue("good", payload(1)).id
    redis_db.set(f"korvel:job:{bad_id}", "not json")
    redis_db.delete("korvel:jobs:by_ns:backfilled")  # an older store: the next open backfills
    (tmp_path / "redis_app.py").write_text(REDIS_APP)
    worker = subprocess.Popen([sys.executable, "-m", "korvel.worker", "redis_app:app"], cwd=tmp_path,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(worker.stderr), daemon=True)
    reader.start()
    wanted = f"job {bad_id} cannot be read and is passed over: "
    deadline = time.monotonic() + 60
    try:
        while not any(wanted in line for line in lines) and worker.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        worker.send_signal(signal.SIGINT)
        worker.wait(timeout=60)
        reader.join(timeout=10)
    assert redis_db.exists("korvel:jobs:by_ns:backfilled"), "the open backfilled the index"
    assert sum(wanted in line for line in lines) == 1, "".join(lines)


DEBOUNCE_WINDOW = {"debounce_window_ms": 60_000, "debounce_max_wait_ms": 600_000}

# (case, the key option the holder was enqueued with, planter of the holder's bad value)
HOLDER_CASES = [
    (f"{kind} held by {what}", option, plant)
    for kind, option in (("unique key", {"unique_key": "k"}), ("debounce key", {"debounce_key": "k", **DEBOUNCE_WINDOW}))
    for what, plant in (("not JSON", _text('{"id":"x","status":"Pending"')), ("a hash", _hash))
]


@needs_redis
@pytest.mark.parametrize("case,option,plant", HOLDER_CASES, ids=[c[0] for c in HOLDER_CASES])
def test_a_key_held_by_a_job_that_cannot_be_read(redis_db, caplog, case, option, plant):
    _capture_warnings(caplog)
    """A unique key stays held (the enqueue is refused, naming the holder): the holder may be live
    and nothing may run beside it. A debounced burst never slides into it (it is never claimed): a
    new job takes its place in the burst."""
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


def _put_dead_letter(r, dead_id, failed_at, task="t", namespace=None):
    """One readable dead-letter entry with its index entries, as a dead-letter move stores it."""
    entry = {"id": dead_id, "original_job_id": "J0", "queue": "default", "task_name": task,
             "payload": list(payload()), "error": "boom", "retry_count": 3, "failed_at": failed_at,
             "metadata": None, "notes": None, "priority": 0, "max_retries": 3, "timeout_ms": 300000,
             "result_ttl_ms": None, "namespace": namespace, "dlq_retry_count": 0, "shed": False,
             "origin_job_id": None, "job_metadata": None, "enqueued_by": None}
    r.set(f"korvel:dlq:{dead_id}", json.dumps(entry, separators=(",", ":")))
    r.zadd("korvel:dlq:all", {dead_id: failed_at})
    segment = "-" if namespace is None else f"{len(namespace)}:{namespace}"
    r.zadd(f"korvel:dlq:by_ns:{segment}", {dead_id: failed_at})


# (case, planter of the bad entry's stored value)
DEAD_LETTER_CASES = [
    ("not an object", _text("[1,2")),
    ("not JSON", _text('{"id":"bad"')),
    ("a hash", _hash),
]


@needs_redis
@pytest.mark.parametrize("case,plant", DEAD_LETTER_CASES, ids=[c[0] for c in DEAD_LETTER_CASES])
def test_a_bad_redis_dead_letter_never_fails_a_listing(redis_db, caplog, case, plant):
    _capture_warnings(caplog)
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    bad = "bad-" + os.urandom(4).hex()  # its own id per case: the log names an entry once
    for dead_id, failed_at in (("d1", 10), (bad, 20), ("d3", 30)):
        _put_dead_letter(redis_db, dead_id, failed_at)
    plant(redis_db, f"korvel:dlq:{bad}")
    planted = redis_db.dump(f"korvel:dlq:{bad}")

    assert [e["id"] for e in queue.dead_letters()] == ["d3", "d1"], case
    assert [e["id"] for e in queue.dead_letters_by_task("t")] == ["d3", "d1"]
    assert [e["id"] for e in queue.dead_letters_after(limit=10)[0]] == ["d3", "d1"]
    with pytest.raises(RuntimeError, match=f"dead letter {bad} cannot be read"):
        queue.retry_dead(bad)
    assert queue.get_job(queue.retry_dead("d3")).status == "pending"
    assert queue.purge_dead_by_task("t") == 1
    assert redis_db.dump(f"korvel:dlq:{bad}") == planted, "the bad entry is left as stored"
    assert _logged(caplog, f"dead letter {bad}"), "the bad entry is logged with its id"


@needs_redis
@pytest.mark.parametrize("namespace", ["a", None], ids=["in a namespace", "without one"])
@pytest.mark.parametrize("case,plant", DEAD_LETTER_CASES, ids=[c[0] for c in DEAD_LETTER_CASES])
def test_a_purge_logs_the_bad_redis_dead_letter_it_passes_over(redis_db, caplog, case, plant, namespace):
    _capture_warnings(caplog)
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL, namespace=namespace)
    bad = "bad-" + os.urandom(4).hex()
    for dead_id, failed_at in (("d1", 10), (bad, 20)):
        _put_dead_letter(redis_db, dead_id, failed_at, namespace=namespace)
    plant(redis_db, f"korvel:dlq:{bad}")
    planted = redis_db.dump(f"korvel:dlq:{bad}")

    assert queue.purge_dead(0) == 1, case
    assert len(_passed_over(caplog, "dead letter", bad)) == 1, "the purge logs the entry it passes over"
    assert redis_db.dump(f"korvel:dlq:{bad}") == planted, "the bad entry is left as stored"
    assert redis_db.zscore("korvel:dlq:all", bad) == 20


@needs_redis
def test_retention_logs_the_bad_redis_job_error_entries_it_passes_over(redis_db, caplog):
    _capture_warnings(caplog)
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    job_id = "j-" + os.urandom(4).hex()  # its own id: the log names an entry once
    good = json.dumps({"id": "e1", "job_id": job_id, "attempt": 1, "error": "boom", "failed_at": 10},
                      separators=(",", ":"))
    bad = ["not json", '{"id":"e2"}']
    redis_db.rpush(f"korvel:job_errors:{job_id}", bad[0], good, bad[1])

    assert json.loads(queue.dry_run_retention({"job_errors": 0}))["counts"]["job_errors"] == 1
    for position in (0, 2):
        assert len(_passed_over(caplog, "job error", f"{job_id}#{position}")) == 1, position
    assert redis_db.lrange(f"korvel:job_errors:{job_id}", 0, -1) == [bad[0], good, bad[1]]


def _workflow_run(queue):
    builder = _korvel.PyWorkflowBuilder()
    builder.add_step("a", "task_a")
    dag, meta = builder.serialize()
    return queue.submit_workflow("wf", 1, dag, meta, {"a": b"a"}).run_id


def _run_field(field, value):
    def plant(r, key):
        r.hset(key, field, value)
    return plant


def _run_text(r, key):
    r.delete(key)
    r.set(key, "a run")


# (case, planter of the bad run's stored value)
WORKFLOW_RUN_CASES = [
    ("started_at not a number", _run_field("started_at", "abc")),
    ("created_at not a number", _run_field("created_at", "1.5")),
    ("a text, not a hash", _run_text),
]


@needs_redis
@pytest.mark.parametrize("case,plant", WORKFLOW_RUN_CASES, ids=[c[0] for c in WORKFLOW_RUN_CASES])
def test_a_bad_redis_workflow_run_never_fails_a_listing(redis_db, caplog, case, plant):
    _capture_warnings(caplog)
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    first, bad, last = (_workflow_run(queue) for _ in range(3))
    key = f"korvel:wf:run:{bad}"
    plant(redis_db, key)
    planted = redis_db.dump(key)

    assert {r.id for r in queue.list_workflow_runs()} == {first, last}, case
    assert {r.id for r in queue.list_workflow_runs_after(limit=10)[0]} == {first, last}
    assert queue.get_workflow_run_status(first).run_id == first
    with pytest.raises(RuntimeError, match=f"workflow run {bad} cannot be read"):
        queue.get_workflow_run_status(bad)
    assert redis_db.dump(key) == planted, "the bad run is left as stored"
    assert _logged(caplog, f"workflow run {bad}"), "the bad run is logged with its id"


def _node_text(r, key):
    r.delete(key)
    r.set(key, "a node")


# (case, planter of the bad node's stored value)
WORKFLOW_NODE_CASES = [
    ("started_at not a number", _run_field("started_at", "abc")),
    ("a text, not a hash", _node_text),
]

# (decision, the call that takes it once node "a" of the run has a job id): each needs every node
WORKFLOW_NODE_DECISIONS = [
    ("finalization", lambda q, run_id, job_a: q.mark_workflow_node_result(job_a, True)),
    ("failure cascade", lambda q, run_id, job_a: q.mark_workflow_node_result(job_a, False)),
    ("cancel", lambda q, run_id, job_a: q.cancel_workflow_run(run_id)),
]


def _two_step_run(queue):
    """A run of two independent steps "a" and "b"; its id and the job id of each node."""
    builder = _korvel.PyWorkflowBuilder()
    builder.add_step("a", "task_a")
    builder.add_step("b", "task_b")
    dag, meta = builder.serialize()
    run_id = queue.submit_workflow("wf", 1, dag, meta, {"a": b"a", "b": b"b"}).run_id
    return run_id, {n.node_name: n.job_id for n in queue.get_workflow_run_detail(run_id)[1]}


@needs_redis
@pytest.mark.parametrize("decision,take", WORKFLOW_NODE_DECISIONS, ids=[d[0] for d in WORKFLOW_NODE_DECISIONS])
@pytest.mark.parametrize("case,plant", WORKFLOW_NODE_CASES, ids=[c[0] for c in WORKFLOW_NODE_CASES])
def test_a_bad_redis_workflow_node_stops_every_decision_on_its_run(redis_db, case, plant, decision, take):
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    run_id, jobs = _two_step_run(queue)
    key = f"korvel:wf:node:{run_id}:b"
    plant(redis_db, key)
    planted = redis_db.dump(key)

    with pytest.raises(RuntimeError, match=re.escape(f"stored workflow node {run_id}/b cannot be read: ")):
        take(queue, run_id, jobs["a"])
    assert {r.id: r.state for r in queue.list_workflow_runs()} == {run_id: "running"}, (case, decision)
    assert redis_db.hget(f"korvel:wf:run:{run_id}", "completed_at") is None
    assert queue.get_job(jobs["b"]).status == "pending", "the bad node's job is neither cancelled nor lost"
    assert redis_db.dump(key) == planted, "the bad node is left as stored"


def _sql(backend, where, statement):
    """Runs `statement` ("{}" before each table name stands for the schema) on the SQL store; the
    rows it answers."""
    if backend == "sqlite":
        with sqlite3.connect(where) as conn:
            return conn.execute(statement.format("")).fetchall()

    out = subprocess.run(["psql", os.environ["KORVEL_TEST_PG_URL"], "-X", "-qAtc", statement.format(f'"{where}".')],
                         check=True, capture_output=True, text=True).stdout
    return [tuple(line.split("|")) for line in out.splitlines()]


def _workflow_stores(tmp_path):
    """(backend, queue, store) for SQLite, and PostgreSQL and Redis when their servers are given;
    `store(run_id, field, value=None)` writes the run's stored `field` ("state", or "b" for the
    status of its node b) straight into the store when a value is given, and answers it."""
    for backend, queue, where in _sql_queues(tmp_path):
        def store(run_id, field, value=None, backend=backend, where=where):
            table, column, row = (("workflow_nodes", "status", f"run_id = '{run_id}' AND node_name = '{field}'")
                                  if field != "state" else ("workflow_runs", "state", f"id = '{run_id}'"))
            if value is not None:
                _sql(backend, where, f"UPDATE {{}}{table} SET {column} = '{value}' WHERE {row}")
            return _sql(backend, where, f"SELECT {column} FROM {{}}{table} WHERE {row}")[0][0]
        yield backend, queue, store
    if REDIS_URL:
        import redis

        client = redis.Redis.from_url(REDIS_URL, decode_responses=True)
        client.flushdb()

        def store(run_id, field, value=None):
            key, name = (f"korvel:wf:run:{run_id}", "state") if field == "state" else (f"korvel:wf:node:{run_id}:{field}", "status")
            if value is not None:
                client.hset(key, name, value)
            return client.hget(key, name)
        yield "redis", _korvel.RiDevuz(backend="redis", db_url=REDIS_URL), store


@pytest.mark.parametrize("decision,take", WORKFLOW_NODE_DECISIONS, ids=[d[0] for d in WORKFLOW_NODE_DECISIONS])
def test_a_workflow_node_of_unknown_status_stops_every_decision_on_its_run(tmp_path, decision, take):
    """A node status none the engine knows is never taken for pending: the decision that would
    finish, cascade over or cancel the run fails naming the node, and the run and b's job stay."""
    for backend, queue, store in _workflow_stores(tmp_path):
        run_id, jobs = _two_step_run(queue)
        store(run_id, "b", "Skipped")

        with pytest.raises(RuntimeError, match=re.escape(f"stored workflow node {run_id}/b cannot be read: ")):
            take(queue, run_id, jobs["a"])
        assert queue.get_job(jobs["b"]).status == "pending", (backend, "the bad node's job is neither cancelled nor lost")
        assert {r.id: (r.state, r.completed_at) for r in queue.list_workflow_runs()} == {run_id: ("running", None)}, backend
        store(run_id, "b", "pending")  # repaired: the node reads again
        assert {n.node_name: n.status for n in queue.get_workflow_run_detail(run_id)[1]}["b"] == "pending", backend


# (decision, the call that would write the run's state): each leaves a run it cannot read as stored
WORKFLOW_RUN_DECISIONS = [
    ("finalization", lambda q, run_id, jobs: [q.mark_workflow_node_result(jobs[n], True) for n in "ab"]),
    ("failure", lambda q, run_id, jobs: q.mark_workflow_node_result(jobs["a"], False)),
    ("finalization asked for", lambda q, run_id, jobs: [q.skip_workflow_node(run_id, n) for n in "ab"] and
     q.finalize_run_if_terminal(run_id)),
    ("cancel", lambda q, run_id, jobs: q.cancel_workflow_run(run_id)),
    ("completed with failures", lambda q, run_id, jobs: q.set_workflow_run_completed_with_failures(run_id)),
    ("compensated", lambda q, run_id, jobs: q.set_workflow_run_compensated(run_id, 5)),
]


@pytest.mark.parametrize("decision,take", WORKFLOW_RUN_DECISIONS, ids=[d[0] for d in WORKFLOW_RUN_DECISIONS])
def test_a_workflow_run_of_unknown_state_is_named_passed_over_and_never_finalized(tmp_path, caplog, decision, take):
    """A run state none the engine knows is never read as pending: a read of the run names it,
    listings pass it over (and log it), and no decision writes over it; repaired, it reads again."""
    _capture_warnings(caplog)
    for backend, queue, store in _workflow_stores(tmp_path):
        kept = _two_step_run(queue)[0]
        run_id, jobs = _two_step_run(queue)
        store(run_id, "state", "Running")
        unreadable = re.escape(f"stored workflow run {run_id} cannot be read: ")

        with pytest.raises(RuntimeError, match=unreadable):
            take(queue, run_id, jobs)
        assert store(run_id, "state") == "Running", (backend, "the run is left as stored")
        for read in (queue.get_workflow_run_status, queue.get_workflow_run_detail):
            with pytest.raises(RuntimeError, match=unreadable):
                read(run_id)
        assert [r.id for r in queue.list_workflow_runs()] == [kept], backend
        assert [r.id for r in queue.list_workflow_runs(state="running")] == [kept], backend
        assert [r.id for r in queue.list_workflow_runs_after(limit=10)[0]] == [kept], backend
        assert len(_passed_over(caplog, "workflow run", run_id)) == 1, backend
        store(run_id, "state", "running")  # repaired: the run reads again
        assert queue.get_workflow_run_status(run_id).state == "running", backend


def _raw_text(raw):
    def plant(r, key):
        import redis

        with redis.Redis.from_url(REDIS_URL) as raw_client:
            raw_client.set(key, raw)
    return plant


# (case, planter of the bad subscription's stored value)
SUBSCRIPTION_CASES = [
    ("not JSON", _text('{"topic":"events"')),
    ("fields missing", _text('{"topic":"events","subscription_name":"bad"}')),
    ("not UTF-8", _raw_text(b'{"topic":"ev\xffents"}')),
    ("a hash", _hash),
]


@needs_redis
@pytest.mark.parametrize("case,plant", SUBSCRIPTION_CASES, ids=[c[0] for c in SUBSCRIPTION_CASES])
def test_a_bad_redis_subscription_never_stops_its_topic(redis_db, caplog, case, plant):
    _capture_warnings(caplog)
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    queue.register_subscription("events", "reader", "t", mode="log")
    queue.register_subscription("events", "fan", "t")
    bad = "bad" + os.urandom(4).hex()  # its own name per case: the log names a record once
    queue.register_subscription("events", bad, "t", mode="log")
    key = f"korvel:sub:events:{bad}"
    plant(redis_db, key)
    planted = redis_db.dump(key)

    queue.publish("events", b"m")
    assert [m[1] for m in queue.read_topic_messages("events", "reader", 10)] == [b"m"], case
    for topic in (None, "events"):
        assert sorted(s[1] for s in queue.list_subscriptions(topic)) == ["fan", "reader"], topic
    assert [row[:4] for row in queue.topic_log_stats()] == [("events", "reader", None, 1)]
    assert sorted(row[1] for row in queue.topic_backlog_stats()) == ["fan", "reader"]
    assert len(queue.list_jobs()) == 1, "the fan-out subscription got its job"
    for by_name in (lambda: queue.read_topic_messages("events", bad, 10),
                    lambda: queue.lease_topic_messages("events", bad, 10, 1000),
                    lambda: queue.set_subscription_active("events", bad, False)):
        with pytest.raises(RuntimeError, match=re.escape(f"stored topic subscription events/{bad} cannot be read: ")):
            by_name()
    assert redis_db.dump(key) == planted, "the bad subscription is left as stored"
    assert len(_passed_over(caplog, "topic subscription", f"events/{bad}")) == 1


# (what meets a key of another type, planter, the call, the key, what the error says of it)
WRONG_TYPE_CASES = [
    ("a topic stream", lambda r, ids: r.set("korvel:topic:events", "x"),
     lambda q, ids: q.publish("events", b"m"), "korvel:topic:events", "expected a stream"),
    ("a job's error list", lambda r, ids: r.set(f"korvel:job_errors:{ids['job']}", "x"),
     lambda q, ids: q.get_job_errors(ids["job"]), "korvel:job_errors:{job}", "expected a list"),
    ("a workflow run", lambda r, ids: (r.delete(f"korvel:wf:run:{ids['run']}"), r.rpush(f"korvel:wf:run:{ids['run']}", "x")),
     lambda q, ids: q.set_workflow_run_completed_with_failures(ids["run"]), "korvel:wf:run:{run}", "holds a list"),
    ("a pending index", lambda r, ids: (r.delete("korvel:queue:default:pending"), r.set("korvel:queue:default:pending", "x")),
     lambda q, ids: q.enqueue("t", b"p"), "korvel:queue:default:pending", "expected a sorted set"),
]


@needs_redis
@pytest.mark.parametrize("case,plant,call,key,said", WRONG_TYPE_CASES, ids=[c[0] for c in WRONG_TYPE_CASES])
def test_a_redis_key_of_another_type_is_named_in_the_error(redis_db, case, plant, call, key, said):
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL)
    queue.register_subscription("events", "reader", "t", mode="log")
    ids = {"job": queue.enqueue("t", b"p").id, "run": _workflow_run(queue)}
    plant(redis_db, ids)

    with pytest.raises(RuntimeError, match="WRONGTYPE") as refused:
        call(queue, ids)
    assert f'"{key.format(**ids)}"' in str(refused.value) and said in str(refused.value), (case, str(refused.value))


@needs_redis
def test_a_bad_redis_archived_job_never_stops_a_purge(redis_db, caplog):
    _capture_warnings(caplog)
    queue = _korvel.RiDevuz(backend="redis", db_url=REDIS_URL, workers=2)
    ids = [queue.enqueue("good", payload(n)).id for n in range(GOOD)]
    run_until(queue, {"good": lambda n: None}, [],
              lambda: redis_db.scard("korvel:archived:status:2") == GOOD, deadline=60.0)
    bad_id = sorted(ids)[GOOD // 2]
    key = f"korvel:archived:{bad_id}"
    redis_db.set(key, '{"id":"x","status":')

    assert queue.purge_completed(0) == GOOD - 1
    assert queue.purge_completed(0) == 0
    assert redis_db.get(key) == '{"id":"x","status":', "the bad job is left as stored"
    assert redis_db.sismember("korvel:archived:status:2", bad_id)
    assert _logged(caplog, bad_id), "the bad job is logged with its id"


# (case, the statement that writes the bytes 'ok' FF FE as text into one row of id 'd1', the call that
# shows the rows, the field shown)
SQLITE_TEXT_CASES = [
    ("dead letter task name", "UPDATE dead_letter SET task_name = CAST(X'6f6bfffe' AS TEXT) WHERE id = 'd1'",
     lambda q: {e["id"]: e["task_name"] for e in q.dead_letters()}),
    ("dead letter error", "UPDATE dead_letter SET error = CAST(X'6f6bfffe' AS TEXT) WHERE id = 'd1'",
     lambda q: {e["id"]: e["error"] for e in q.dead_letters_by_task("t")}),
    ("job task name", "UPDATE jobs SET task_name = CAST(X'6f6bfffe' AS TEXT) WHERE id = 'd1'",
     lambda q: {j.id: j.task_name for j in q.list_jobs()}),
    ("job error", "UPDATE jobs SET error = CAST(X'6f6bfffe' AS TEXT) WHERE id = 'd1'",
     lambda q: {i: q.get_job(i).error for i in ("d0", "d1")}),
]


@pytest.mark.parametrize("case,plant,shown", SQLITE_TEXT_CASES, ids=[c[0] for c in SQLITE_TEXT_CASES])
def test_sqlite_text_that_is_not_utf8_is_shown_replaced(tmp_path, case, plant, shown):
    """Another tool may write bytes that are not UTF-8 into a text column: a listing or read shows
    each such byte as U+FFFD, and the rows around it as stored."""
    db = str(tmp_path / "q.db")
    queue = _korvel.RiDevuz(db)
    with sqlite3.connect(db) as conn:
        for n, row_id in enumerate(("d0", "d1")):
            conn.execute("INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count,"
                         " failed_at) VALUES (?, 'j', 'default', 't', x'8004', 'boom', 3, ?)", (row_id, 10 + n))
    for row_id in ("d0", "d1"):
        queue.enqueue("t", b"p", unique_key=row_id)
    with sqlite3.connect(db) as conn:
        for row_id in ("d0", "d1"):
            conn.execute("UPDATE jobs SET id = ?, error = 'boom' WHERE unique_key = ?", (row_id, row_id))
        conn.execute(plant)
    values = shown(queue)
    assert values["d1"] in ("ok\ufffd\ufffd",), case
    assert values["d0"] in ("t", "boom")


def _sql_queues(tmp_path):
    yield "sqlite", _korvel.RiDevuz(str(tmp_path / "q.db"), workers=2), str(tmp_path / "q.db")
    pg_url = os.environ.get("KORVEL_TEST_PG_URL")
    if pg_url:
        schema = "bad_" + os.urandom(6).hex()
        yield "postgres", _korvel.RiDevuz(backend="postgres", db_url=pg_url, schema=schema, workers=2), schema


def _set_status(backend, where, job_id, value):
    _sql(backend, where, f"UPDATE {{}}jobs SET status = {value if backend == 'sqlite' else int(value)} WHERE id = '{job_id}'")


# The status numbers no job has: SQLite keeps a real as written; PostgreSQL's column holds integers.
UNKNOWN_STATUSES = [99, -1, 0.5]


@pytest.mark.parametrize("status", UNKNOWN_STATUSES, ids=[str(s) for s in UNKNOWN_STATUSES])
def test_a_sql_job_of_unknown_status_is_named_and_passed_over(tmp_path, caplog, status):
    _capture_warnings(caplog)
    for backend, queue, where in _sql_queues(tmp_path):
        if backend == "postgres" and status != int(status):
            continue
        bad_id = queue.enqueue("good", payload(-1), priority=900).id
        good_ids = [queue.enqueue("good", payload(n)).id for n in range(GOOD)]
        _set_status(backend, where, bad_id, status)

        with pytest.raises(RuntimeError, match=re.escape(f"stored job {bad_id} cannot be read")):
            queue.get_job(bad_id)
        listed = {j.id for j in queue.list_jobs()}
        assert bad_id not in listed and set(good_ids) <= listed, backend
        assert _logged(caplog, bad_id), f"{backend}: the bad job is logged with its id"
        ran = _run_good_jobs(queue, good_ids, lambda ids: all(queue.get_job(i).status == "complete" for i in ids))
        assert sorted(ran) == list(range(GOOD)), backend
