"""Throughput of the prefork pool beside the native pool and Huey's process consumer.

Each contender gets a fresh SQLite file with N no-op jobs enqueued beforehand, and the clock runs
from the start of the consumer until every job is done:

- korvel prefork: `run_worker(pool="prefork")` with `workers` `korvel.prefork` children;
- korvel native: `run_worker` on the native pool with `workers` threads;
- Huey: a `Consumer` of a `SqliteHuey` with `workers` processes.

Usage (Huey is needed only here):  pip install huey cloudpickle
    python bench/prefork_bench.py [jobs=20000] [workers=4]
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import time

N = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
WORKERS = int(sys.argv[2]) if len(sys.argv) > 2 else 4

APP = "def noop():\n    return None\n\napp = {'noop': noop}\n"


def korvel_run(directory, pool):
    import cloudpickle
    from korvel import _korvel

    db = os.path.join(directory, f"korvel-{pool}.db")
    queue = _korvel.RiDevuz(db, workers=WORKERS)
    body = cloudpickle.dumps(((), None))
    for start in range(0, N, 1000):
        count = min(1000, N - start)
        queue.enqueue_batch(["noop"] * count, [body] * count)
    options = "pool='prefork', app_path='bench_app:app'" if pool == "prefork" else "async_concurrency=1"
    script = textwrap.dedent(f"""
        import sqlite3, threading, time
        from korvel import _korvel
        from bench_app import noop
        queue = _korvel.RiDevuz({db!r}, workers={WORKERS}, scheduler_batch_size=64)
        def stop_when_done():
            with sqlite3.connect({db!r}) as conn:
                while conn.execute("SELECT count(*) FROM jobs WHERE status IN (0, 1)").fetchone()[0]:
                    time.sleep(0.05)
            queue.request_shutdown()
        threading.Thread(target=stop_when_done, daemon=True).start()
        start = time.perf_counter()
        queue.run_worker({{"noop": noop}}, [], {options})
        print(time.perf_counter() - start)
    """)
    env = dict(os.environ, PYTHONPATH=directory + os.pathsep + os.environ.get("PYTHONPATH", ""),
               KORVEL_PYTHON=sys.executable)
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True, env=env,
                         cwd=directory)
    return float(out.stdout.split()[-1])


def huey_run(directory):
    from huey import SqliteHuey
    from huey.consumer import Consumer

    huey = SqliteHuey(filename=os.path.join(directory, "huey.db"))

    @huey.task()
    def noop():
        return None

    for _ in range(N):
        noop()
    consumer = Consumer(huey, workers=WORKERS, worker_type="process", periodic=False, check_worker_health=False,
                        initial_delay=0.001, backoff=1.0, max_delay=0.01)
    start = time.perf_counter()
    consumer.start()
    while huey.pending_count():
        time.sleep(0.01)
    consumer.stop(graceful=True)
    return time.perf_counter() - start


def main():
    results = {}
    with tempfile.TemporaryDirectory(prefix="korvel-bench-") as directory:
        with open(os.path.join(directory, "bench_app.py"), "w") as f:
            f.write(APP)
        contenders = (("korvel prefork", lambda d: korvel_run(d, "prefork")),
                      ("korvel native", lambda d: korvel_run(d, "native")), ("huey processes", huey_run))
        for name, run in contenders:
            try:
                results[name] = N / run(directory)
            except ImportError as exc:
                print(f"{name}: skipped ({exc})")
    for name, rate in results.items():
        print(f"{name:<16} {rate:>10.0f} jobs/s")
    prefork = results.get("korvel prefork")
    for other in ("korvel native", "huey processes"):
        if prefork and other in results:
            print(f"korvel prefork / {other}: {prefork / results[other]:.2f}x")


if __name__ == "__main__":
    main()
