"""What a job's payload size costs on Redis: the claim of one job of a given payload size, and 20
small jobs queued behind it.

For each payload size, on an emptied database: one job carrying the payload (highest priority, so
it heads its queue) and 20 small jobs are enqueued, a native worker runs until all 21 are done, and
the run reports
  - `small_s`: seconds until the 20 small jobs were done (the worker's start included);
  - `claim_ms`: the longest claim script the server ran (SLOWLOG, the server's own clock);
  - `max_ms` and `max_cmd`: the longest command of any kind the server ran, and which it was.
Every command the server runs is a command nothing else runs while it runs, so `max_ms` is how long
the big job stalls every other client.

The korvel measured is the one the interpreter running the bench imports (install the checkout
into it first). With `--other DIR` the same rounds also run, alternating, with the korvel package
found in DIR (say /work/baseline, or another checkout's src/ with its built _korvel module linked
into src/korvel/), so two builds are compared in one run.

    KORVEL_BENCH_REDIS_URL=redis://127.0.0.1:6379/15 \
    python3 bench/redis_payload_bench.py [--sizes 1K,100K,1M,10M] [--rounds 3] [--other DIR]

The database of the URL is emptied before every round: give the bench one of its own.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import cloudpickle
import redis

SMALL = 20
UNITS = {"K": 1 << 10, "M": 1 << 20}


def parse_size(text):
    return int(text[:-1]) * UNITS[text[-1]] if text[-1] in UNITS else int(text)


def one_round(url, size):
    """Runs in a child process with the korvel package under test first on sys.path."""
    from korvel import _korvel

    r = redis.Redis.from_url(url)
    r.flushdb()
    r.config_set("slowlog-log-slower-than", 0)
    r.config_set("slowlog-max-len", 100000)
    queue = _korvel.RiDevuz(backend="redis", db_url=url, workers=4)
    queue.enqueue("work", cloudpickle.dumps((("x" * size,), {})), priority=900)
    small = [queue.enqueue("work", cloudpickle.dumps(((n,), {}))).id for n in range(SMALL)]
    big_done = threading.Event()
    times = {}

    def work(arg):
        if isinstance(arg, str):
            big_done.set()

    def stopper():
        while any(r.exists(f"korvel:job:{i}") for i in small):
            time.sleep(0.005)
        times["small"] = time.monotonic() - start
        big_done.wait(120)
        queue.request_shutdown()

    r.slowlog_reset()
    start = time.monotonic()
    thread = threading.Thread(target=stopper)
    thread.start()
    queue.begin_run()
    try:
        queue.run_worker({"work": work}, [])
    finally:
        queue.end_run()
        thread.join()
    entries = r.slowlog_get(100000)
    r.config_set("slowlog-log-slower-than", 10000)
    claims = [e for e in entries if b"Complete" in e["command"] and b"Running" in e["command"]]
    longest = max(entries, key=lambda e: e["duration"])
    r.flushdb()
    return {
        "small_s": times["small"],
        "claim_ms": max((e["duration"] for e in claims), default=0) / 1000,
        "max_ms": longest["duration"] / 1000,
        "max_cmd": longest["command"][:40].decode(errors="replace"),
    }


def run_child(package_dir, url, size):
    env = dict(os.environ, PYTHONPATH=package_dir) if package_dir else dict(os.environ)
    out = subprocess.run([sys.executable, __file__, "--child", str(size), "--url", url], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sizes", default="1K,100K,1M,10M")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--other")
    parser.add_argument("--url", default=os.environ.get("KORVEL_BENCH_REDIS_URL"))
    parser.add_argument("--child", type=int)
    args = parser.parse_args()
    if not args.url:
        sys.exit("set KORVEL_BENCH_REDIS_URL (the database is emptied) or pass --url")
    if args.child is not None:
        print(json.dumps(one_round(args.url, args.child)))
        return
    builds = [("this", None)] + ([("other", os.path.abspath(args.other))] if args.other else [])
    print(f"{'size':>6} {'build':>6} {'small_s':>8} {'claim_ms':>9} {'max_ms':>8}  max_cmd")
    for text in args.sizes.split(","):
        size = parse_size(text)
        results = {name: [] for name, _ in builds}
        for _ in range(args.rounds):
            for name, where in builds:
                results[name].append(run_child(where, args.url, size))
        for name, _ in builds:
            rows = results[name]
            median = {k: statistics.median(row[k] for row in rows) for k in ("small_s", "claim_ms", "max_ms")}
            worst = max(rows, key=lambda row: row["max_ms"])["max_cmd"]
            print(f"{text:>6} {name:>6} {median['small_s']:8.3f} {median['claim_ms']:9.1f} {median['max_ms']:8.1f}  {worst}")


if __name__ == "__main__":
    main()
