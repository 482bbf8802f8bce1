"""Helpers of the durable-step tests: a running job in a queue's SQLite file and a WorkerSteps for it."""

import sqlite3

import queue_db


def running_job(db, retry_count=0, **fields):
    """A dispatched job: Running at `retry_count`, without a claim row."""
    return queue_db.insert_job(db, status="running", retry_count=retry_count, started_at=queue_db.now_ms(), **fields)


def worker_steps(queue, monkeypatch, owner="w1"):
    monkeypatch.setenv("KORVEL_CLAIM_OWNER", owner)
    return queue.inherited_worker_steps()


def query(db, sql, *args):
    with sqlite3.connect(db) as conn:
        return conn.execute(sql, args).fetchall()


def step_rows(db, job_id):
    return query(db, "SELECT seq, step_key, kind, result, wake_at FROM job_steps WHERE job_id = ? ORDER BY seq", job_id)


def claim_owner(db, job_id):
    rows = query(db, "SELECT worker_id FROM execution_claims WHERE job_id = ?", job_id)
    return rows[0][0] if rows else None


def set_claim(db, job_id, owner):
    with sqlite3.connect(db) as conn:
        conn.execute("INSERT OR REPLACE INTO execution_claims (job_id, worker_id, claimed_at) VALUES (?, ?, 1)",
                     (job_id, owner))


def set_job(db, job_id, **columns):
    names = ", ".join(f"{name} = ?" for name in columns)
    with sqlite3.connect(db) as conn:
        conn.execute(f"UPDATE jobs SET {names} WHERE id = ?", (*columns.values(), job_id))


def store_runs(db, job_id, keys, seqs=None):
    for i, (key, seq) in enumerate(zip(keys, seqs or range(len(keys)))):
        queue_db.insert_row(db, "job_steps", id=f"{job_id}-{i}", job_id=job_id, step_key=key, seq=seq, kind="run",
                            result=b"r", result_len=1, created_at=1)
