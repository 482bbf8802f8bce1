"""The Redis-stream sink on a worker: a server that is away while jobs run holds nothing up, the
batch is retried, and delivery resumes once the server is back."""

import subprocess
import uuid

from events_support import queue_with, settled_total
from redis_support import own_redis  # noqa: F401 (a fixture)
from worker_support import payload, run_until, settled


def noop():
    return None


def test_delivery_resumes_after_the_server_comes_back(db, own_redis, monkeypatch):
    url, run, port, _ = own_redis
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
