"""Rows written straight into a queue's SQLite file, for tests that read them back through RiDevuz."""

import sqlite3
import time
import uuid

STATUS_CODES = {"pending": 0, "running": 1, "complete": 2, "failed": 3, "dead": 4, "cancelled": 5}

_counter = iter(range(1, 1 << 30))


def _fill(conn, table, row):
    columns = conn.execute(f"PRAGMA table_info({table})").fetchall()
    for _, name, kind, notnull, default, _ in columns:
        if name in row or not notnull or default is not None:
            continue
        row[name] = b"" if kind.upper() == "BLOB" else ("" if kind.upper() == "TEXT" else 0)
    names = ", ".join(row)
    marks = ", ".join("?" for _ in row)
    conn.execute(f"INSERT INTO {table} ({names}) VALUES ({marks})", list(row.values()))


def insert_job(path, *, table="jobs", status="pending", created_at=None, **fields):
    """Stores one job and returns its id; unspecified required columns get plain defaults."""
    job_id = fields.pop("id", None) or str(uuid.uuid4())
    created = created_at if created_at is not None else 1_700_000_000_000 + next(_counter)
    row = dict(id=job_id, queue="default", task_name="task", payload=b"\x01", status=STATUS_CODES[status],
               priority=0, created_at=created, scheduled_at=created, retry_count=0, max_retries=3,
               timeout_ms=300000)
    if table == "archived_jobs":
        row["completed_at"] = created
    row.update(fields)
    with sqlite3.connect(path) as conn:
        _fill(conn, table, row)
    return job_id


def insert_row(path, table, **fields):
    with sqlite3.connect(path) as conn:
        _fill(conn, table, dict(fields))


def set_setting(path, key, value):
    with sqlite3.connect(path) as conn:
        conn.execute("INSERT OR REPLACE INTO dashboard_settings (key, value, updated_at) VALUES (?, ?, 0)",
                     (key, value))


def tables(path):
    with sqlite3.connect(path) as conn:
        return {name for (name,) in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}


def now_ms():
    """The wall clock in epoch milliseconds, as the engine reads it."""
    return time.time_ns() // 1_000_000
