"""Storage calls on a PostgreSQL server that answers are waited for however long they wait for a lock
another client holds: silence alone is no outage (tests/python/test_frozen_storage.py shows a server
that answers nothing still ending them)."""

import os
import subprocess
import threading
import time
import uuid

import pytest

from korvel import _korvel

URL = os.environ.get("KORVEL_TEST_PG_URL")
pytestmark = pytest.mark.skipif(not URL, reason="KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")
# Longer than a PostgreSQL call's wait for an answer (10 s).
HELD = 15


def psql(schema, sql):
    return subprocess.run(["psql", URL, "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql], capture_output=True,
                          text=True, timeout=60, env={**os.environ, "PGOPTIONS": f"-c search_path={schema}"})


# Every call waited 10.0 s and failed with "storage error: the PostgreSQL server did not answer
# within 10000 ms" while another client held the jobs table.
def test_calls_waiting_for_a_table_lock_past_the_answer_wait_succeed():
    schema = "py_" + uuid.uuid4().hex[:12]
    queue = _korvel.RiDevuz(backend="postgres", db_url=URL, schema=schema, pool_size=8)
    kept = queue.enqueue("t", b"x")
    cancelled = queue.enqueue("t", b"y")
    holder = subprocess.Popen(["psql", URL, "-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-c",
                               f"BEGIN; LOCK TABLE jobs IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep({HELD}); COMMIT"],
                              env={**os.environ, "PGOPTIONS": f"-c search_path={schema}"},
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        locked = ("SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                  f"JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = '{schema}' "
                  "AND c.relname = 'jobs' AND l.mode = 'AccessExclusiveLock' AND l.granted")
        deadline = time.monotonic() + 30
        while psql(schema, locked).stdout.strip() != "1":
            assert time.monotonic() < deadline and holder.poll() is None, holder.stderr.read()
            time.sleep(0.05)
        calls = {
            "enqueue": lambda: queue.enqueue("t", b"z"),
            "list_jobs": lambda: queue.list_jobs(),
            "stats": lambda: queue.stats(),
            "get_job": lambda: queue.get_job(kept.id),
            "count_pending_by_queue": lambda: queue.count_pending_by_queue("default"),
            "cancel_job": lambda: queue.cancel_job(cancelled.id),
        }
        results = {}

        def run(name, call):
            try:
                results[name] = ("ok", call())
            except Exception as e:  # noqa: BLE001 (reported below)
                results[name] = ("failed", repr(e))

        threads = [threading.Thread(target=run, args=item) for item in calls.items()]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
    finally:
        holder.wait(timeout=60)
    assert {name: outcome for name, (outcome, _) in results.items()} == dict.fromkeys(calls, "ok"), results
    assert results["get_job"][1].id == kept.id
    assert results["cancel_job"][1] is True
    assert queue.get_job(cancelled.id).status == "cancelled"
