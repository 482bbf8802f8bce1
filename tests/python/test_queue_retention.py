"""RiDevuz retention preview (dry_run_retention) and published retention (effective_retention), on SQLite."""

import json
import os
import subprocess
import sys
import textwrap
import time
import uuid

import pytest

from korvel import _korvel

import queue_db

RiDevuz = _korvel.RiDevuz
@pytest.fixture
def db(tmp_path):
    """A path with nothing at it yet: these tests open, migrate or break the file themselves."""
    return str(tmp_path / "q.db")


HERE = os.path.dirname(os.path.abspath(__file__))

WINDOW_KEYS = ["archived_jobs_ttl_ms", "dead_letter_ttl_ms", "task_logs_ttl_ms", "task_metrics_ttl_ms",
               "job_errors_ttl_ms"]
COUNT_KEYS = ["archived_jobs", "dead_letter", "task_logs", "task_metrics", "job_errors"]
DEFAULT_WINDOWS = [604800000, 2592000000, 259200000, 604800000, 604800000]
DAY_MS = 86_400_000


def preview(queue, *args, **kwargs):
    before = queue_db.now_ms()
    text = queue.dry_run_retention(*args, **kwargs)
    after = queue_db.now_ms()
    assert " " not in text and "\n" not in text
    doc = json.loads(text)
    assert list(doc) == ["enabled", "defaulted", "namespace", "reference_time", "windows", "counts", "total"]
    assert list(doc["windows"]) == WINDOW_KEYS
    assert list(doc["counts"]) == COUNT_KEYS
    assert before <= doc["reference_time"] <= after
    return doc


def windows(doc):
    return [doc["windows"][k] for k in WINDOW_KEYS]


# ---- dry_run_retention: which windows

def test_unconfigured_queue_previews_the_recommended_defaults(queue):
    doc = preview(queue)
    assert (doc["enabled"], doc["defaulted"], doc["namespace"]) == (True, True, "default")
    assert windows(doc) == DEFAULT_WINDOWS
    assert doc["counts"] == dict.fromkeys(COUNT_KEYS, 0)
    assert doc["total"] == 0


def test_empty_map_previews_a_disabled_policy(db):
    text = RiDevuz(db, result_ttl=60).dry_run_retention({})
    reference = json.loads(text)["reference_time"]
    assert text == ('{"enabled":false,"defaulted":false,"namespace":"default","reference_time":%d,'
                    '"windows":{"archived_jobs_ttl_ms":null,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,'
                    '"task_metrics_ttl_ms":null,"job_errors_ttl_ms":null},"counts":{"archived_jobs":0,'
                    '"dead_letter":0,"task_logs":0,"task_metrics":0,"job_errors":0},"total":0}' % reference)


@pytest.mark.parametrize("built_with", [{}, dict(result_ttl=5), dict(retention={"job_errors": 1})])
def test_candidate_windows_replace_the_queue_configuration(db, built_with):
    doc = preview(RiDevuz(db, **built_with), retention={"task_logs": 60})
    assert (doc["enabled"], doc["defaulted"]) == (True, False)
    assert windows(doc) == [None, None, 60000, None, None]


@pytest.mark.parametrize("built_with, expected", [
    (dict(result_ttl=3600), [3600000] * 5),
    (dict(result_ttl=0), [0] * 5),
    (dict(retention={"dead_letter": 10, "archived_jobs": 0}), [0, 10000, None, None, None]),
    (dict(retention={"task_metrics": 7}, result_ttl=3600), [None, None, None, 7000, None]),
])
def test_configured_queue_previews_its_own_windows(db, built_with, expected):
    doc = preview(RiDevuz(db, **built_with))
    assert (doc["enabled"], doc["defaulted"]) == (True, False)
    assert windows(doc) == expected


def test_queue_built_with_empty_retention_previews_disabled(db):
    doc = preview(RiDevuz(db, retention={}, result_ttl=3600))
    assert (doc["enabled"], doc["defaulted"]) == (False, False)
    assert windows(doc) == [None] * 5


def test_none_previews_the_queue_configuration(db):
    doc = preview(RiDevuz(db, result_ttl=10), None)
    assert windows(doc) == [10000] * 5


@pytest.mark.parametrize("ns, shown", [(None, "default"), ("tenant", "tenant"), ('a"b', 'a"b')])
def test_namespace_is_reported(db, ns, shown):
    assert preview(RiDevuz(db, namespace=ns))["namespace"] == shown


@pytest.mark.parametrize("retention, error, message", [
    ({"task_logs": -1}, ValueError, "retention windows must be non-negative"),
    ({"jobs": 1}, ValueError, "unknown retention table 'jobs'"),
    ({"task_logs": 2**62}, ValueError, "retention window too large, would overflow"),
])
def test_invalid_candidate_windows(queue, retention, error, message):
    with pytest.raises(error) as raised:
        queue.dry_run_retention(retention)
    assert str(raised.value) == message


@pytest.mark.parametrize("retention, error, message", [
    ([("task_logs", 1)], TypeError, "'list' object is not an instance of 'PyDict'"),
    ({"task_logs": "1"}, TypeError, "'str' object is not an instance of 'int'"),
    ({"task_logs": 1.5}, TypeError, "'float' object is not an instance of 'int'"),
    ({1: 1}, TypeError, "'int' object is not an instance of 'str'"),
    ({"task_logs": 2**64}, OverflowError, None),
])
def test_candidate_conversion_failures_name_the_parameter(queue, retention, error, message):
    with pytest.raises(error) as raised:
        queue.dry_run_retention(retention=retention)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'retention'"]


# ---- dry_run_retention: what it counts

def fill(db, age_ms):
    """One row of each table, `age_ms` old, in several namespaces."""
    at = queue_db.now_ms() - age_ms
    queue_db.insert_job(db, table="archived_jobs", status="complete", completed_at=at, namespace="x")
    queue_db.insert_row(db, "dead_letter", id=str(uuid.uuid4()), original_job_id="j", queue="default",
                        task_name="t", payload=b"", error="boom", retry_count=0, failed_at=at, namespace="y")
    queue_db.insert_row(db, "task_logs", id=str(uuid.uuid4()), job_id="j", task_name="t", level="info",
                        message="m", logged_at=at)
    queue_db.insert_row(db, "task_metrics", id=str(uuid.uuid4()), task_name="t", job_id="j", wall_time_ns=1,
                        recorded_at=at)
    queue_db.insert_row(db, "job_errors", id=str(uuid.uuid4()), job_id="j", attempt=1, error="e", failed_at=at)


def test_counts_rows_older_than_each_window_in_every_namespace_without_deleting(db, queue):
    fill(db, 40 * DAY_MS)   # older than every default window
    fill(db, 5 * DAY_MS)    # older than the task log window only
    fill(db, 0)
    doc = preview(queue)
    assert doc["counts"] == {"archived_jobs": 1, "dead_letter": 1, "task_logs": 2, "task_metrics": 1,
                             "job_errors": 1}
    assert doc["total"] == 6
    assert preview(queue)["counts"] == doc["counts"]
    assert preview(RiDevuz(db, namespace="elsewhere"))["total"] == 6


def test_rows_past_their_own_result_ttl_count_with_the_window_off(db, queue):
    old = queue_db.now_ms() - 10_000
    queue_db.insert_job(db, table="archived_jobs", status="complete", completed_at=old, result_ttl_ms=1)
    queue_db.insert_job(db, table="archived_jobs", status="complete", completed_at=old, result_ttl_ms=DAY_MS)
    queue_db.insert_row(db, "dead_letter", id=str(uuid.uuid4()), original_job_id="j", queue="default",
                        task_name="t", payload=b"", error="e", retry_count=0, failed_at=old, result_ttl_ms=1)
    queue_db.insert_row(db, "task_logs", id=str(uuid.uuid4()), job_id="j", task_name="t", level="info",
                        message="m", logged_at=0)
    doc = preview(queue, {})
    assert doc["counts"] == {"archived_jobs": 1, "dead_letter": 1, "task_logs": 0, "task_metrics": 0,
                             "job_errors": 0}
    assert doc["total"] == 2


def test_a_zero_window_counts_everything_already_written(db, queue):
    fill(db, 1)
    assert preview(queue, {name: 0 for name in COUNT_KEYS})["total"] == 5


def test_preview_storage_failure_raises_runtime_error(db):
    with pytest.raises(RuntimeError, match="no such table"):
        RiDevuz(db, auto_migrate=False).dry_run_retention()


# ---- effective_retention

PUBLISHED = ('{"enabled":true,"defaulted":false,"namespace":"default","reported_at":1700000000000,'
             '"windows":{"archived_jobs_ttl_ms":604800000,"dead_letter_ttl_ms":null,"task_logs_ttl_ms":null,'
             '"task_metrics_ttl_ms":null,"job_errors_ttl_ms":5}}')


def test_nothing_published_reads_none(queue):
    assert queue.effective_retention() is None


def test_published_document_is_returned_compact_without_unknown_keys(queue):
    queue.set_setting("retention:effective:default", """
        {"windows": {"job_errors_ttl_ms": 5, "archived_jobs_ttl_ms": 604800000, "task_logs_ttl_ms": null,
                     "extra": [1, {"deep": true}]},
         "reported_at": 1700000000000, "namespace": "default", "note": "ignored",
         "defaulted": false, "enabled": true}
    """)
    assert queue.effective_retention() == PUBLISHED


def test_each_namespace_reads_its_own_key(db):
    plain, tenant = RiDevuz(db), RiDevuz(db, namespace="tenant")
    plain.set_setting("retention:effective:tenant", PUBLISHED.replace('"default"', '"tenant"'))
    assert plain.effective_retention() is None
    assert json.loads(tenant.effective_retention())["namespace"] == "tenant"
    plain.set_setting("retention:effective:default", PUBLISHED)
    assert plain.effective_retention() == PUBLISHED
    assert RiDevuz(db, namespace="default").effective_retention() == PUBLISHED


@pytest.mark.parametrize("stored", [
    "not json",
    PUBLISHED.replace('"reported_at":1700000000000,', ""),
    PUBLISHED.replace('"enabled":true', '"enabled":true,"enabled":false'),
    PUBLISHED.replace('"dead_letter_ttl_ms":null', '"dead_letter_ttl_ms":null,"dead_letter_ttl_ms":1'),
    PUBLISHED.replace("1700000000000", '"soon"'),
    "",
])
def test_unreadable_documents_read_as_none(queue, stored):
    queue.set_setting("retention:effective:default", stored)
    assert queue.effective_retention() is None


def test_effective_retention_storage_failure_raises_runtime_error(db):
    with pytest.raises(RuntimeError, match="no such table: dashboard_settings"):
        RiDevuz(db, auto_migrate=False).effective_retention()


WARNING_SCRIPT = """
    import json, logging, sys
    from korvel import _korvel
    seen = []

    class Capture(logging.Handler):
        def emit(self, record):
            seen.append([record.name, record.levelno, record.getMessage()])

    logger = logging.getLogger("korvel_core.scheduler.retention")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Capture())
    logger.propagate = False
    _korvel._init_native_logging()
    q = _korvel.RiDevuz(sys.argv[1], namespace="tenant")
    results = []
    for stored in ["not json", '{"enabled":true}']:
        q.set_setting("retention:effective:tenant", stored)
        results.append(q.effective_retention())
    print(json.dumps({"results": results, "seen": seen}))
"""


def test_unreadable_document_logs_one_warning_per_call(db):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(WARNING_SCRIPT), db], capture_output=True, text=True,
                         cwd=HERE, timeout=120)
    assert out.returncode == 0, out.stderr
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["results"] == [None, None]
    assert [(name, level) for name, level, _ in result["seen"]] == [("korvel_core.scheduler.retention", 30)] * 2
    first, second = (message for _, _, message in result["seen"])
    assert first.startswith("published retention document for tenant is unparseable: ")
    assert "line 1 column" in first
    assert second.startswith("published retention document for tenant is unparseable: ")
    assert "defaulted" in second


def test_retention_signatures_and_docs():
    assert RiDevuz.dry_run_retention.__text_signature__ == "($self, retention=None)"
    assert RiDevuz.dry_run_retention.__doc__.splitlines() == [
        "Count what a retention purge would delete right now, without deleting",
        "anything. Returns the preview as a JSON document. See",
        "``BINDING_CONTRACT.md``.",
        "",
        "With no `retention` argument the preview uses this queue's configured (or",
        "default-recommended) windows. Passing candidate windows previews those",
        "instead \u2014 so an operator can size a window before setting it, without",
        "reconfiguring a worker. An explicit empty map previews a disabled policy.",
    ]
    assert RiDevuz.effective_retention.__doc__ == (
        "The retention windows the elected cleaner last published for this\nqueue's namespace, as a JSON "
        "document, or ``None`` if no worker has\nswept yet. See ``BINDING_CONTRACT.md``.")
