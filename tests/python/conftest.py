"""Fixtures shared by the queue tests: a migrated SQLite file and a queue on it, and a queue on each
backend for the tests that must hold on every backend."""

import os
import signal
import uuid

import pytest

from korvel import _korvel

# The backends a backend-parameterised test runs on. SQLite always; the server backends when their
# test URL is set, and always under CI=true, where a missing URL fails the test. A backend that does
# not carry a test area yet names it in its `not_yet_on` marker, and the tests of that area skip
# there.
BACKENDS = [
    pytest.param("sqlite", id="sqlite"),
    pytest.param("postgres", id="postgres"),
    pytest.param("redis", id="redis"),
]
URL_VARIABLES = {"postgres": "KORVEL_TEST_PG_URL", "redis": "KORVEL_TEST_REDIS_URL"}


def pytest_configure(config):
    # Started as a background job of a non-interactive shell, the test run inherits SIGINT ignored,
    # and so would every worker process it starts: their Ctrl-C tests would see nothing. A handler
    # here is reset to the default in each child at exec, where Python installs its own again.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    config.addinivalue_line("markers", "area(name): the feature area of a backend-parameterised test")
    config.addinivalue_line("markers", "not_yet_on(*areas): areas the parameter's backend does not carry yet")


def in_ci():
    return os.environ.get("CI", "") in ("true", "1")


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "q.db")
    _korvel.RiDevuz(path)
    return path


@pytest.fixture
def queue(db):
    return _korvel.RiDevuz(db)


@pytest.fixture(params=BACKENDS)
def backend(request):
    """The backend's name: "sqlite", "postgres" or "redis"."""
    name = request.param
    areas = {mark.args[0] for mark in request.node.iter_markers("area")}
    for mark in request.node.iter_markers("not_yet_on"):
        missing = areas.intersection(mark.args)
        if missing:
            pytest.skip(f"{', '.join(sorted(missing))} not yet supported on {name}")
    variable = URL_VARIABLES.get(name)
    if variable and not os.environ.get(variable):
        if in_ci():
            pytest.fail(f"{variable} must be set under CI=true")
        pytest.skip(f"{variable} is unset")
    return name


@pytest.fixture
def backend_store(backend, tmp_path):
    """The constructor keywords of this test's own store of the backend (for a queue, or a
    `korvel.Korvel` app in another process): a fresh SQLite file, a fresh PostgreSQL schema, the
    Redis database of the test URL (emptied when the test starts)."""
    if backend == "sqlite":
        return {"db_path": str(tmp_path / "q.db")}
    url = os.environ[URL_VARIABLES[backend]]
    if backend == "postgres":
        return {"backend": "postgres", "db_url": url, "schema": "py_" + uuid.uuid4().hex[:12]}
    import redis

    redis.Redis.from_url(url).flushdb()
    return {"backend": "redis", "db_url": url}


@pytest.fixture
def open_backend_queue(backend_store):
    """Opens a queue, with the given constructor options, on this test's own store of the backend."""
    return lambda **options: _korvel.RiDevuz(**backend_store, **options)


@pytest.fixture
def backend_queue(open_backend_queue):
    return open_backend_queue()


@pytest.fixture
def redis_server():
    """A redis-py client (text replies) on the emptied database of KORVEL_TEST_REDIS_URL; skips
    without the URL. The database is emptied again afterwards."""
    url = os.environ.get("KORVEL_TEST_REDIS_URL")
    if not url:
        pytest.skip("KORVEL_TEST_REDIS_URL is unset (start scripts/redis_server.sh)")
    import redis

    client = redis.Redis.from_url(url, decode_responses=True)
    client.flushdb()
    yield client
    client.flushdb()
    client.close()


@pytest.fixture
def redis_queue(redis_server):
    """A queue on the database of `redis_server`."""
    return _korvel.RiDevuz(backend="redis", db_url=os.environ["KORVEL_TEST_REDIS_URL"])
