"""The expiry sweep of a worker's reap pass on Redis behind a backlog, builds side by side in one run.

Per build and round (each round starting with the next build), in a child process on an emptied
database: `--pending` jobs without an expiry, scheduled an hour ahead (no claim takes them), and
`--expiring` jobs that expire during the measured run, then one worker process
(`run_worker`, reaping on every scheduler pass) for `--seconds`, after a warm run. Reported per build (medians of the
rounds), from the server's slow log with every command logged over the worker's run: the reap passes
(counted by the lock reaper's walks of the keyspace), and per pass the SSCANs of the Pending set, the
MGETs, the ZRANGEBYSCOREs of the expiry index and the server's time (ms, its own clock) of every
command but the lock reaper's keyspace SCAN (which every build runs alike); and the expiring jobs ended.
Before it a worker runs for a second (its first reap pass enters a store filled before any sweep
into the expiry index, once per store): its SSCAN calls and server time are reported as first_*.

    KORVEL_BENCH_REDIS_URL=redis://127.0.0.1:6379/15 \\
    python3 bench/redis_reap_bench.py [--pending 200000] [--expiring 100] [--seconds 4] [--rounds 3] \\
        [--other main=/work/pkg-main]

The database of the URL is emptied before every round: give the bench one of its own.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import textwrap

import cloudpickle
import redis

import builds

BATCH = 1000
# The worker run before the measured one, whose first reap pass completes the expiry index of a
# store filled before any sweep (once per store).
WARM_S = 1.0
# The most commands a worker's run may send (read back from the slow log).
LOGGED = 400_000


def one_round(url, pending, expiring, seconds):
    """Runs in a child process with the korvel package under test first on sys.path."""
    from korvel import _korvel

    r = redis.Redis.from_url(url)
    r.flushdb()
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    body = cloudpickle.dumps(((), {}))
    for at in range(0, pending, BATCH):
        n = min(BATCH, pending - at)
        queue.enqueue_batch(["noop"] * n, [body] * n, delay_seconds_list=[3600.0] * n)
    queue.enqueue_batch(["noop"] * expiring, [body] * expiring, delay_seconds_list=[3600.0] * expiring,
                        expires_list=[WARM_S + 3.0] * expiring)
    worker = textwrap.dedent(f"""
        import threading
        from korvel import _korvel
        queue = _korvel.RiDevuz(backend="redis", db_url={url!r}, scheduler_reap_interval=1)
        threading.Timer(SECONDS, queue.request_shutdown).start()
        queue.run_worker({{"noop": lambda: None}}, [], threads=1)
    """)

    def run_worker(for_seconds):
        """What the server ran during a worker's run: {(command, key): [calls, us]}, and the reap passes."""
        r.config_set("slowlog-log-slower-than", 0)
        r.config_set("slowlog-max-len", LOGGED)
        r.slowlog_reset()
        done = subprocess.run([sys.executable, "-c", worker.replace("SECONDS", repr(for_seconds))], capture_output=True,
                              text=True, cwd="/tmp", env=dict(os.environ), timeout=for_seconds + 600)
        r.config_set("slowlog-log-slower-than", 10000)
        if done.returncode != 0:
            sys.exit(f"the worker failed:\n{done.stderr[-4000:]}")
        log = r.slowlog_get(LOGGED)
        r.config_set("slowlog-max-len", 128)
        if len(log) >= LOGGED:
            sys.exit("the slow log overflowed: give fewer --seconds")
        seen, reaps = {}, 0
        for entry in log:
            words = entry["command"].split()
            name = words[0].upper().decode()
            if name == "SCAN":  # the lock reaper's walk of the keyspace, one walk from cursor 0 per pass
                reaps += words[1] == b"0"
                continue
            if name in ("SLOWLOG", "CONFIG"):
                continue
            row = seen.setdefault((name, words[1].decode(errors="replace") if len(words) > 1 else ""), [0, 0])
            row[0] += 1
            row[1] += entry["duration"]
        return seen, reaps

    def calls(seen, name, key=None):
        return sum(c for (n, k), (c, _) in seen.items() if n == name and (key is None or k == key))

    first, _ = run_worker(WARM_S)
    seen, reaps = run_worker(seconds)
    per = max(reaps, 1)
    out = {"reaps": reaps, "ended": r.zcard("korvel:archived:all"),
           "sscan_pending": calls(seen, "SSCAN", "korvel:jobs:status:0") / per, "mget": calls(seen, "MGET") / per,
           "zrangebyscore": calls(seen, "ZRANGEBYSCORE", "korvel:jobs:expiry") / per,
           "server_ms": sum(us for _, us in seen.values()) / per / 1000,
           "first_sscan": calls(first, "SSCAN", "korvel:jobs:status:0"),
           "first_server_ms": sum(us for _, us in first.values()) / 1000}
    r.flushdb()
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pending", type=int, default=200_000)
    parser.add_argument("--expiring", type=int, default=100)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--child", action="store_true")
    args = builds.parse(parser)
    if args.child:
        print(json.dumps(one_round(args.url, args.pending, args.expiring, args.seconds)))
        return
    argv = [os.path.abspath(__file__), "--child", "--url", args.url, "--pending", str(args.pending),
            "--expiring", str(args.expiring), "--seconds", str(args.seconds)]
    results = builds.alternate(args, args.rounds, lambda where: builds.child_result(where, argv))
    keys = ["reaps", "sscan_pending", "mget", "zrangebyscore", "server_ms", "ended", "first_sscan", "first_server_ms"]
    print(f"{args.pending} pending jobs without expiry, {args.expiring} expiring; per reap pass (medians of "
          f"{args.rounds} rounds)")
    print(f"{'build':<10}" + "".join(f"{k:>17}" for k in keys))
    for name, rows in results.items():
        print(f"{name:<10}" + "".join(f"{statistics.median(r[k] for r in rows):>17.1f}" for k in keys))


if __name__ == "__main__":
    main()
