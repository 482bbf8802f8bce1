"""A call that waits for storage leaves the process's other Python threads running: the members give
the interpreter lock back while they wait (a busy SQLite file, a locked PostgreSQL table, a Redis
server that answers nothing)."""

import contextlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from korvel import _korvel

from redis_support import own_redis  # noqa: F401 (a fixture)

HOLD = 5.0  # how long storage holds the calls up
TICK = 0.02
# A thread that ticks every 20 ms: a pause this long means it could not run.
LARGEST_GAP = 0.5


def open_queue(store):
    return _korvel.RiDevuz(**store)


@contextlib.contextmanager
def held_by(argv, script=""):
    """Runs `argv` (fed `script`), which prints "held" once it holds storage and lets go by itself
    HOLD seconds later."""
    holder = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    holder.stdin.write(script)
    holder.stdin.close()
    try:
        assert holder.stdout.readline().strip() == "held"
        yield
    finally:
        holder.wait(timeout=60)


def sqlite_held(store):
    """Another process holds the file's write lock (the writes wait out their busy time, about as
    long)."""
    return held_by([sys.executable, "-c",
                    "import sqlite3, sys, time\n"
                    "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                    "c.execute('BEGIN EXCLUSIVE')\n"
                    "print('held', flush=True)\n"
                    "time.sleep(float(sys.argv[2]))\n"
                    "c.execute('ROLLBACK')\n", store["db_path"], str(HOLD)])


def postgres_held(store):
    """Another client holds every table of the schema in ACCESS EXCLUSIVE mode."""
    return held_by(["psql", store["db_url"], "-X", "-qAt", "-v", "ON_ERROR_STOP=1"],
                   "BEGIN;\n"
                   "SELECT 'LOCK TABLE ' || string_agg(format('%I.%I', schemaname, tablename), ', ')"
                   f" || ' IN ACCESS EXCLUSIVE MODE' FROM pg_tables WHERE schemaname = '{store['schema']}' \\gexec\n"
                   "\\echo held\n"
                   f"SELECT pg_sleep({HOLD});\n"
                   "COMMIT;\n")


@contextlib.contextmanager
def redis_held(store):
    """The server answers no client for HOLD seconds (CLIENT PAUSE ends by itself)."""
    import redis

    client = redis.Redis.from_url(store["db_url"])
    client.execute_command("CLIENT", "PAUSE", int(HOLD * 1000), "ALL")
    try:
        yield
    finally:
        client.close()


HOLDS = {"sqlite": sqlite_held, "postgres": postgres_held, "redis": redis_held}


def member_calls(queue):
    """(name, call) of members across the families, each reaching storage."""
    job = queue.enqueue("t", b"x")
    queue.register_subscription("news", "s", "t")
    return [
        ("enqueue", lambda: queue.enqueue("t", b"x")),
        ("enqueue_batch", lambda: queue.enqueue_batch(["t", "t"], [b"a", b"b"])),
        ("get_job", lambda: queue.get_job(job.id)),
        ("cancel_job", lambda: queue.cancel_job(job.id)),
        ("stats", lambda: queue.stats()),
        ("list_jobs", lambda: queue.list_jobs()),
        ("set_setting", lambda: queue.set_setting("k", "v")),
        ("acquire_lock", lambda: queue.acquire_lock("l", "me")),
        ("pause_queue", lambda: queue.pause_queue("q")),
        ("register_periodic", lambda: queue.register_periodic("p", "t", "* * * * *")),
        ("write_task_log", lambda: queue.write_task_log(job.id, "t", "info", "m")),
        ("publish", lambda: queue.publish("news", b"x")),
        ("list_workflow_runs", lambda: queue.list_workflow_runs()),
        ("list_workers", lambda: queue.list_workers()),
    ]


# Every member gives the lock back while it waits for storage: a thread that ticks every 20 ms
# goes on ticking while the calls of the others wait about 5 s. Before, the first call to wait
# stopped it for the whole wait (5 s on the busy SQLite file, until the lock went on PostgreSQL,
# until the pause ended on Redis).
def test_a_thread_keeps_running_while_other_threads_wait_for_storage(backend, backend_store):
    queue = open_queue(backend_store)
    calls = member_calls(queue)
    outcomes = {}

    def run(name, call):
        try:
            call()
            outcomes[name] = "ok"
        except Exception as exc:  # noqa: BLE001 - the outcome is what the test checks
            outcomes[name] = str(exc)

    gaps = []
    stop = threading.Event()

    def tick():
        last = time.monotonic()
        while not stop.is_set():
            time.sleep(TICK)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        with HOLDS[backend](backend_store):
            threads = [threading.Thread(target=run, args=call) for call in calls]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(timeout=60)
    finally:
        stop.set()
        ticker.join()

    assert max(gaps) < LARGEST_GAP, sorted(gaps)[-5:]
    if backend == "sqlite":
        # A write may wait out its busy time before the other process lets go of the file.
        assert all(o == "ok" or "database is locked" in o for o in outcomes.values()), outcomes
    else:
        assert outcomes == {name: "ok" for name, _ in calls}


# An engine record a member logs on the calling thread while the lock is given back reaches Python
# logging on that thread before the member returns, in its place among the caller's own records
# (not later, through the thread that forwards the engine threads' records): here a listing passing
# over a job it cannot read.
def test_a_record_logged_while_a_member_waits_for_storage_is_delivered_before_it_returns(tmp_path):
    import logging
    import sqlite3

    import korvel.log_config

    korvel.log_config.configure(logging.WARNING)
    seen = []

    class Seen(logging.Handler):
        def emit(self, record):
            seen.append((record.getMessage(), threading.get_ident()))

    handler = Seen()
    logging.getLogger().addHandler(handler)
    try:
        path = str(tmp_path / "q.db")
        queue = _korvel.RiDevuz(path)
        bad = queue.enqueue("t", b"x").id
        with sqlite3.connect(path) as db:
            db.execute("UPDATE jobs SET status = 99 WHERE id = ?", (bad,))
        logging.warning("before")
        assert queue.list_jobs() == []
        logging.warning("after")
    finally:
        logging.getLogger().removeHandler(handler)
    here = threading.get_ident()
    assert [s for s in seen if s[0] in ("before", "after") or bad in s[0]] == [
        ("before", here),
        (f"job {bad} cannot be read and is passed over: the stored status 99 is none the engine knows", here),
        ("after", here)]


# Dropping a queue closes its storage, which may wait on the server: here its audit writer, stuck on
# a frozen server, is given its 10 s to store what it holds. Another thread goes on ticking all the
# while; before, the drop held the interpreter lock throughout and it did not tick once.
def test_a_thread_keeps_running_while_another_drops_a_queue_whose_server_is_frozen(own_redis):
    redis = pytest.importorskip("redis")
    url, _, _, directory = own_redis
    queues = [_korvel.RiDevuz(backend="redis", db_url=url)]
    queues[0].start_dashboard_audit(30)
    queues[0].record_dashboard_action("POST", "/api/auth/logout", 200)
    server = redis.Redis.from_url(url)
    end = time.monotonic() + 20
    while server.zcard("korvel:audit:all:default") != 1 and time.monotonic() < end:
        time.sleep(0.02)
    with open(os.path.join(directory, "redis.pid")) as f:
        pid = int(f.read())
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            time.sleep(TICK)
            ticks.append(time.monotonic())

    def drop():
        queues.pop()  # the last reference

    os.kill(pid, signal.SIGSTOP)
    try:
        queues[0].record_dashboard_action("POST", "/api/auth/logout", 200)  # the writer waits on the server
        ticker = threading.Thread(target=tick)
        ticker.start()
        dropper = threading.Thread(target=drop)
        started = time.monotonic()
        dropper.start()
        dropper.join(60)
        ended = time.monotonic()
        stop.set()
        ticker.join()
    finally:
        os.kill(pid, signal.SIGCONT)
    assert not dropper.is_alive() and queues == []
    assert ended - started > 5  # the drop did wait for the writer
    assert len([t for t in ticks if started < t < ended]) > 10
