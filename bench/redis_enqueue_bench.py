"""Single and batch enqueue on Redis, builds side by side in one run.

Per build and round (each round starting with the next build), in a child process on an emptied database: `--single` calls of
`RiDevuz.enqueue`, then `--batch-jobs` jobs through `RiDevuz.enqueue_batch` (1,000 per call), each
after a short warm-up; with `--unique` every job carries a unique key of its own. Reported per build (medians of the rounds): the rate of each, and from the
server's command statistics the commands the server ran per single enqueue (those a script runs
included) and its time per single enqueue (us, the server's own clock). With a remembered walk in
the queue (a walk mark in the jobs' band) as a worker that walked a backlog leaves it.

With `--other NAME=DIR` (repeatable) the same rounds also run, alternating, with the korvel package
found in DIR (main=/work/baseline, old=/tmp/old/.venv/lib/python3.11/site-packages).

    KORVEL_BENCH_REDIS_URL=redis://127.0.0.1:6379/15 \\
    python3 bench/redis_enqueue_bench.py [--single 5000] [--batch-jobs 50000] [--rounds 5] [--unique] [--other NAME=DIR]

The database of the URL is emptied before every round: give the bench one of its own.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import cloudpickle
import redis

import builds

WARM = 200
BATCH = 1000
# Commands of the bench itself in the statistics.
OWN = ("cmdstat_info", "cmdstat_config|resetstat")


def one_round(url, single, batch_jobs, unique):
    """Runs in a child process with the korvel package under test first on sys.path."""
    from korvel import _korvel

    r = redis.Redis.from_url(url)
    r.flushdb()
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    body = cloudpickle.dumps(((), {}))
    r.hset("korvel:queue:default:pending:walks", "1000", "1.0e16")
    keys = iter(range(1 << 62))

    def key():
        return f"u{next(keys)}" if unique else None

    for _ in range(WARM):
        queue.enqueue("noop", body, unique_key=key())
    r.config_resetstat()
    started = time.perf_counter()
    for _ in range(single):
        queue.enqueue("noop", body, unique_key=key())
    single_s = time.perf_counter() - started
    stats = {k: v for k, v in r.info("commandstats").items() if k not in OWN}
    queue.enqueue_batch(["noop"] * BATCH, [body] * BATCH, unique_keys=[key() for _ in range(BATCH)])
    started = time.perf_counter()
    for at in range(0, batch_jobs, BATCH):
        n = min(BATCH, batch_jobs - at)
        queue.enqueue_batch(["noop"] * n, [body] * n, unique_keys=[key() for _ in range(n)])
    batch_s = time.perf_counter() - started
    r.flushdb()
    return {
        "single_per_s": single / single_s,
        "batch_per_s": batch_jobs / batch_s,
        "commands": sum(v["calls"] for v in stats.values()) / single,
        "server_us": sum(v["usec"] for v in stats.values()) / single,
    }


def run_child(build_dir, url, args):
    child = builds.child(build_dir, [os.path.abspath(__file__), "--child", "--url", url, "--single", str(args.single),
                                     "--batch-jobs", str(args.batch_jobs)] + ["--unique"] * args.unique,
                         stdout=subprocess.PIPE, text=True)
    out, _ = child.communicate()
    if child.returncode != 0:
        sys.exit(f"the round of {build_dir or 'this build'} exited with {child.returncode}")
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--single", type=int, default=5000)
    parser.add_argument("--batch-jobs", type=int, default=50_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--unique", action="store_true")
    parser.add_argument("--child", action="store_true")
    args = builds.parse(parser)
    if args.child:
        print(json.dumps(one_round(args.url, args.single, args.batch_jobs, args.unique)))
        return
    contenders = builds.builds(args)
    results = {name: [] for name, _ in contenders}
    for round_ in range(args.rounds):
        # Each round starts with another build, so none always runs on a warmer or quieter host.
        shift = round_ % len(contenders)
        for name, where in contenders[shift:] + contenders[:shift]:
            results[name].append(run_child(where, args.url, args))
    keys = ("single_per_s", "batch_per_s", "commands", "server_us")
    medians = {name: {k: statistics.median(row[k] for row in rows) for k in keys} for name, rows in results.items()}
    print(f"{'build':>8} {'single/s':>9} {'batch/s':>9} {'cmds/enq':>9} {'server_us':>10}")
    for name, m in medians.items():
        print(f"{name:>8} {m['single_per_s']:9.0f} {m['batch_per_s']:9.0f} {m['commands']:9.2f} {m['server_us']:10.1f}")
    this = medians["this"]
    for name, m in medians.items():
        if name != "this":
            print(f"this / {name}: single {this['single_per_s'] / m['single_per_s']:.3f}, "
                  f"batch {this['batch_per_s'] / m['batch_per_s']:.3f}")


if __name__ == "__main__":
    main()
