"""Hostile callers and process exit: list arguments that change under the converter, database paths
that would name the wrong database, foreign tables left untouched, exit while a member runs
without the interpreter lock, and engine records logged on threads without the lock."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from korvel import _korvel

HERE = os.path.dirname(os.path.abspath(__file__))


def run_script(code, *args, timeout=120):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    prologue = f"import sys; sys.path.insert(0, {HERE!r})\n"
    return subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code), *args], capture_output=True,
                          text=True, cwd=HERE, timeout=timeout)


def last_json(out):
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---- list arguments whose items change the list while they are converted

MUTATING_LIST = """
    import json
    from korvel import _korvel

    class Index:
        def __init__(self, value):
            self.value = value

        def __index__(self):
            return self.value

    class ClearsList(Index):
        def __index__(self):
            items.clear()
            return self.value

    q = _korvel.RiDevuz(sys.argv[1])
    q.register_subscription("t", "s", "t")
    items = [ClearsList(1)]
    items += {tail}
    try:
        result = {call}
    except Exception as e:
        result = type(e).__name__
    print(json.dumps(result))
"""

# Each tail is referenced only by the list, so clearing it frees what a converter still reads.
MUTATING_CASES = [
    ("[Index(i) for i in range(99)]", "q.publish('t', items)[0].payload_bytes.hex()", bytes([1, *range(99)]).hex()),
    ("[10**30 + i for i in range(99)]", "q.publish('t', items)", "OverflowError"),
    ("[Index(i) for i in range(99)]", "[j.priority for j in q.enqueue_batch(['t'] * 100, [b''] * 100, "
     "priorities=items)]", [1, *range(99)]),
    ("[10**30 + i for i in range(99)]", "q.enqueue_batch(['t'] * 100, [b''] * 100, priorities=items)",
     "OverflowError"),
]


@pytest.mark.parametrize("tail, call, expected", MUTATING_CASES)
def test_items_that_clear_their_list_never_crash_the_converter(db, tail, call, expected):
    out = run_script(MUTATING_LIST.format(tail=tail, call=call), db)
    assert last_json(out) == expected


# ---- database paths that would name another database

@pytest.mark.parametrize("db_path, reason", [
    (":memory:", "each pooled connection would open its own empty database"),
    ("", "each pooled connection would open its own empty database"),
    ("file::memory:", "each pooled connection would open its own empty database"),
    ("sqlite://:memory:", "each pooled connection would open its own empty database"),
    ("file:q.db?mode=memory", "each pooled connection would open its own empty database"),
    ("tenant-a.db\x00/../tenant-b.db", "embedded null character"),
])
def test_paths_that_name_no_shared_file_are_refused(tmp_path, monkeypatch, db_path, reason):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=reason):
        _korvel.RiDevuz(db_path)
    assert os.listdir(tmp_path) == []


def test_shared_memory_database_and_plain_files_stay_accepted(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    shared = _korvel.RiDevuz("file:shared?mode=memory&cache=shared")
    job = shared.enqueue("t", b"x")
    assert shared.get_job(job.id).payload_bytes == b"x"
    _korvel.RiDevuz("plain.db").enqueue("t", b"")
    assert "plain.db" in os.listdir(tmp_path)


# ---- files of other applications

def schema_and_rows(path):
    with sqlite3.connect(path) as conn:
        schema = conn.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
        rows = {name: conn.execute(f"SELECT * FROM \"{name}\"").fetchall() for kind, name, _ in schema if kind == "table"}
    return schema, rows


@pytest.mark.parametrize("foreign_table", ["jobs", "workers", "audit_log"])
def test_a_foreign_table_named_like_ours_is_refused_and_left_unchanged(tmp_path, foreign_table):
    path = str(tmp_path / "app.db")
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE inventory (sku TEXT PRIMARY KEY, count INTEGER)")
        conn.execute(f'CREATE TABLE "{foreign_table}" (id INTEGER PRIMARY KEY, what TEXT)')
        conn.execute(f"INSERT INTO \"{foreign_table}\" VALUES (1, 'the app''s own row')")
    before = schema_and_rows(path)
    message = f"holds a table '{foreign_table}' that korvel did not create; refusing to change it"
    for _ in range(2):
        with pytest.raises(RuntimeError, match=message):
            _korvel.RiDevuz(path)
    assert schema_and_rows(path) == before


def test_a_file_with_only_other_tables_is_shared(tmp_path):
    path = str(tmp_path / "app.db")
    with sqlite3.connect(path) as conn:
        conn.execute("CREATE TABLE inventory (sku TEXT PRIMARY KEY, count INTEGER)")
        conn.execute("INSERT INTO inventory VALUES ('a-1', 4)")
    q = _korvel.RiDevuz(path)
    q.enqueue("t", b"")
    _korvel.RiDevuz(path).enqueue("t", b"")
    schema, rows = schema_and_rows(path)
    assert rows["inventory"] == [("a-1", 4)]
    assert len(rows["jobs"]) == 2


# ---- interpreter exit while another thread is inside a lock-released member

EXIT_SCRIPT = """
    import os, threading, time, types
    from korvel import _korvel
    import native_hooks

    sys.setswitchinterval(60)  # the lock changes hands only where a thread gives it up
    path = sys.argv[1]
    _korvel._init_native_logging()
    q = _korvel.RiDevuz(path)
    call = {call}
    inside = threading.Event()
    native_id = []

    def run():
        native_id.append(threading.get_native_id())
        inside.set()
        while True:
            call()

    class WaitForDaemonEnd:
        # Dropped while the interpreter finalizes (its module leaves sys.modules then): gives up
        # the lock until the daemon, which takes it back on leaving the member, has ended. Holds
        # only C functions: module globals are being cleared by then.
        def __init__(self, task):
            self.task, self.access, self.sleep, self.clock = task, os.access, time.sleep, time.monotonic

        def __del__(self):
            deadline = self.clock() + 60
            while self.access(self.task, 0) and self.clock() < deadline:
                self.sleep(0.001)

    threading.Thread(target=run, daemon=True).start()
    inside.wait()
    holder = sys.modules["wait_for_daemon_end"] = types.ModuleType("wait_for_daemon_end")
    holder.waiter = WaitForDaemonEnd(f"/proc/self/task/{{native_id[0]}}")
    del holder
"""


@pytest.mark.parametrize("call", [
    "q.migrate",
    "q.is_migrated",
    "lambda: _korvel.RiDevuz(path)",
    "q.dry_run_retention",
    "lambda: native_hooks.emit_log('warn', 'korvel_core::exit', 'late', on_new_thread=True)",
])
def test_exit_while_a_daemon_thread_is_inside_a_member_ends_with_status_0(db, call):
    out = run_script(EXIT_SCRIPT.format(call=call), db)
    assert out.returncode == 0, out.stderr


# ---- engine records logged on threads without the interpreter lock

LOG_CAPTURE = """
    import json, logging
    from korvel import _korvel
    import native_hooks

    seen = []

    class Capture(logging.Handler):
        def emit(self, record):
            seen.append(record.getMessage())

    logger = logging.getLogger("korvel_core.engine")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Capture())
    logger.propagate = False
    _korvel._init_native_logging()
"""


def test_an_engine_thread_logging_while_the_caller_holds_the_lock_does_not_wait_for_it():
    # The hook joins its thread while holding the lock: a thread that waited for the lock to
    # deliver its record would never end.
    out = run_script(LOG_CAPTURE + """
    for i in range(3):
        native_hooks.emit_log("warn", "korvel_core::engine", f"engine {i}", on_new_thread=True, holding_lock=True)
    native_hooks.wait_for_forwarded_logs()
    print(json.dumps(seen))
    """, timeout=60)
    assert last_json(out) == ["engine 0", "engine 1", "engine 2"]


def test_records_logged_while_holding_the_lock_keep_their_place_among_the_callers_own():
    out = run_script(LOG_CAPTURE + """
    logger.info("before")
    native_hooks.emit_log("info", "korvel_core::engine", "engine", holding_lock=True)
    logger.info("after")
    print(json.dumps(seen))
    """)
    assert last_json(out) == ["before", "engine", "after"]


def test_records_beyond_the_forwarders_queue_are_dropped_counted_and_reported():
    out = run_script("""
    import json, logging
    from korvel import _korvel
    import native_hooks

    seen = []

    class Capture(logging.Handler):
        def emit(self, record):
            seen.append((record.name, record.getMessage()))

    logger = logging.getLogger("korvel_core")
    logger.setLevel(logging.DEBUG)
    logger.addHandler(Capture())
    logger.propagate = False
    _korvel._init_native_logging()
    sys.setswitchinterval(60)  # the forwarder gets the lock only once this thread gives it up
    for i in range(5000):
        native_hooks.emit_log("info", "korvel_core::engine", f"r{i}", on_new_thread=True, holding_lock=True)
    native_hooks.wait_for_forwarded_logs()
    native_hooks.emit_log("info", "korvel_core::engine", "after", on_new_thread=True)
    print(json.dumps(seen))
    """)
    seen = last_json(out)
    engine = [message for name, message in seen if name == "korvel_core.engine"]
    [report] = [message for name, message in seen if name == "korvel_core.log"]
    dropped = int(report.split()[1])
    assert report == f"dropped {dropped} engine log records: the queue to Python logging was full"
    assert dropped > 0 and len(engine) - 1 + dropped == 5000
    assert engine[-1] == "after" and engine[:-1] == [f"r{i}" for i in range(5000 - dropped)]
