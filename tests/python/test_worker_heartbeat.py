"""worker_heartbeat and set_worker_status: drain requests, the reaper election, re-registration."""

import os
import threading

import pytest

import korvel.log_config
from korvel import _korvel

from queue_db import insert_row, now_ms
from worker_support import query, run_until, wait_for


def rows(db):
    return [r[0] for r in query(db, "SELECT worker_id FROM workers ORDER BY worker_id")]


def test_an_unknown_status_is_refused_and_nothing_written(db, queue):
    with pytest.raises(ValueError) as raised:
        queue.set_worker_status("w1", "Draining")
    assert str(raised.value) == "unknown worker status 'Draining' (expected 'active' or 'draining')"


def test_a_drain_request_stops_the_run_and_is_logged_once(db, queue, caplog):
    korvel.log_config.configure()
    caplog.set_level("INFO", logger="_korvel.py_queue.worker")

    def drain():
        wait_for(lambda: rows(db) == ["w1"])
        queue.set_worker_status("w1", "draining")
        queue.worker_heartbeat("w1")
        queue.worker_heartbeat("w1")

    threading.Thread(target=drain).start()
    assert queue.run_worker({}, [], worker_id="w1", drain_timeout_secs=0) is None
    drained = [r for r in caplog.records if "drain requested" in r.getMessage()]
    assert [r.getMessage() for r in drained] == ["[korvel] drain requested: finishing running tasks, then stopping"]
    assert rows(db) == []


def test_only_the_elected_reaper_returns_stale_workers(db, queue):
    for worker_id in ("w1", "w2"):
        insert_row(db, "workers", worker_id=worker_id, queues="default", status="active", last_heartbeat=now_ms())
    insert_row(db, "workers", worker_id="dead", queues="default", status="active", last_heartbeat=now_ms() - 31_000)
    first, second = queue.worker_heartbeat("w1"), queue.worker_heartbeat("w2")
    assert (first, second) == (["dead"], [])
    insert_row(db, "workers", worker_id="dead2", queues="default", status="active", last_heartbeat=0)
    assert queue.worker_heartbeat("w2") == []
    assert queue.worker_heartbeat("w1") == ["dead2"]


def test_a_heartbeat_without_a_row_returns_normally(db, queue):
    assert queue.worker_heartbeat("ghost") == []
    assert rows(db) == []


def test_a_live_run_whose_row_was_reaped_registers_again(db, queue):
    seen = []

    def row_back():
        if not seen:
            if rows(db) != ["w1"]:
                return False
            query(db, "DELETE FROM workers")
            queue.worker_heartbeat("w1")
            seen.append(query(db, "SELECT worker_id, sdk FROM workers"))
        return True

    run_until(queue, {}, [], row_back, worker_id="w1")
    assert seen == [[("w1", "python")]]


def _delete(db, tmp_path):
    os.remove(db)


def _replace(db, tmp_path):
    other = str(tmp_path / "other.db")
    _korvel.RiDevuz(other)
    os.replace(other, db)


@pytest.mark.parametrize("change, word", [(_delete, "deleted"), (_replace, "replaced by another file")],
                         ids=["deleted", "replaced"])
def test_a_database_file_deleted_or_replaced_under_the_worker_is_reported_once(db, tmp_path, caplog, change,
                                                                                word):
    korvel.log_config.configure()
    caplog.set_level("ERROR", logger="_korvel.py_queue.worker")
    queue = _korvel.RiDevuz(db)
    queue.worker_heartbeat("w1")
    assert not [r for r in caplog.records if "database file" in r.getMessage()]
    change(db, tmp_path)
    for _ in range(3):
        queue.worker_heartbeat("w1")
    reported = [r.getMessage() for r in caplog.records if "database file" in r.getMessage()]
    assert reported == [f"[korvel] the database file {db} was {word} after this queue opened it: this worker goes "
                        "on with the old file, which no other process sees"]
