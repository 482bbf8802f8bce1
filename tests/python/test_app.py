"""The `Korvel` app object: declaring tasks (and refusing options a worker could not start with), and
the database it opens by default."""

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


@pytest.mark.parametrize("options, refusal", [
    ({"rate_limit": "bogus"}, f'invalid rate_limit "bogus" for task t: {RATE_HINT}'),
    ({"rate_limit": "0/s"}, f'invalid rate_limit "0/s" for task t: {RATE_HINT}'),
    ({"retry_budget": "10/fortnight"}, f'invalid retry_budget "10/fortnight" for task t: {RATE_HINT}'),
    ({"on_excess": "Drop"}, 'invalid on_excess "Drop" for task t: expected "defer" or "drop"'),
    # The first refusal of the worker's order: rate_limit, retry_budget, on_excess.
    ({"on_excess": "never", "retry_budget": "x"}, f'invalid retry_budget "x" for task t: {RATE_HINT}'),
    ({"rate_limit": "100/m", "retry_budget": "5/s", "on_excess": "drop"}, None),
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
     "postgres host=db.example password=*** dbname=app schema korvel"),
    ("redis", "redis://:hunter2@cache.example:6379/1", "redis redis://:***@cache.example:6379/1"),
    ("redis", "redis+unix:///run/redis.sock?db=1&pass=hunter2", "redis redis+unix:///run/redis.sock?db=1&pass=***"),
])
def test_where_a_worker_says_it_stores_jobs_never_shows_the_password(backend, url, shown):
    from korvel.app import _storage_text

    assert _storage_text(backend, "jobs.db", url, "korvel") == shown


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
