"""The maintenance reads of a large Redis store, this build beside others, in one run: the expired-
lock reap of a worker, or (--reads) the reads that must cost what they find, not the keyspace.

The store is filled once with N jobs (default 200,000, queue "backlog", a 100-byte payload) and a
few locks. Then, in alternating rounds, each build runs one worker for S seconds on queue "idle"
(it claims nothing) with the reap group on every maintenance pass and the cleanup group off. The
server logs every command of the run (slow log, threshold 0); from it the bench counts the reaps
and sums what they sent: SCAN calls over the lock pattern, lock index reads, lock scripts, and the
server time of those commands. A build's first run on the store may include a one-time walk that
enters the locks of an older store into the index; it is reported as a round of its own.

With --reads the store also holds 20 periodic schedules, 1,000 error histories (100 with a record
older than the default retention window) and --metrics metrics within the last hour, written as a
build before their indexes writes them. In alternating rounds each build runs each read once, in a
process of its own: `list_periodic()`, `get_metrics()` (the last hour) and `dry_run_retention()`
(which counts the old error records); the bench reports the call's seconds, the commands the
server logged for the process, their server time and the longest one. A build's first round may
include a one-time walk that enters an older store's records into an index.

    python3 bench/redis_lock_reap_bench.py --url redis://127.0.0.1:6379/15 --other main=/work/pkg-main
        [--jobs 200000] [--seconds 10] [--rounds 2] [--reads [--metrics 20000]]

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

FILL_READS = """
import json, sys, time
import redis
from korvel import _korvel
url, metrics = sys.argv[2], int(sys.argv[3])
queue = _korvel.RiDevuz(backend="redis", db_url=url)
for i in range(20):
    queue.register_periodic("every-minute-%d" % i, "noop", "0 * * * * *")
server, now = redis.Redis.from_url(url), int(time.time() * 1000)
p = server.pipeline(transaction=False)
for i in range(1000):
    at = 1000 if i < 100 else now
    p.rpush("korvel:job_errors:bench-%d" % i,
            json.dumps({"id": "e%d" % i, "job_id": "bench-%d" % i, "attempt": 1, "error": "x", "failed_at": at}))
for i in range(metrics):
    doc = {"id": "m%07d" % i, "task_name": "noop", "job_id": "j", "wall_time_ns": 1, "memory_bytes": 1,
           "succeeded": True, "recorded_at": now - i, "namespace": None}
    p.set("korvel:metric:m%07d" % i, json.dumps(doc))
    p.zadd("korvel:metrics:all", {"m%07d" % i: now - i})
    p.zadd("korvel:metrics:by_task:noop", {"m%07d" % i: now - i})
    if i % 5000 == 4999:
        p.execute()
p.execute()
"""

READ = """
import json, sys, time
from korvel import _korvel
url, call = sys.argv[2], sys.argv[3]
queue = _korvel.RiDevuz(backend="redis", db_url=url)
start = time.perf_counter()
if call == "list_periodic":
    got = len(queue.list_periodic())
elif call == "get_metrics":
    got = len(queue.get_metrics())
else:
    got = json.loads(queue.dry_run_retention())["counts"]["job_errors"]
print(json.dumps({"seconds": round(time.perf_counter() - start, 4), "got": got}))
"""

READS = ("list_periodic", "get_metrics", "dry_run_retention")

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


def logged(server, run):
    """run() with the server logging every command; (its result, the log oldest first)."""
    server.config_set("slowlog-max-len", SLOWLOG_LEN)
    server.config_set("slowlog-log-slower-than", 0)
    server.slowlog_reset()
    result = run()
    server.config_set("slowlog-log-slower-than", 10000)
    entries = list(reversed(server.slowlog_get(SLOWLOG_LEN)))
    server.config_set("slowlog-max-len", 128)
    server.slowlog_reset()
    return result, entries


def reads(args, sides, server):
    """Each read once per build and round, the builds alternating."""
    builds.child(None, ["-c", FILL_READS, "fill", args.url, str(args.metrics)]).wait()
    print(f"store with reads: {server.dbsize()} keys", flush=True)
    for round_no in range(args.rounds + 1):
        shift = round_no % len(sides)
        for name, where in sides[shift:] + sides[:shift]:
            for call in READS:
                result, entries = logged(server, lambda: builds.child_result(where, ["-c", READ, "read", args.url, call]))
                times = [e["duration"] for e in entries]
                result.update(build=name, call=call, round="first" if round_no == 0 else round_no,
                              commands=len(entries), server_us=sum(times), longest_us=max(times, default=0))
                print(json.dumps(result), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--jobs", type=int, default=200_000)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--reads", action="store_true", help="time the reads instead of a worker's reaps")
    parser.add_argument("--metrics", type=int, default=20_000)
    args = builds.parse(parser)
    sides = builds.builds(args)
    server = redis.Redis.from_url(args.url)
    server.flushdb()
    builds.child(None, ["-c", FILL, "fill", args.url, str(args.jobs)]).wait()
    print(f"store: {args.jobs} jobs, {server.dbsize()} keys", flush=True)
    if args.reads:
        reads(args, sides, server)
        server.flushdb()
        return
    results = []
    for round_no in range(args.rounds + 1):
        for name, where in sides:
            rc, entries = logged(server, lambda: builds.child(where, ["-c", RUN, "run", args.url, str(args.seconds)]).wait())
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
