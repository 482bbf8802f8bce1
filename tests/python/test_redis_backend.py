"""The Redis backend seen from Python: opening, settings, locks, paused queues, breakers and the
worker registry, checked against the keys on the server (redis-py). Runs when
KORVEL_TEST_REDIS_URL is set (scripts/redis_server.sh)."""

import json
import os
import random
import time
from urllib.parse import urlparse

import pytest

import korvel.log_config
from korvel import _korvel
from worker_support import run_until, wait_for

redis = pytest.importorskip("redis")
URL = os.environ.get("KORVEL_TEST_REDIS_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")


@pytest.fixture
def server(redis_server):
    return redis_server


@pytest.fixture
def rq(redis_queue):
    return redis_queue


def test_opening_marks_the_backfill_and_refuses_tls_without_showing_the_password(server, rq):
    assert server.get("korvel:jobs:by_ns:backfilled") == "1"
    with pytest.raises(Exception) as raised:
        _korvel.RiDevuz(backend="redis", db_url="rediss://user:hunter2@127.0.0.1:6379/0")
    text = str(raised.value)
    assert "can't connect with TLS, the feature is not enabled" in text
    assert "hunter2" not in text
    with pytest.raises(Exception) as unreachable:
        _korvel.RiDevuz(backend="redis", db_url="redis://:hunter2@127.0.0.1:1/0")
    assert "hunter2" not in str(unreachable.value)


def test_workflow_calls_reach_the_redis_store(server, rq):
    with pytest.raises(ValueError, match="^workflow run 'no-such-run' not found$"):
        rq.get_workflow_run_detail("no-such-run")
    assert rq.migrate()["workflow_applied"] == []
    assert server.keys("korvel:wf:*") == []


def test_settings_compare_and_set_on_the_settings_hash(server, rq):
    assert rq.set_setting_if("cfg", "x", "v0") is False
    assert rq.set_setting_if("cfg", None, "v1") is True
    assert rq.set_setting_if("cfg", None, "v1") is False
    assert rq.set_setting_if("cfg", "v1", "v2") is True
    assert server.hget("korvel:dashboard:settings", "cfg") == "v2"
    assert rq.get_setting("cfg") == "v2"


def test_a_short_lock_is_gone_when_its_lease_ends(server, rq):
    assert rq.acquire_lock("report", "w1", ttl_ms=300) is True
    info = rq.get_lock_info("report")
    assert server.pexpiretime("korvel:lock:report") == info["expires_at"]
    wait_for(lambda: rq.get_lock_info("report") is None)
    assert rq.extend_lock("report", "w1", ttl_ms=1000) is False


def test_paused_queues_live_in_the_namespace_set(server):
    plain = _korvel.RiDevuz(backend="redis", db_url=URL)
    tenant = _korvel.RiDevuz(backend="redis", db_url=URL, namespace="tenant")
    tenant.pause_queue("emails")
    assert server.smembers("korvel:queues:paused:6:tenant") == {"emails"}
    assert plain.list_paused_queues() == []
    assert tenant.list_paused_queues() == ["emails"]


def test_workers_list_without_optional_fields_and_drain_by_namespace(server, rq):
    server.hset("korvel:worker:w1", mapping={"last_heartbeat": "1", "queues": "default", "status": "active",
                                             "hostname": "", "pid": "0", "namespace": "-"})
    server.sadd("korvel:workers:all", "w1")
    [worker] = rq.list_workers()
    assert (worker["worker_id"], worker["hostname"], worker["pid"]) == ("w1", None, None)
    assert _korvel.RiDevuz(backend="redis", db_url=URL, namespace="tenant").request_worker_drain("w1") is False
    assert rq.request_worker_drain("w1") is True
    assert server.hget("korvel:worker:w1", "status") == "draining"


def test_a_running_worker_whose_hash_was_reaped_registers_again(server, rq):
    seen = []

    def back_again():
        if not seen:
            if not server.sismember("korvel:workers:all", "w1"):
                return False
            server.delete("korvel:worker:w1")
            server.srem("korvel:workers:all", "w1")
            rq.worker_heartbeat("w1")
            seen.append((server.sismember("korvel:workers:all", "w1"), server.hget("korvel:worker:w1", "sdk")))
        return True

    run_until(rq, {}, [], back_again, worker_id="w1")
    assert seen == [(True, "python")]


def test_dashboard_actions_reach_the_audit_documents_and_their_indexes(server, rq):
    rq.start_dashboard_audit(30)
    rq.record_dashboard_action("delete", "/api/topics/t1/subscriptions/s1", 204, "alice")
    rq.record_dashboard_action("GET", "/api/topics/t1", 200, "alice")
    rq.close_dashboard_audit()
    ids = server.zrange("korvel:audit:all:default", 0, -1)
    docs = sorted((json.loads(server.get(f"korvel:audit:rec:{i}")) for i in ids), key=lambda d: d["target_kind"])
    assert [(d["target_kind"], d["target"], d["principal"], d["outcome"]) for d in docs] == [
        ("subscription", "s1", "alice", "OK"), ("topic", "t1", "alice", "OK")]
    assert server.zrange("korvel:audit:target:default:topic:t1", 0, -1) == [docs[1]["id"]]
    assert sorted(server.zrange("korvel:audit:token:default:alice", 0, -1)) == sorted(ids)


def test_a_subscribe_refused_by_the_acl_logs_one_error_then_debug_lines(server, caplog):
    user = f"korvel-test-nochannels-{os.getpid()}"
    server.execute_command("ACL", "SETUSER", user, "reset", "on", ">pw", "~*", "resetchannels", "+@all")
    at = urlparse(URL)
    queue = _korvel.RiDevuz(backend="redis", db_url=f"redis://{user}:pw@{at.hostname}:{at.port}{at.path}")
    korvel.log_config.configure()
    caplog.set_level("DEBUG", logger="korvel_core.storage.redis_backend.listener")

    def refusals():
        return [r for r in caplog.records if r.name == "korvel_core.storage.redis_backend.listener"]

    try:
        run_until(queue, {}, [], lambda: len(refusals()) >= 3)
    finally:
        server.execute_command("ACL", "DELUSER", user)
    first, *again = refusals()
    assert first.levelname == "ERROR"
    assert first.getMessage().startswith("push-dispatch: redis listener SUBSCRIBE failed: ")
    assert "NOPERM" in first.getMessage() and "dispatch falls back to polling" in first.getMessage()
    assert [r.levelname for r in again] == ["DEBUG"] * len(again)
    assert all("SUBSCRIBE failed again" in r.getMessage() for r in again)
    assert "pw@" not in "".join(r.getMessage() for r in refusals())


STATUS_NAMES = {0: "Pending", 1: "Running", 2: "Complete", 3: "Failed", 4: "Dead", 5: "Cancelled"}


def job_document(job_id, *, created_at, status=0, queue="a", namespace=None, metadata=None, error=None,
                 completed_at=None, payload=b"\x01"):
    return json.dumps({
        "id": job_id, "queue": queue, "task_name": "t", "payload": list(payload), "status": STATUS_NAMES[status],
        "priority": 0, "created_at": created_at, "scheduled_at": created_at, "started_at": None,
        "completed_at": completed_at, "retry_count": 0, "max_retries": 3, "result": None, "error": error,
        "timeout_ms": 300000, "unique_key": None, "progress": None, "metadata": metadata, "notes": None,
        "cancel_requested": False, "expires_at": None, "result_ttl_ms": None, "namespace": namespace,
        "has_deps": False, "debounce_key": None, "enqueued_by": None}, separators=(",", ":"))


def store_jobs(server, jobs):
    """Writes job documents with the index entries the listings read."""
    pipe = server.pipeline(transaction=False)
    for j in jobs:
        doc = job_document(j["id"], **{k: v for k, v in j.items() if k not in ("id", "archived")})
        if j.get("archived"):
            pipe.set(f"korvel:archived:{j['id']}", doc)
            pipe.zadd("korvel:archived:all", {j["id"]: j["completed_at"]})
            pipe.sadd(f"korvel:archived:status:{j['status']}", j["id"])
        else:
            pipe.set(f"korvel:job:{j['id']}", doc)
            pipe.zadd("korvel:jobs:all", {j["id"]: -j["created_at"]})
            pipe.sadd(f"korvel:jobs:status:{j.get('status', 0)}", j["id"])
    pipe.execute()


@pytest.fixture
def listed_store(server):
    """About 1,300 live and 700 archived jobs over a few hundred distinct times (so many ties, live
    with archived too), with index members whose documents are gone: several pages of every read."""
    rng = random.Random(7)
    jobs = []
    for i in range(2000):
        archived = i >= 1300
        status = rng.choice([2, 3, 4, 5]) if archived else rng.choice([0, 0, 0, 1])
        created = 1_000_000 + rng.randrange(300)
        jobs.append(dict(
            id=f"{rng.getrandbits(40):010x}", created_at=created, status=status, archived=archived,
            queue=rng.choice(["a", "b"]), namespace=rng.choice([None, "n1"]),
            metadata=rng.choice([None, '{"k":"50%"}', '{"k":"v"}']), error=rng.choice([None, "boom"]),
            completed_at=created + rng.randrange(50) if archived else None))
    store_jobs(server, jobs)
    for i in range(12):
        server.zadd("korvel:jobs:all", {f"gone-{i}": -(1_000_000 + 25 * i)})
        server.zadd("korvel:archived:all", {f"gone-a-{i}": 1_000_000 + 25 * i})
        server.sadd("korvel:jobs:status:0", f"gone-{i}")
    return jobs


def expected_listing(jobs, kwargs, keyset):
    """The page worked out from the stored jobs, as (created_at, id) pairs: newest first; among
    equal times live before archived, live ids ascending, archived in settle order; a keyset page
    breaks ties by id descending."""
    status = {"pending": 0, "running": 1, "complete": 2, "failed": 3, "dead": 4, "cancelled": 5}.get(kwargs.get("status"))
    live = sorted((j for j in jobs if not j["archived"]), key=lambda j: (-j["created_at"], j["id"]))
    gone = sorted((j for j in jobs if j["archived"]), key=lambda j: (j["completed_at"], j["id"]))

    def passes(j):
        return ((status is None or j["status"] == status)
                and all(j[f] == kwargs[f] for f in ("queue", "namespace") if f in kwargs)
                and all(j[f] is not None and kwargs[f + "_like"] in j[f] for f in ("metadata", "error")
                        if f + "_like" in kwargs)
                and j["created_at"] >= kwargs.get("created_after", -1)
                and j["created_at"] <= kwargs.get("created_before", 1 << 62))

    chosen = [j for j in live + gone if passes(j)]
    limit = kwargs.get("limit", 50)
    if keyset:
        chosen.sort(key=lambda j: j["id"], reverse=True)
        chosen.sort(key=lambda j: -j["created_at"])
        if "after" in kwargs:
            ts, cid = kwargs["after"].split(":", 1)
            chosen = [j for j in chosen if j["created_at"] < int(ts) or (j["created_at"] == int(ts) and j["id"] < cid)]
        page = chosen[:limit]
    else:
        chosen.sort(key=lambda j: -j["created_at"])
        offset = kwargs.get("offset", 0)
        page = chosen[offset:offset + limit]
    return [(j["created_at"], j["id"]) for j in page]


def ids_by_time(page, times):
    return {t: {i for c, i in page if c == t} for t in times}


@pytest.mark.parametrize("method, kwargs", [
    ("list_jobs", dict(limit=10)),
    ("list_jobs", dict(limit=700, offset=450)),
    ("list_jobs", dict(limit=30, offset=1280)),  # across the last live jobs into the archive
    ("list_jobs", dict(limit=10**7)),
    ("list_jobs", dict(limit=10, offset=1995)),
    ("list_jobs", dict(limit=10, offset=5000)),
    ("list_jobs", dict(limit=25, offset=10, status="pending")),
    ("list_jobs", dict(limit=10**7, status="complete")),
    ("list_jobs", dict(limit=40, offset=600, queue="b")),
    ("list_jobs", dict(limit=40, offset=300, namespace="n1")),
    ("list_jobs_filtered", dict(limit=50, offset=20, metadata_like="%")),
    ("list_jobs_filtered", dict(limit=50, offset=120, error_like="boo", queue="a")),
    ("list_jobs_filtered", dict(limit=100, offset=15, created_after=1_000_100, created_before=1_000_140)),
    ("list_jobs_filtered", dict(limit=60, created_after=1_000_290, status="failed")),
    ("list_jobs_after", dict(limit=10)),
    ("list_jobs_after", dict(limit=10**7)),
    ("list_jobs_after", dict(limit=600, after="1000150:8")),
    ("list_jobs_after", dict(limit=30, after="1000150:8", status="running")),
    ("list_jobs_after", dict(limit=40, after="1000200:4", status="complete")),
    ("list_jobs_after", dict(limit=10**7, status="dead")),
    ("list_jobs_filtered_after", dict(limit=25, created_after=1_000_250, status="cancelled")),
    ("list_jobs_filtered_after", dict(limit=80, after="1000200:4", queue="a", namespace="n1")),
    ("list_jobs_filtered_after", dict(limit=80, after="1000200:4", created_after=1_000_120, created_before=1_000_180)),
    ("list_jobs_filtered_after", dict(limit=5, after="999999:z")),
])
def test_listings_page_the_whole_store_in_the_listing_order(listed_store, method, kwargs):
    queue = _korvel.RiDevuz(backend="redis", db_url=URL)
    listed = getattr(queue, method)(**kwargs)
    got = [(j.created_at, j.id) for j in (listed[0] if method.endswith("_after") else listed)]
    want = expected_listing(listed_store, kwargs, method.endswith("_after"))
    if "status" not in kwargs or method.endswith("_after") or not want:
        assert got == want
        return
    # A status set's members come in the server's own order, which breaks ties in an offset page:
    # the same times, and the same jobs at every time but the page's first and last.
    assert [c for c, _ in got] == [c for c, _ in want] and len(set(got)) == len(got)
    inner = {c for c, _ in want} - {want[0][0], want[-1][0]}
    assert ids_by_time(got, inner) == ids_by_time(want, inner)


@pytest.mark.parametrize("method, kwargs", [
    ("list_jobs", dict(limit=10)),
    ("list_jobs", dict(limit=10, offset=100)),
    ("list_jobs", dict(limit=10, status="pending")),
    ("list_jobs_filtered", dict(limit=10, offset=20, created_after=1_000_600, created_before=1_000_900)),
    ("list_jobs_after", dict(limit=10)),
    ("list_jobs_after", dict(limit=10, after="1000100:z")),
    ("list_jobs_after", dict(limit=10, status="pending")),
    ("list_jobs_after", dict(limit=10, status="complete")),
])
def test_a_listing_in_the_index_order_reads_only_its_page_of_documents(server, method, kwargs):
    big = bytes(4000)
    store_jobs(server, [dict(id=f"j{i:05d}", created_at=1_000_000 + i, payload=big) for i in range(1500)])
    # An archive of older jobs, each settled just after it was created.
    store_jobs(server, [dict(id=f"a{i:05d}", created_at=900_000 + i, completed_at=900_001 + i, status=2,
                             archived=True, payload=big) for i in range(1500)])
    one_document = len(server.get("korvel:job:j00000"))
    queue = _korvel.RiDevuz(backend="redis", db_url=URL)
    server.config_resetstat()
    listed = getattr(queue, method)(**kwargs)
    sent = int(server.info("stats")["total_net_output_bytes"])
    assert len(listed[0] if method.endswith("_after") else listed) == 10
    # The jobs an offset passes over are read too: one whose document does not decode takes no place.
    read = 40 + kwargs.get("offset", 0)
    assert sent < read * one_document, f"{sent} bytes sent for a page of 10 documents of {one_document} bytes"
