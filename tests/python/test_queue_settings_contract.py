"""RiDevuz settings store, schema migration and the storage contract floor, on SQLite."""

import sqlite3
import subprocess
import sys
import textwrap

import pytest

from korvel import _korvel

import queue_db

RiDevuz = _korvel.RiDevuz


@pytest.fixture
def db(tmp_path):
    """A path with nothing at it yet: these tests open, migrate or break the file themselves."""
    return str(tmp_path / "q.db")


CORE_MIGRATIONS = [
    "0001_initial", "0002_scaling_indexes", "0003_retention_indexes", "0004_postgres_tuning",
    "0005_topic_messages", "0006_topics", "0007_topic_deliveries", "0008_observability_namespace",
    "0009_worker_sdk", "0010_debounce", "0011_dlq_shed", "0012_worker_registry_fingerprint", "0013_job_steps",
    "0014_dead_letter_origin", "0015_dead_letter_job_metadata", "0016_claim_epoch", "0017_unique_key_namespace",
    "0018_periodic_task_namespace", "0019_claim_settle_deadline", "0020_queue_state_namespace",
    "0021_worker_namespace", "0022_audit_log", "0023_jobs_namespace_status", "0024_namespace_row_trim",
    "0025_job_enqueued_by", "0026_audit_principal_kind", "0027_audit_access",
    "0028_jobs_task_claim",
    "0029_jobs_ready_claims",
    "0030_jobs_task_index_without_id",
    "0031_topic_heads",
    "0032_jobs_task_index_with_id",
]


def floor_text(level):
    return (f"storage requires contract {level}, but this build speaks contract 2:          upgrade this process, "
            "or lower the floor from one that is already current")


TOO_LOW = ("config error: cannot require contract 1: 2 is the oldest level any build speaks, so a lower floor "
           "admits nothing extra and only obscures the dial")
TOO_HIGH = ("config error: cannot require contract 3: this build speaks contract 2, so the write would lock it out "
            "of its own storage")


@pytest.fixture
def unmigrated(db):
    """A queue over an empty file: every storage operation fails for want of tables."""
    return RiDevuz(db, auto_migrate=False)


# ---- Settings

def test_setting_round_trip(queue):
    assert queue.get_setting("theme") is None
    assert queue.set_setting("theme", "v") is None
    assert queue.get_setting(key="theme") == "v"
    queue.set_setting(key="theme", value="dark")
    assert queue.get_setting("theme") == "dark"
    assert queue.delete_setting("theme") is True
    assert queue.get_setting("theme") is None
    assert queue.delete_setting("theme") is False


def test_empty_keys_and_values_pass_through(queue):
    queue.set_setting("", "")
    assert queue.get_setting("") == ""
    assert queue.list_settings() == {"": ""}


def test_settings_are_shared_across_namespaces(db):
    RiDevuz(db, namespace="a").set_setting("k", "from a")
    assert RiDevuz(db, namespace="b").get_setting("k") == "from a"
    assert RiDevuz(db).list_settings() == {"k": "from a"}


def test_list_settings_includes_engine_keys(queue):
    assert queue.list_settings() == {}
    queue.set_setting("a", "1")
    queue.set_min_contract(2)
    queue.set_setting("retention:effective:default", "{}")
    assert queue.list_settings() == {"a": "1", "contract:min_sdk": "2", "retention:effective:default": "{}"}


@pytest.mark.parametrize("stored, expected, value, written, after", [
    (None, None, "new", True, "new"),
    ("old", None, "new", False, "old"),
    (None, "old", "new", False, None),
    ("old", "other", "new", False, "old"),
    ("old", "old", "new", True, "new"),
    ("same", "same", "same", True, "same"),
    ("old", "OLD", "new", False, "old"),
    ("old", "old ", "new", False, "old"),
])
def test_set_setting_if_compares_the_stored_state(queue, stored, expected, value, written, after):
    if stored is not None:
        queue.set_setting("k", stored)
    assert queue.set_setting_if("k", expected, value) is written
    assert queue.get_setting("k") == after


def test_set_setting_if_with_none_wins_only_once(queue):
    assert queue.set_setting_if("k", None, "first") is True
    assert queue.set_setting_if(key="k", expected=None, value="second") is False
    assert queue.get_setting("k") == "first"


INCREMENTER = """
    import sys
    from korvel import _korvel
    q = _korvel.RiDevuz(sys.argv[1])
    for _ in range(int(sys.argv[2])):
        while True:
            current = q.get_setting("counter")
            if q.set_setting_if("counter", current, str(int(current or "0") + 1)):
                break
"""


def test_set_setting_if_is_a_compare_and_set_across_processes(db, queue):
    # Read-modify-write without the compare would lose increments under contention.
    procs = [subprocess.Popen([sys.executable, "-c", textwrap.dedent(INCREMENTER), db, "40"]) for _ in range(4)]
    assert [p.wait(timeout=120) for p in procs] == [0, 0, 0, 0]
    assert queue.get_setting("counter") == "160"


def test_setting_signatures_and_docs():
    assert RiDevuz.set_setting_if.__text_signature__ == "($self, key, expected, value)"
    assert RiDevuz.set_setting_if.__doc__ == (
        "Set a dashboard setting only if it still holds ``expected``, where\n"
        "``None`` means the key must be unset. Returns ``False`` when another\n"
        "writer got there first, so a read-modify-write caller can re-read and\n"
        "retry instead of overwriting the edit it never saw.")
    assert RiDevuz.get_setting.__doc__ == "Get a single dashboard setting value, or ``None`` if unset."
    assert RiDevuz.list_settings.__doc__ == "Return all dashboard settings as a ``{key: value}`` dict."


@pytest.mark.parametrize("call, error, message, param", [
    (lambda q: q.get_setting(1), TypeError, "'int' object is not an instance of 'str'", "key"),
    (lambda q: q.set_setting("k", None), TypeError, "'NoneType' object is not an instance of 'str'", "value"),
    (lambda q: q.set_setting_if(b"k", None, "v"), TypeError, "'bytes' object is not an instance of 'str'", "key"),
    (lambda q: q.set_setting_if("k", 5, "v"), TypeError, "'int' object is not an instance of 'str'", "expected"),
    (lambda q: q.delete_setting("\ud800"), UnicodeEncodeError, None, "key"),
])
def test_setting_argument_conversion(queue, call, error, message, param):
    with pytest.raises(error) as raised:
        call(queue)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{param}'"]


def test_set_setting_if_requires_expected(queue):
    with pytest.raises(TypeError, match=r"^RiDevuz\.set_setting_if\(\) missing 1 required positional argument: "
                                        r"'expected'$"):
        queue.set_setting_if("k", value="v")


@pytest.mark.parametrize("call", [
    lambda q: q.get_setting("k"),
    lambda q: q.set_setting("k", "v"),
    lambda q: q.set_setting_if("k", None, "v"),
    lambda q: q.delete_setting("k"),
    lambda q: q.list_settings(),
])
def test_setting_storage_failures_raise_runtime_error(unmigrated, call):
    with pytest.raises(RuntimeError, match="no such table: dashboard_settings"):
        call(unmigrated)


# ---- Migration

def test_migrate_on_fresh_file_then_is_idempotent(db, unmigrated):
    assert unmigrated.is_migrated() is False
    report = unmigrated.migrate()
    assert list(report) == ["applied", "workflow_applied", "archived_jobs", "schemaless"]
    workflow = ["0001_workflow_initial", "0002_workflow_indexes", "0003_workflow_run_namespace",
                "0004_workflow_drop_fan_in_data", "0005_workflow_run_trace_context"]
    assert report == {"applied": CORE_MIGRATIONS, "workflow_applied": workflow, "archived_jobs": 0,
                      "schemaless": False}
    assert unmigrated.is_migrated() is True
    assert unmigrated.migrate() == {"applied": [], "workflow_applied": [], "archived_jobs": 0, "schemaless": False}


def test_is_migrated_creates_nothing(db, unmigrated):
    assert unmigrated.is_migrated() is False
    assert queue_db.tables(db) == set()


def test_migrate_archives_every_finished_job(db, queue):
    moved = {queue_db.insert_job(db, status=s, completed_at=1) for s in ("complete", "dead", "cancelled")}
    kept = {queue_db.insert_job(db, status=s) for s in ("failed", "pending", "running")}
    kept.add(queue_db.insert_job(db, status="complete"))  # no completed_at
    assert queue.migrate()["archived_jobs"] == 3
    with sqlite3.connect(db) as conn:
        assert {r for (r,) in conn.execute("SELECT id FROM archived_jobs")} == moved
        assert {r for (r,) in conn.execute("SELECT id FROM jobs")} == kept
    assert queue.migrate()["archived_jobs"] == 0


def test_migrate_checks_the_floor_after_committing_its_work(db, queue):
    queue.set_setting("contract:min_sdk", "5")
    job = queue_db.insert_job(db, status="complete", completed_at=1)
    with pytest.raises(RuntimeError) as raised:
        queue.migrate()
    assert str(raised.value) == floor_text(5)
    with sqlite3.connect(db) as conn:
        assert conn.execute("SELECT COUNT(*) FROM archived_jobs WHERE id = ?", (job,)).fetchone() == (1,)


def test_migration_docs():
    assert RiDevuz.migrate.__doc__ == (
        "Apply any pending schema changes and report what ran, as a dict:\n"
        "``applied``, ``workflow_applied``, ``archived_jobs``, ``schemaless``.\n"
        "Idempotent \u2014 a current database reports empty lists.")
    assert RiDevuz.is_migrated.__text_signature__ == "($self)"


# ---- Contract floor

def test_floor_defaults_to_two_and_writing_two_stores_the_text(queue):
    assert queue.min_contract() == 2
    assert queue.set_min_contract(2) is None
    assert queue.min_contract() == 2
    assert queue.get_setting("contract:min_sdk") == "2"


@pytest.mark.parametrize("level, message", [(1, TOO_LOW), (0, TOO_LOW.replace("contract 1", "contract 0")),
                                            (3, TOO_HIGH), (2**32 - 1, TOO_HIGH.replace("3", str(2**32 - 1), 1))])
def test_set_min_contract_refuses_other_levels_without_writing(queue, level, message):
    with pytest.raises(ValueError) as raised:
        queue.set_min_contract(level=level)
    assert str(raised.value) == message
    assert queue.get_setting("contract:min_sdk") is None


@pytest.mark.parametrize("level, error, message", [
    (-1, OverflowError, "number too small to fit in target type"),
    (-2**70, OverflowError, "number too small to fit in target type"),
    (2**32, OverflowError, "number too large to fit in target type"),
    (2**70, OverflowError, "number too large to fit in target type"),
    ("2", TypeError, "'str' object is not an instance of 'int'"),
    (2.0, TypeError, "'float' object is not an instance of 'int'"),
])
def test_set_min_contract_level_conversion(queue, level, error, message):
    with pytest.raises(error) as raised:
        queue.set_min_contract(level)
    assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'level'"]


def test_set_min_contract_storage_failure_is_a_value_error(unmigrated):
    with pytest.raises(ValueError, match="^storage error: .*no such table: dashboard_settings"):
        unmigrated.set_min_contract(2)


@pytest.mark.parametrize("stored, level", [("5", 5), (" +2 \n", 2), ("0", 0), ("4294967295", 4294967295)])
def test_min_contract_reads_the_stored_floor_as_is(queue, stored, level):
    queue.set_setting("contract:min_sdk", stored)
    assert queue.min_contract() == level


@pytest.mark.parametrize("stored", ["2.0", "-1", "", "4294967296", "two"])
def test_min_contract_refuses_a_floor_that_is_no_level(queue, stored):
    queue.set_setting("contract:min_sdk", stored)
    with pytest.raises(RuntimeError) as raised:
        queue.min_contract()
    text = str(raised.value)
    assert text.startswith("config error: contract:min_sdk holds ")
    assert stored in text
    assert text.endswith(", which is not a contract level;              set it to a whole number to repair the "
                         "floor")


def test_min_contract_storage_failure_raises_runtime_error(unmigrated):
    with pytest.raises(RuntimeError, match="no such table: dashboard_settings"):
        unmigrated.min_contract()


def test_raised_floor_locks_out_new_queues_until_lowered(db, queue):
    queue.set_setting("contract:min_sdk", "3")
    assert queue.min_contract() == 3
    with pytest.raises(RuntimeError) as raised:
        RiDevuz(db)
    assert str(raised.value) == floor_text(3)
    queue.set_min_contract(2)
    assert RiDevuz(db).min_contract() == 2
