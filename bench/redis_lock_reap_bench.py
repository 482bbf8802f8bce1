"""The expired-lock reap of a worker on a large Redis store, this build beside others, in one run.

The store is filled once with N jobs (default 200,000, queue "backlog", a 100-byte payload) and a
few locks. Then, in alternating rounds, each build runs one worker for S seconds on queue "idle"
(it claims nothing) with the reap group on every maintenance pass and the cleanup group off. The
server logs every command of the run (slow log, threshold 0); from it the bench counts the reaps
and sums what they sent: SCAN calls over the lock pattern, lock index reads, lock scripts, and the
server time of those commands. A build's first run on the store may include a one-time walk that
enters the locks of an older store into the index; it is reported as a round of its own.

    python3 bench/redis_lock_reap_bench.py --url redis://127.0.0.1:6379/15 --other main=/work/pkg-main
        [--jobs 200000] [--seconds 10] [--rounds 2]

The database of the URL is emptied before the fill: give the bench one of its own.
"""

import argparse
import json
import subprocess
import sys

import redis

import builds

FILL = """
import sys
from korvel import _korvel
url, n = sys.argv[2], int(sys.argv[3])
queue = _korvel.RiDevuz(backend="redis", db_url=url)
for at in range(0, n, 1000):
    k = min(1000, n - at)
    queue.enqueue_batch(["noop"] * k, [bytes(100)] * k, queues=["backlog"] * k)
for i in range(5):
    queue.acquire_lock("app-lock-%d" % i, "bench", ttl_ms=3_600_000)
"""

RUN = """
import sys, threading, time
from korvel import _korvel
url, seconds = sys.argv[2], float(sys.argv[3])
queue = _korvel.RiDevuz(backend="redis", db_url=url, scheduler_reap_interval=1,
                        scheduler_cleanup_interval=1_000_000)
threading.Timer(seconds, queue.request_shutdown).start()
queue.run_worker({"noop": lambda: None}, [], threads=1, queues=["idle"])
"""

SLOWLOG_LEN = 2_000_000


def reap_figures(entries, prefix="korvel:"):
    """Reaps and their commands from slow log entries (oldest first)."""
    lock_pattern, index, flag = prefix + "lock:*", prefix + "locks:by_expiry", prefix + "locks:by_expiry:backfilled"
    out = {"reaps": 0, "scan": 0, "index_reads": 0, "scripts": 0, "commands": 0, "server_us": 0}
    for entry in entries:
        command = entry["command"]  # the words joined by spaces
        micros, words = entry["duration"], (command.decode() if isinstance(command, bytes) else command).split(" ")
        name = words[0].upper() if words else ""
        is_walk = name == "SCAN" and lock_pattern in words
        is_index_read = name == "ZRANGEBYSCORE" and words[1:2] == [index]
        is_flag = name == "GET" and words[1:2] == [flag]
        is_script = name == "EVALSHA" and any(w.startswith(prefix + "lock:") or w == index for w in words[3:])
        if not (is_walk or is_index_read or is_flag or is_script):
            continue
        # A reap starts with the flag read (this build) or a walk from cursor 0 (a build without it).
        if is_flag or (is_walk and words[1] == "0" and not out.get("_flag_seen")):
            out["reaps"] += 1
        if is_flag:
            out["_flag_seen"] = True
        out["scan"] += is_walk
        out["index_reads"] += is_index_read
        out["scripts"] += is_script
        out["commands"] += 1
        out["server_us"] += micros
    out.pop("_flag_seen", None)
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=200_000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=2)
    args = builds.parse(parser)
    sides = builds.builds(args)
    server = redis.Redis.from_url(args.url)
    server.flushdb()
    builds.child(None, ["-c", FILL, "fill", args.url, str(args.jobs)]).wait()
    print(f"store: {args.jobs} jobs, {server.dbsize()} keys", flush=True)
    results = []
    for round_no in range(args.rounds + 1):
        for name, where in sides:
            server.config_set("slowlog-max-len", SLOWLOG_LEN)
            server.config_set("slowlog-log-slower-than", 0)
            server.slowlog_reset()
            rc = builds.child(where, ["-c", RUN, "run", args.url, str(args.seconds)]).wait()
            server.config_set("slowlog-log-slower-than", 10000)
            entries = list(reversed(server.slowlog_get(SLOWLOG_LEN)))
            server.config_set("slowlog-max-len", 128)
            server.slowlog_reset()
            if rc != 0:
                sys.exit(f"{name}: the worker run failed ({rc})")
            figures = reap_figures(entries)
            figures.update(build=name, round="first" if round_no == 0 else round_no, logged=len(entries))
            reaps = max(figures["reaps"], 1)
            figures["per_reap"] = {k: round(figures[k] / reaps, 1) for k in ("scan", "index_reads", "scripts", "commands",
                                                                              "server_us")}
            results.append(figures)
            print(json.dumps(figures), flush=True)
    server.flushdb()


if __name__ == "__main__":
    main()
