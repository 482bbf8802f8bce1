"""RiDevuz distributed locks on SQLite: take, extend, release and inspect named, time-limited locks."""

import time

import pytest

from korvel import _korvel

import queue_db

HOUR_MS = 3_600_000


def store_lock(db, name, owner, expires_at):
    queue_db.insert_row(db, "distributed_locks", lock_name=name, owner_id=owner, acquired_at=expires_at - HOUR_MS,
                        expires_at=expires_at)


@pytest.mark.parametrize("method, signature, doc", [
    ("acquire_lock", "($self, lock_name, owner_id, ttl_ms=30000)", "Acquire a distributed lock. Returns True if acquired."),
    ("release_lock", "($self, lock_name, owner_id)", "Release a distributed lock. Returns True if released."),
    ("extend_lock", "($self, lock_name, owner_id, ttl_ms=30000)", "Extend a lock's TTL. Returns True if extended."),
    ("get_lock_info", "($self, lock_name)", "Get info about a lock. Returns dict or None."),
])
def test_signatures_and_docs(method, signature, doc):
    member = getattr(_korvel.RiDevuz, method)
    assert member.__text_signature__ == signature
    assert member.__doc__ == doc


def test_acquire_free_lock_records_holder_and_default_ttl(queue):
    before = queue_db.now_ms()
    assert queue.acquire_lock("reports", "worker-a") is True
    info = queue.get_lock_info("reports")
    assert list(info) == ["lock_name", "owner_id", "acquired_at", "expires_at"]
    assert (info["lock_name"], info["owner_id"]) == ("reports", "worker-a")
    assert before <= info["acquired_at"] <= queue_db.now_ms()
    assert info["expires_at"] - info["acquired_at"] == 30000


def test_acquire_is_exclusive_and_not_reentrant(queue):
    assert queue.acquire_lock("reports", "worker-a", ttl_ms=60000) is True
    held = queue.get_lock_info("reports")
    assert queue.acquire_lock("reports", "worker-b") is False
    assert queue.acquire_lock(lock_name="reports", owner_id="worker-a", ttl_ms=90000) is False
    assert queue.get_lock_info("reports") == held


def test_expired_lock_is_taken_over(db, queue):
    store_lock(db, "reports", "worker-a", queue_db.now_ms() - 1000)
    before = queue_db.now_ms()
    assert queue.acquire_lock("reports", "worker-b", 5000) is True
    info = queue.get_lock_info("reports")
    assert info["owner_id"] == "worker-b"
    assert info["acquired_at"] >= before
    assert info["expires_at"] - info["acquired_at"] == 5000


def test_expired_lock_stays_visible_until_replaced(db, queue):
    store_lock(db, "reports", "worker-a", 1000)
    assert queue.get_lock_info("reports") == {"lock_name": "reports", "owner_id": "worker-a",
                                              "acquired_at": 1000 - HOUR_MS, "expires_at": 1000}


def test_extend_by_holder_moves_expiry_and_by_others_changes_nothing(queue):
    assert queue.acquire_lock("reports", "worker-a", ttl_ms=1000) is True
    held = queue.get_lock_info("reports")
    assert queue.extend_lock("reports", "worker-b", ttl_ms=HOUR_MS) is False
    assert queue.get_lock_info("reports") == held
    assert queue.extend_lock("reports", "worker-a", ttl_ms=HOUR_MS) is True
    extended = queue.get_lock_info("reports")
    assert extended["acquired_at"] == held["acquired_at"]
    assert extended["expires_at"] >= held["acquired_at"] + HOUR_MS


def test_extend_revives_an_expired_lock_of_its_owner(db, queue):
    store_lock(db, "reports", "worker-a", queue_db.now_ms() - 1000)
    assert queue.extend_lock("reports", "worker-a") is True
    assert queue.get_lock_info("reports")["expires_at"] > queue_db.now_ms()
    assert queue.acquire_lock("reports", "worker-b") is False


def test_extend_of_a_missing_lock_is_false(queue):
    assert queue.extend_lock("nothing", "worker-a") is False
    assert queue.get_lock_info("nothing") is None


def test_release_only_by_holder(queue):
    assert queue.acquire_lock("reports", "worker-a") is True
    assert queue.release_lock("reports", "worker-b") is False
    assert queue.get_lock_info("reports")["owner_id"] == "worker-a"
    assert queue.release_lock("reports", owner_id="worker-a") is True
    assert queue.get_lock_info("reports") is None
    assert queue.release_lock("reports", "worker-a") is False
    assert queue.acquire_lock("reports", "worker-b") is True


def test_locks_are_shared_across_namespaces_and_queue_objects(db):
    first = _korvel.RiDevuz(db, namespace="a")
    second = _korvel.RiDevuz(db, namespace="b")
    assert first.acquire_lock("korvel:retention", "p1") is True
    assert second.acquire_lock("korvel:retention", "p2") is False
    assert second.get_lock_info("korvel:retention")["owner_id"] == "p1"


def test_huge_ttl_saturates_the_expiry(queue):
    assert queue.acquire_lock("forever", "worker-a", ttl_ms=2**63 - 1) is True
    assert queue.get_lock_info("forever")["expires_at"] == 2**63 - 1
    assert queue.extend_lock("forever", "worker-a", ttl_ms=2**63 - 1) is True


@pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
@pytest.mark.parametrize("ttl_ms", [0, -5])
def test_ttl_must_be_positive(queue, method, ttl_ms):
    with pytest.raises(ValueError, match="^ttl_ms must be positive$"):
        getattr(queue, method)("reports", "worker-a", ttl_ms)
    assert queue.get_lock_info("reports") is None


@pytest.mark.parametrize("args, exc, param", [
    (dict(lock_name="reports", owner_id="worker-a", ttl_ms=None), TypeError, "ttl_ms"),
    (dict(lock_name="reports", owner_id="worker-a", ttl_ms=2**63), OverflowError, "ttl_ms"),
    (dict(lock_name="reports", owner_id="worker-a", ttl_ms="10"), TypeError, "ttl_ms"),
    (dict(lock_name="reports", owner_id=7, ttl_ms=0), TypeError, "owner_id"),
    (dict(lock_name=None, owner_id=7, ttl_ms=None), TypeError, "lock_name"),
])
@pytest.mark.parametrize("method", ["acquire_lock", "extend_lock"])
def test_argument_conversion_errors_name_the_first_bad_parameter(queue, method, args, exc, param):
    with pytest.raises(exc) as raised:
        getattr(queue, method)(**args)
    assert raised.value.__notes__ == [f"while processing '{param}'"]


@pytest.mark.parametrize("call, message", [
    (lambda q: q.acquire_lock("reports"), "RiDevuz.acquire_lock() missing 1 required positional argument: "
                                          "'owner_id'"),
    (lambda q: q.release_lock("reports", "a", 1), "RiDevuz.release_lock() takes 2 positional arguments but 3 were "
                                                  "given"),
    (lambda q: q.get_lock_info(name="reports"), "RiDevuz.get_lock_info() got an unexpected keyword argument 'name'"),
])
def test_binding_errors(queue, call, message):
    with pytest.raises(TypeError) as raised:
        call(queue)
    assert str(raised.value) == message
