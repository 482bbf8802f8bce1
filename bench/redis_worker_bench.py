"""korvel on Redis beside Huey's Redis storage and a raw redis-py pipeline, on one redis-server.

Not part of any test run. Every contender starts from an emptied database:

- single enqueue: N_SINGLE calls of `RiDevuz.enqueue` beside N_SINGLE calls of a Huey task (RedisHuey
  enqueue, one LPUSH each);
- batch enqueue: N jobs through `RiDevuz.enqueue_batch` (1,000 per call) beside a redis-py pipeline
  writing the same keys per job (document SET, the status, queue, task, namespace, all-jobs and
  pending indexes, one wake PUBLISH per 1,000), 1,000 jobs per pipeline;
- processing: N no-op jobs enqueued beforehand, the clock running from the start of the consumer
  until every job is done: one korvel worker process (`run_worker`, W threads, scheduler batch 64)
  beside Huey's consumer (W thread workers) on RedisHuey.

Usage (Huey and redis-py are needed only here):  pip install huey redis cloudpickle
    python bench/redis_worker_bench.py redis://127.0.0.1:6379/15 [jobs=20000] [workers=8]
The database of the URL is emptied (FLUSHDB) before each contender.
"""

import json
import os
import subprocess
import sys
import tempfile
import textwrap
import time
import uuid

import redis

from huey_runner import noop_task, timed_backlog

URL = sys.argv[1]
N = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
WORKERS = int(sys.argv[3]) if len(sys.argv) > 3 else 8
N_SINGLE = 5000


def flush():
    with redis.Redis.from_url(URL) as client:
        client.flushdb()


def report(name, count, seconds):
    print(f"{name:<44} {count:>7} in {seconds:7.3f} s = {count / seconds:>10.0f} /s")
    return count / seconds


def korvel_single():
    import cloudpickle
    from korvel import _korvel

    flush()
    queue = _korvel.RiDevuz(backend="redis", db_url=URL)
    body = cloudpickle.dumps(((), None))
    start = time.perf_counter()
    for _ in range(N_SINGLE):
        queue.enqueue("noop", body)
    return time.perf_counter() - start


def korvel_batch():
    import cloudpickle
    from korvel import _korvel

    flush()
    queue = _korvel.RiDevuz(backend="redis", db_url=URL)
    body = cloudpickle.dumps(((), None))
    start = time.perf_counter()
    for at in range(0, N, 1000):
        count = min(1000, N - at)
        queue.enqueue_batch(["noop"] * count, [body] * count)
    return time.perf_counter() - start


def korvel_process():
    korvel_batch()
    script = textwrap.dedent(f"""
        import threading, time
        import redis
        from korvel import _korvel
        queue = _korvel.RiDevuz(backend="redis", db_url={URL!r}, workers={WORKERS}, scheduler_batch_size=64)
        def noop():
            return None
        def stop_when_done():
            client = redis.Redis.from_url({URL!r})
            while client.zcard("korvel:jobs:all"):
                time.sleep(0.02)
            queue.request_shutdown()
        threading.Thread(target=stop_when_done, daemon=True).start()
        start = time.perf_counter()
        queue.run_worker({{"noop": noop}}, [], threads={WORKERS})
        print(time.perf_counter() - start)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, cwd=tempfile.gettempdir())
    if out.returncode != 0:
        sys.exit(f"the worker process failed:\n{out.stderr[-4000:]}")
    return float(out.stdout.split()[-1])


def raw_pipeline():
    """The keys of a korvel enqueue per job, written by redis-py pipelines of 1,000 jobs."""
    flush()
    now = int(time.time() * 1000)
    doc = {"id": "", "queue": "default", "task_name": "noop", "payload": [128, 4], "status": "Pending",
           "priority": 0, "created_at": now, "scheduled_at": now}
    with redis.Redis.from_url(URL) as client:
        start = time.perf_counter()
        for at in range(0, N, 1000):
            pipe = client.pipeline(transaction=False)
            for _ in range(min(1000, N - at)):
                job_id = str(uuid.uuid4())
                doc["id"] = job_id
                pipe.set(f"korvel:job:{job_id}", json.dumps(doc, separators=(",", ":")))
                pipe.sadd("korvel:jobs:status:0", job_id)
                pipe.zadd("korvel:queue:default:pending", {job_id: now + 10000000000000000})
                pipe.sadd("korvel:jobs:by_queue:default", job_id)
                pipe.sadd("korvel:jobs:by_task:noop", job_id)
                pipe.sadd("korvel:jobs:by_ns:-", job_id)
                pipe.zadd("korvel:jobs:all", {job_id: -now})
            pipe.publish("korvel:notify:-:default", now)
            pipe.execute()
        return time.perf_counter() - start


def huey_single():
    from huey import RedisHuey

    flush()
    noop, _ = noop_task(RedisHuey("bench", url=URL))
    start = time.perf_counter()
    for _ in range(N_SINGLE):
        noop()
    return time.perf_counter() - start


def huey_process():
    from huey import RedisHuey

    flush()
    return timed_backlog(RedisHuey("bench", url=URL), N, WORKERS)


def main():
    rates = {
        "korvel enqueue": report("korvel enqueue (one call per job)", N_SINGLE, korvel_single()),
        "huey enqueue": report("huey RedisHuey enqueue (one call per job)", N_SINGLE, huey_single()),
        "korvel batch": report("korvel enqueue_batch (1,000 per call)", N, korvel_batch()),
        "raw pipeline": report("redis-py pipeline, same keys (1,000 per call)", N, raw_pipeline()),
        "korvel worker": report(f"korvel native worker ({WORKERS} threads, batch 64)", N, korvel_process()),
        "huey worker": report(f"huey consumer ({WORKERS} thread workers)", N, huey_process()),
    }
    flush()
    for name, a, b, aim in (
        ("processing korvel / huey", "korvel worker", "huey worker", 2.0),
        ("single enqueue korvel / huey", "korvel enqueue", "huey enqueue", 1.0),
        ("batch enqueue korvel / raw pipeline", "korvel batch", "raw pipeline", 0.5),
    ):
        ratio = rates[a] / rates[b]
        print(f"{name:<44} {ratio:6.2f}x (aim {aim}x: {'met' if ratio >= aim else 'NOT met'})")


if __name__ == "__main__":
    os.environ.setdefault("PYTHONHASHSEED", "0")
    main()
