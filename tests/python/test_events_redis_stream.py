"""The Redis-stream sink on a worker: a server that is away while jobs run holds nothing up, the
batch is retried, and delivery resumes once the server is back."""

import os
import shutil
import subprocess
import uuid

import pytest

from events_support import queue_with, settled_total
from worker_support import payload, run_until, settled

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")


def noop():
    return None


@pytest.fixture
def own_redis(tmp_path):
    """A redis-server of this test's own (scripts/redis_server.sh), stopped at the end."""
    if shutil.which("redis-server") is None:
        pytest.skip("redis-server is not installed")
    env = dict(os.environ, KORVEL_REDIS_DIR=str(tmp_path / "redis"), KORVEL_REDIS_PORT=str(56500 + os.getpid() % 400))
    script = os.path.join(ROOT, "scripts", "redis_server.sh")

    def run(command):
        subprocess.run(["bash", script, command], env=env, check=True, capture_output=True)

    run("start")
    with open(tmp_path / "redis" / "url") as f:
        url = f.read().strip()
    yield url, run, env["KORVEL_REDIS_PORT"]
    subprocess.run(["bash", script, "stop"], env=env, capture_output=True)


def test_delivery_resumes_after_the_server_comes_back(db, own_redis, monkeypatch):
    url, run, port = own_redis
    stream = f"events-{uuid.uuid4().hex}"
    monkeypatch.setenv("KORVEL_TEST_STREAM_URL", url)
    queue = queue_with(db, {"kind": "redis_streams", "name": "r", "url_env": "KORVEL_TEST_STREAM_URL",
                            "stream": stream, "delivery": {"max_attempts": 30}}, event_sinks_drain=30)
    run("stop")
    ids = [queue.enqueue("t", payload()).id for _ in range(3)]
    restarted = []

    def done():
        if not restarted and settled(db, *ids)():
            run("start")  # the jobs finished while the server was away
            restarted.append(True)
        stats = queue.event_sink_stats()
        return restarted and stats and stats[0]["delivered"] == 6

    run_until(queue, {"t": noop}, [], done, worker_id="w1")
    stats = queue.event_sink_stats()[0]
    assert stats["delivered"] == 6 and settled_total(stats) == 6 and stats["queued"] == 0
    length = subprocess.run(["redis-cli", "-p", port, "XLEN", stream], capture_output=True, text=True, check=True)
    assert int(length.stdout) >= 6  # a batch cut short by the outage may be appended twice
