"""The `Korvel` app object: declaring tasks (and refusing options a worker could not start with), and
the database it opens by default."""

import math
import os
import threading

import pytest

from korvel import Korvel, Task, _korvel

from worker_support import job, wait_for


def test_tasks_are_declared_bare_or_with_options_that_reach_their_jobs(tmp_path):
    app = Korvel(str(tmp_path / "app.db"))

    @app.task
    def bare():
        return 1

    @app.task(name="timed", timeout=7, max_retries=1)
    def timed():
        return 2

    assert isinstance(bare, Task) and bare() == 1
    assert app.registry[bare.name] is bare.fn
    stored = job(str(tmp_path / "app.db"), timed.enqueue().id)
    assert (stored["timeout_ms"], stored["max_retries"]) == (7000, 1)
    with pytest.raises(TypeError, match="task name must be a str, not int"):
        app.task(5)


RATE_HINT = 'expected a count of at least 1 over a unit, as in "100/m"'
SECONDS_HINT = "expected a finite number of seconds, at least 0"
COUNT_HINT = "expected a count of at least 0"


@pytest.mark.parametrize("options, refusal", [
    ({"rate_limit": "bogus"}, f'invalid rate_limit "bogus" for task t: {RATE_HINT}'),
    ({"rate_limit": "0/s"}, f'invalid rate_limit "0/s" for task t: {RATE_HINT}'),
    ({"retry_budget": "10/fortnight"}, f'invalid retry_budget "10/fortnight" for task t: {RATE_HINT}'),
    ({"on_excess": "Drop"}, 'invalid on_excess "Drop" for task t: expected "defer" or "drop"'),
    # The first refusal of the worker's order: the numbers, rate_limit, retry_budget, on_excess.
    ({"on_excess": "never", "retry_budget": "x"}, f'invalid retry_budget "x" for task t: {RATE_HINT}'),
    ({"rate_limit": "x", "max_retries": -1}, f"invalid max_retries -1 for task t: {COUNT_HINT}"),
    ({"retry_backoff": math.nan}, f"invalid retry_backoff nan for task t: {SECONDS_HINT}"),
    ({"retry_backoff": math.inf}, f"invalid retry_backoff inf for task t: {SECONDS_HINT}"),
    ({"retry_backoff": -0.5}, f"invalid retry_backoff -0.5 for task t: {SECONDS_HINT}"),
    ({"retry_delays": [1, math.nan]}, f"invalid retry_delays item nan for task t: {SECONDS_HINT}"),
    ({"retry_delays": [-5]}, f"invalid retry_delays item -5 for task t: {SECONDS_HINT}"),
    ({"retry_delays": [-math.inf]}, f"invalid retry_delays item -inf for task t: {SECONDS_HINT}"),
    ({"max_retry_delay": -1}, "invalid max_retry_delay -1 for task t: expected a number of seconds, at least 0"),
    ({"circuit_breaker_threshold": 3, "circuit_breaker_cooldown": -60},
     "invalid circuit_breaker_cooldown -60 for task t: expected a number of seconds, at least 0"),
    ({"circuit_breaker_threshold": -1}, f"invalid circuit_breaker_threshold -1 for task t: {COUNT_HINT}"),
    ({"rate_limit": "100/m", "retry_budget": "5/s", "on_excess": "drop"}, None),
    # Edge values a run can use, and those passed on as they are.
    ({"max_retries": 0, "retry_backoff": 0.0, "retry_delays": [0, 0.5], "max_retry_delay": 0}, None),
    ({"max_concurrent": 0, "max_in_flight_per_task": -3}, None),
])
def test_options_a_worker_would_refuse_are_refused_where_the_task_is_declared(tmp_path, options, refusal):
    app = Korvel(str(tmp_path / "app.db"))

    def t():
        pass

    if refusal is None:
        assert app.task(name="t", **options)(t).name == "t"
        return
    with pytest.raises(ValueError) as raised:
        app.task(name="t", **options)(t)
    assert str(raised.value) == refusal
    assert (app.registry, app.task_configs) == ({}, [])
    # In the words a worker given such a task refuses to start with.
    with pytest.raises(ValueError) as at_start:
        app.engine.run_worker({"t": t}, [_korvel.PyTaskConfig("t", **options)], worker_id="w1")
    assert str(at_start.value) == refusal


def test_a_negative_timeout_is_refused_where_the_task_is_declared(tmp_path):
    app = Korvel(str(tmp_path / "app.db"))
    with pytest.raises(ValueError, match="^invalid timeout -1 for task t: expected a number of seconds, at least 0$"):
        app.task(name="t", timeout=-1)(lambda: None)
    assert app.task(name="u", timeout=0)(lambda: None).name == "u"


@pytest.mark.parametrize("option", ["timeout", "max_retries", "result_ttl"])
def test_a_negative_enqueue_option_is_refused_naming_it(tmp_path, option):
    app = Korvel(str(tmp_path / "app.db"))
    task = app.task(name="t")(lambda: None)
    with pytest.raises(ValueError, match=f"^{option} must be non-negative$"):
        task.enqueue_with(**{option: -1})
    assert app.engine.list_jobs() == []


# A pool size no host can start is refused where it is given, as a ValueError (`except Exception`
# catches it), before any thread starts.
@pytest.mark.parametrize("workers", [4097, 10**8, 10**10, 2**64 - 1])
def test_a_pool_no_worker_can_start_is_refused_where_it_is_given(tmp_path, caplog, workers):
    caplog.set_level("INFO", logger="korvel")
    message = f"^workers must be at most 4096 .*, got {workers}$"
    with pytest.raises(ValueError, match=message):
        Korvel(str(tmp_path / "app.db"), workers=workers)
    app = Korvel(str(tmp_path / "app.db"))
    threads = threading.active_count()
    with pytest.raises(ValueError, match=message):
        app.run_worker(workers=workers, worker_id="w1")
    assert threading.active_count() == threads
    assert [r.getMessage() for r in caplog.records if " starting: " in r.getMessage()] == []  # refused before it


def test_the_default_database_gets_its_folder_and_an_explicit_path_does_not(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    app = Korvel()

    @app.task(name="noop")
    def noop():
        pass

    assert os.path.isfile(tmp_path / ".korvel" / "korvel.db")
    assert job(str(tmp_path / ".korvel" / "korvel.db"), noop.enqueue().id)["status"] == "pending"
    with pytest.raises(RuntimeError, match=r'cannot open database "elsewhere/app.db": its folder "elsewhere" does '
                                           r'not exist'):
        Korvel("elsewhere/app.db")
    assert not os.path.exists(tmp_path / "elsewhere")


def test_a_server_url_without_its_backend_is_refused_before_any_folder_is_made(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="db_url is a redis URL, but backend is 'sqlite': pass backend='redis'"):
        Korvel(db_url="redis://:hunter2@127.0.0.1:1/0")
    assert not os.path.exists(tmp_path / ".korvel")


def test_a_server_url_given_as_the_apps_path_says_how_to_pass_it(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match=r"^db_path is a redis URL, not the path of an SQLite file: pass the URL "
                                         r"as db_url= with backend='redis' to open it$"):
        Korvel("redis://host:6379/0")
    assert os.listdir(tmp_path) == []


def test_arguments_that_cannot_be_pickled_name_their_task(tmp_path):
    app = Korvel(str(tmp_path / "app.db"))

    @app.task(name="locked")
    def locked(lock):
        pass

    for enqueue in (lambda: locked.enqueue(threading.Lock()), lambda: locked.enqueue_with(kwargs={"lock": threading.Lock()})):
        with pytest.raises(TypeError, match=r"^cannot pickle the arguments of task 'locked': cannot pickle "
                                            r"'_thread.lock' object$") as raised:
            enqueue()
        assert isinstance(raised.value.__cause__, TypeError)
    assert app.engine.stats()["pending"] == 0


def test_a_result_that_cannot_be_pickled_fails_its_job_naming_the_task(tmp_path):
    db = str(tmp_path / "app.db")
    app = Korvel(db)

    @app.task(name="locked", max_retries=0)
    def locked():
        return threading.Lock()

    job_id = locked.enqueue().id

    def stop_when_settled():
        try:
            wait_for(lambda: job(db, job_id)["status"] in ("complete", "dead"))
        finally:
            app.engine.request_shutdown()

    stopper = threading.Thread(target=stop_when_settled)
    stopper.start()
    try:
        app.run_worker(worker_id="w1", drain_timeout_secs=5)
    finally:
        stopper.join()
    assert job(db, job_id)["error"].startswith("TypeError: cannot pickle the result of task 'locked': cannot pickle "
                                               "'_thread.lock' object")


@pytest.mark.parametrize("backend, url, shown", [
    ("postgres", "postgresql://korvel:hunter2@db.example:5432/app",
     "postgres postgresql://korvel:***@db.example:5432/app schema korvel"),
    ("postgres", "postgres://korvel@db.example/app?password=hunter2&sslmode=require",
     "postgres postgres://korvel@db.example/app?password=***&sslmode=require schema korvel"),
    ("postgresql", "host=db.example password='hunter 2' dbname=app",
     "postgres host=db.example password='***' dbname=app schema korvel"),
    # Passwords libpq opens with an unencoded '#', '?' or '@', or as an sslpassword.
    ("postgres", "postgresql://hashuser:pa#ss@127.0.0.1:5432/korvel",
     "postgres postgresql://hashuser:***@127.0.0.1:5432/korvel schema korvel"),
    ("postgres", "postgresql://u:pa?ss@db.example/app", "postgres postgresql://u:***@db.example/app schema korvel"),
    ("postgres", "postgresql://u:p@ss@db.example/app", "postgres postgresql://u:***@db.example/app schema korvel"),
    ("postgres", "postgresql://u@db.example/app?sslmode=require&sslpassword=k3y",
     "postgres postgresql://u@db.example/app?sslmode=require&sslpassword=*** schema korvel"),
    ("postgres", "host=db.example sslpassword=k\\ 3y", "postgres host=db.example sslpassword=*** schema korvel"),
    ("redis", "redis://:hunter2@cache.example:6379/1", "redis redis://:***@cache.example:6379/1"),
    ("redis", "redis://u:hun#ter2@cache.example:6379/1", "redis redis://u:***@cache.example:6379/1"),
    ("redis", "redis+unix:///run/redis.sock?db=1&pass=hunter2", "redis redis+unix:///run/redis.sock?db=1&pass=***"),
    ("postgres", "postgresql://u@db.example/app", "postgres postgresql://u@db.example/app schema korvel"),
])
def test_where_a_worker_says_it_stores_jobs_never_shows_the_password(backend, url, shown, monkeypatch):
    from korvel import app as app_module
    from korvel.app import _storage_text

    assert _storage_text(backend, "jobs.db", url, "korvel") == shown
    # The worker's start line, of an app that has not opened its storage yet.
    monkeypatch.setattr(app_module, "_storage_on_first_use", True)
    line = Korvel(backend=backend, db_url=url)._start_line({"worker_id": "w1"})
    assert line.startswith(f"korvel worker w1 starting: storage {shown}; queues default; ")


# A worker may run in another folder than the script that enqueues: the start line names the SQLite
# file it reads by its absolute path, taken from the folder it was opened in.
@pytest.mark.parametrize("db_path, shown", [
    ("jobs.db", "{cwd}/jobs.db"),
    ("data/../jobs.db", "{cwd}/jobs.db"),
    ("/srv/q/jobs.db", "/srv/q/jobs.db"),
    ("file:jobs.db?cache=shared", "file:{cwd}/jobs.db?cache=shared"),
    ("sqlite://jobs.db", "sqlite://{cwd}/jobs.db"),
    ("file:/srv/q/jobs.db", "file:/srv/q/jobs.db"),
    ("file://localhost/srv/q/jobs.db?mode=ro", "file://localhost/srv/q/jobs.db?mode=ro"),
])
def test_a_worker_names_its_sqlite_file_by_its_absolute_path(tmp_path, monkeypatch, db_path, shown):
    from korvel.app import _storage_text

    monkeypatch.chdir(tmp_path)
    assert _storage_text("sqlite", db_path, None, "korvel") == "sqlite " + shown.format(cwd=tmp_path)
