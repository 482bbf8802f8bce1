"""A burst of jobs into a running SQLite worker beside the same jobs enqueued before it starts.

Each run gets a fresh SQLite file and one worker process (`RiDevuz.run_worker`, native pool,
`workers` threads), with default claims and with `scheduler_batch_size=64`:

- prefilled: another process enqueues N no-op jobs (`enqueue_batch`, 1,000 per call), then the
  worker starts; the clock runs from the worker's start to its last task body;
- burst: the worker starts on the empty file, and once it has registered another process enqueues
  the N jobs; the clock runs from the producer's first call to the worker's last task body.

A run also reports "database is locked" as seen by the worker (its log) and by the producer (its
failed calls, which are counted and not retried), and, when the write-lock timer is built
(cmake -DKORVEL_BUILD_BENCH=ON builds build/bench/libkorvel_sqlite_write_lock_timer.so; or name it
in KORVEL_WRITE_LOCK_TIMER), the longest write transaction of the worker and of the producer.

The four runs of a round go in the opposite order every other round; a figure is the median of
its rounds, and a ratio the median of the ratios of one round. This build is the korvel the
interpreter running the bench imports (install the checkout into it first). --against=DIR adds the
worker and producer of another build as a second contender in the same rounds: DIR holds its
`korvel` package with its engine (say /work/baseline, or another checkout's src/ with its built
_korvel module linked into src/korvel/).

Usage: python3 bench/burst_bench.py [--jobs 50000] [--workers 4] [--rounds 3] [--against DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LOCKED = "database is locked"


def lock_timer():
    named = os.environ.get("KORVEL_WRITE_LOCK_TIMER")
    if named:
        return named
    built = os.path.join(ROOT, "build", "bench", "libkorvel_sqlite_write_lock_timer.so")
    return built if os.path.exists(built) else None


def environment(package_dir, out):
    """The environment of a process of the build in `package_dir` (None: the installed one)."""
    env = dict(os.environ, PYTHONPATH=package_dir) if package_dir else dict(os.environ)
    timer = lock_timer()
    if timer:
        env["LD_PRELOAD"] = os.path.abspath(timer)
        env["KORVEL_WRITE_LOCK_OUT"] = out
    return env


def longest_lock(out):
    """(longest write transaction ms, its first write's text) from the timer's file, or None."""
    try:
        with open(out) as f:
            rows = [line.rstrip("\n").split("\t") for line in f]
    except OSError:
        return None
    best = max(rows, key=lambda r: float(r[1]))
    return float(best[1]), best[4][:90]


PRODUCER = """
import sys, time
import cloudpickle
from korvel import _korvel
db, jobs = sys.argv[1], int(sys.argv[2])
queue = _korvel.RiDevuz(db)
body = cloudpickle.dumps(((), None))
failed = locked = 0
start = time.perf_counter()
for first in range(0, jobs, 1000):
    n = min(1000, jobs - first)
    try:
        queue.enqueue_batch(["noop"] * n, [body] * n)
    except Exception as exc:
        failed += n
        locked += "database is locked" in str(exc)
        print("enqueue_batch failed:", exc, file=sys.stderr)
print(start, failed, locked)
"""

WORKER = """
import os, sys, threading, time
from korvel import _korvel
db, workers, batch, expected_file = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
start = time.perf_counter()
options = {{"scheduler_batch_size": batch}} if batch else {{}}
queue = _korvel.RiDevuz(db, workers=workers, **options)
lock = threading.Lock()
marks = []
def noop():
    with lock:
        marks.append(time.perf_counter())
def stop_when_done():
    while True:
        time.sleep(0.05)
        try:
            with open(expected_file) as f:
                expected = int(f.read())
        except (OSError, ValueError):
            continue
        with lock:
            if len(marks) >= expected:
                break
    queue.request_shutdown()
threading.Thread(target=stop_when_done, daemon=True).start()
queue.run_worker({{"noop": noop}}, [], async_concurrency=1)
print(start, marks[-1] if marks else start, len(marks))
"""


def registered(db):
    import sqlite3

    try:
        conn = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=5)
        try:
            return conn.execute("SELECT count(*) FROM workers").fetchone()[0] > 0
        finally:
            conn.close()
    except sqlite3.Error:
        return False


def run(directory, package_dir, shape, batch, jobs, workers, tag):
    """One run: jobs/s, locked errors (worker log, producer calls), longest locks (worker, producer)."""
    db = os.path.join(directory, f"{tag}.db")
    expected = os.path.join(directory, f"{tag}.expected")
    worker_out, producer_out = db + ".worker-lock", db + ".producer-lock"
    produce = [sys.executable, "-c", PRODUCER, db, str(jobs)]
    work = [sys.executable, "-c", WORKER.format(), db, str(workers), str(batch or 0), expected]
    if shape == "prefilled":
        made = subprocess.run(produce, check=True, capture_output=True, text=True, cwd=directory,
                              env=environment(package_dir, producer_out))
        with open(expected, "w") as f:
            f.write(str(jobs - int(made.stdout.split()[1])))
        worker = subprocess.Popen(work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory,
                                  env=environment(package_dir, worker_out))
    else:
        worker = subprocess.Popen(work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory,
                                  env=environment(package_dir, worker_out))
        deadline = time.monotonic() + 60
        while not registered(db):
            if time.monotonic() > deadline or worker.poll() is not None:
                raise RuntimeError("the worker did not register: " + worker.communicate()[1][-2000:])
            time.sleep(0.05)
        made = subprocess.run(produce, check=True, capture_output=True, text=True, cwd=directory,
                              env=environment(package_dir, producer_out))
        with open(expected, "w") as f:
            f.write(str(jobs - int(made.stdout.split()[1])))
    out, err = worker.communicate(timeout=900)
    if worker.returncode != 0:
        raise RuntimeError(f"worker failed: {err[-2000:]}")
    worker_start, last, done = out.split()[-3:]
    produced_at, failed, locked_calls = made.stdout.split()[-3:]
    began = float(produced_at) if shape == "burst" else float(worker_start)
    return {
        "rate": int(done) / (float(last) - began),
        "worker_locked": err.count(LOCKED),
        "producer_locked": int(locked_calls),
        "producer_failed_jobs": int(failed),
        "worker_lock": longest_lock(worker_out),
        "producer_lock": longest_lock(producer_out),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=50000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--against", default=None, help="directory holding another build's korvel package (say a checkout's src/)")
    parser.add_argument("--dir", default=None, help="directory for the SQLite files")
    args = parser.parse_args()
    builds = [("this", None)] + ([("other", os.path.abspath(args.against))] if args.against else [])
    runs = [(build, dir_, shape, batch) for build, dir_ in builds for batch in (None, 64)
            for shape in ("prefilled", "burst")]
    results = {}
    if lock_timer() is None:
        print("longest write lock: not measured (cmake -DKORVEL_BUILD_BENCH=ON builds the timer)")
    with tempfile.TemporaryDirectory(prefix="korvel-burst-", dir=args.dir) as directory:
        for r in range(args.rounds):
            order = runs if r % 2 == 0 else list(reversed(runs))
            for build, package_dir, shape, batch in order:
                key = (build, shape, batch)
                tag = f"{build}-{shape}-{batch}-{r}"
                got = run(directory, package_dir, shape, batch, args.jobs, args.workers, tag)
                results.setdefault(key, []).append(got)
                print(f"round {r + 1}: {build:<5} {shape:<9} batch {batch or 'default':<7} "
                      f"{got['rate']:8.0f} jobs/s  locked: worker {got['worker_locked']}, producer "
                      f"{got['producer_locked']}  longest lock: worker {got['worker_lock']}, producer "
                      f"{got['producer_lock']}", flush=True)
    print(f"\n{'build':<6} {'claims':<8} {'prefilled':>10} {'burst':>10} {'burst/prefilled':>16} "
          f"{'locked':>7} {'longest lock ms (worker/producer)':>34}")
    for build, _ in builds:
        for batch in (None, 64):
            pre, bur = results[(build, "prefilled", batch)], results[(build, "burst", batch)]
            ratio = statistics.median(b["rate"] / p["rate"] for p, b in zip(pre, bur))
            locked = sum(x["worker_locked"] + x["producer_locked"] for x in pre + bur)
            worker_ms = max((x["worker_lock"][0] for x in pre + bur if x["worker_lock"]), default=float("nan"))
            producer_ms = max((x["producer_lock"][0] for x in pre + bur if x["producer_lock"]), default=float("nan"))
            print(f"{build:<6} {str(batch or 'default'):<8} {statistics.median(x['rate'] for x in pre):>10.0f} "
                  f"{statistics.median(x['rate'] for x in bur):>10.0f} {ratio:>15.2f}x {locked:>7} "
                  f"{worker_ms:>20.1f} / {producer_ms:.1f}")
    print("aim: burst >= 0.8x prefilled on both claim paths; no 'database is locked' anywhere")


if __name__ == "__main__":
    main()
