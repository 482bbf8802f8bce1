"""The Redis backend seen from Python: opening, settings, locks, paused queues, breakers and the
worker registry, checked against the keys on the server (redis-py). Runs when
KORVEL_TEST_REDIS_URL is set (scripts/redis_server.sh)."""

import json
import os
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
