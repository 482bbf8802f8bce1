"""The Redis servers of the tests: the shared test server's database (KORVEL_TEST_REDIS_URL), and a
redis-server of a test's own (scripts/redis_server.sh on a port of its own), for tests that stop,
restart or freeze the server."""

import os
import shutil
import subprocess

import pytest

from worker_support import free_port

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
URL = os.environ.get("KORVEL_TEST_REDIS_URL")


@pytest.fixture
def redis_db():
    """A redis-py client (decoded replies) on the shared test server's database, emptied before and
    after the test."""
    redis = pytest.importorskip("redis")
    client = redis.Redis.from_url(URL, decode_responses=True)
    client.flushdb()
    yield client
    client.flushdb()
    client.close()


@pytest.fixture
def own_redis(tmp_path):
    """(url, run, port, directory): `run("start"|"stop"|"restart")` drives the server, whose pid
    file is "redis.pid" in `directory`; stopped at the end."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    env = dict(os.environ, KORVEL_REDIS_DIR=str(tmp_path / "redis"), KORVEL_REDIS_PORT=str(free_port()))
    script = os.path.join(ROOT, "scripts", "redis_server.sh")

    def run(command):
        subprocess.run(["bash", script, command], env=env, check=True, capture_output=True)

    run("start")
    with open(tmp_path / "redis" / "url") as f:
        url = f.read().strip()
    yield url, run, env["KORVEL_REDIS_PORT"], env["KORVEL_REDIS_DIR"]
    subprocess.run(["bash", script, "stop"], env=env, capture_output=True)
