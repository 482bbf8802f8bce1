"""The resident memory of a Redis worker over a large backlog of pending jobs it does not take yet.

The database is emptied and filled once with `--jobs` pending jobs (batch enqueues of 10,000, due
in an hour, so no claim takes them and the maintenance sweeps meet every one), then a worker
process of each build runs in turn on that same backlog for `--seconds` (idle: nothing is due),
and its resident set size is read every 0.5 s. Reported per build: the RSS after one second, the
highest, and at the end (MB), and the rounds' medians.

With `--other NAME=DIR` (repeatable) the same rounds also run, alternating, with the korvel
package found in DIR (for example main=/work/baseline), so builds are compared in one run.

    KORVEL_BENCH_REDIS_URL=redis://127.0.0.1:6379/15 \\
    python3 bench/redis_backlog_rss_bench.py [--jobs 1000000] [--seconds 60] [--rounds 1] [--keep] [--other NAME=DIR]

The database of the URL is emptied first, and at the end unless `--keep` is given; a database that
holds just the backlog of an earlier `--keep` run is used as it is. Give the bench a database of
its own, with room for the backlog (about 1 GB per million jobs).
"""

import argparse
import json
import os
import statistics
import sys
import threading
import time

import cloudpickle
import redis

import builds

BATCH = 10_000


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def fill(url, jobs):
    from korvel import _korvel

    client = redis.Redis.from_url(url)
    if client.zcard("korvel:jobs:all") == jobs and client.scard("korvel:jobs:status:0") == jobs:
        return
    client.flushdb(asynchronous=True)
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    body = cloudpickle.dumps(((), {}))
    for at in range(0, jobs, BATCH):
        n = min(BATCH, jobs - at)
        queue.enqueue_batch(["noop"] * n, [body] * n, delay_seconds_list=[3600.0] * n)


def worker(url, seconds):
    """Runs in a child process with the korvel package under test first on sys.path."""
    from korvel import _korvel

    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    threading.Timer(seconds, queue.request_shutdown).start()
    queue.begin_run()
    try:
        queue.run_worker({"noop": lambda: None}, [])
    finally:
        queue.end_run()


def run_worker(build_dir, url, seconds):
    child = builds.child(build_dir, [os.path.abspath(__file__), "--child", str(seconds), "--url", url])
    samples = []
    while child.poll() is None:
        try:
            samples.append(rss_mb(child.pid))
        except OSError:
            break
        time.sleep(0.5)
    if child.returncode != 0:
        sys.exit(f"the worker of {build_dir or 'this build'} exited with {child.returncode}")
    samples = [s for s in samples if s > 0]
    return {"start": samples[min(2, len(samples) - 1)], "peak": max(samples), "end": samples[-1]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=1_000_000)
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--keep", action="store_true", help="leave the backlog for the next run")
    parser.add_argument("--child", type=float)
    args = builds.parse(parser)
    if args.child is not None:
        worker(args.url, args.child)
        return
    contenders = builds.builds(args)
    started = time.perf_counter()
    fill(args.url, args.jobs)
    print(f"{args.jobs} pending jobs in place after {time.perf_counter() - started:.1f} s")
    results = {name: [] for name, _ in contenders}
    for _ in range(args.rounds):
        for name, where in contenders:
            row = run_worker(where, args.url, args.seconds)
            print(f"{name:>6} {json.dumps(row)}", flush=True)
            results[name].append(row)
    print(f"{'build':>6} {'start_mb':>9} {'peak_mb':>8} {'end_mb':>7}")
    for name, _ in contenders:
        rows = results[name]
        median = {k: statistics.median(row[k] for row in rows) for k in ("start", "peak", "end")}
        print(f"{name:>6} {median['start']:9.1f} {median['peak']:8.1f} {median['end']:7.1f}")
    if not args.keep:
        redis.Redis.from_url(args.url).flushdb(asynchronous=True)


if __name__ == "__main__":
    main()
