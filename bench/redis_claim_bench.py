"""A Redis worker's throughput on no-op jobs beside the time the server spends per job, against
another build in the same run.

Each run empties the database, enqueues N no-op jobs (`enqueue_batch`, 1,000 per call), resets the
server's command statistics and starts one worker process (`run_worker`, native pool, W threads),
with default claims or with `scheduler_batch_size=64`; the clock runs from the worker's start until
the last job has left the store. From `INFO commandstats` a run reports
  - `jobs/s`: N over the run's seconds;
  - `script us/job`: the server's time in EVALSHA (every claim, fence and settle script) per job;
  - `server us/job`: the server's time in all commands per job;
  - `us/script`: the server's time per EVALSHA call.
Both sides run in alternating rounds (the order flips every round); a figure is the median of its
rounds and a ratio the median of the per-round ratios of this build over the other.

Besides (--scenarios), the claims that pass over entries, each run on a fresh database:
  - `held`: one worker (2 threads, 1 async slot) with one kind full (`threads`: both threads held,
    BACKLOG sync jobs waiting; `slots`: the async slot held, BACKLOG async jobs waiting) for 5 s;
    then a job of the other kind is enqueued. Reports the longest claim script (SLOWLOG, ms),
    the worst PING of another client in a process of its own (ms) and how long the job took to
    start (ms);
  - `delayed`: BACKLOG jobs delayed by an hour, an idle worker for 5 s: longest claim script and
    worst PING;
  - `reaped`: the same, with the worker's maintenance reaping every second (its expiry sweep reads
    every pending job): the longest command of any kind (SLOWLOG, ms, and its name) and worst PING;
  - `waiting`: WAITING jobs waiting for a dependency the worker holds (one of its 2 threads), the
    other thread idle for 5 s, then a job enqueued behind them: longest claim script, worst PING
    and how long that job took to start (ms);
  each of these also reports `scripts/s`, the server's script calls per second while the worker
  waits (its claims walking the queue again show there);
  - `backlog30`: 100,000 pending no-op jobs, one worker of 4 threads for 30 s, an app with and
    without an `async def` task it never enqueues, at the default claim and at batch 64: jobs done.

--other-python names the interpreter of another build (a venv with that build's korvel installed,
say one built from an older commit), so two builds are compared in one run; given more than once,
each other build is compared with this one in the same rounds; without it only this build runs.
The interpreter running this script is this build's.

    python3 bench/redis_claim_bench.py redis://127.0.0.1:6379/15 [--jobs 20000] [--workers 4]
        [--rounds 3] [--paths default,64] [--other-python /path/to/venv/bin/python]
        [--scenarios throughput,held,delayed,reaped,waiting,backlog30] [--backlogs 50000,200000]
        [--waiting 10000]

The database of the URL is emptied before every run: give the bench one of its own.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time

# Seconds a run of the passed-over scenarios may take.
RUN_LIMIT = 240

WORKER = """
import json, sys, threading, time
import cloudpickle, redis
from korvel import _korvel
url, jobs, workers, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
r = redis.Redis.from_url(url)
r.flushdb()
options = {"scheduler_batch_size": batch} if batch else {}
queue = _korvel.RiDevuz(backend="redis", db_url=url, workers=workers, **options)
body = cloudpickle.dumps(((), None))
for first in range(0, jobs, 1000):
    n = min(1000, jobs - first)
    queue.enqueue_batch(["noop"] * n, [body] * n)
def noop():
    return None
def stop_when_done():
    while r.zcard("korvel:jobs:all"):
        time.sleep(0.01)
    done.append(time.perf_counter())
    queue.request_shutdown()
done = []
r.config_resetstat()
start = time.perf_counter()
threading.Thread(target=stop_when_done, daemon=True).start()
queue.run_worker({"noop": noop}, [], threads=workers)
stats = r.info("commandstats")
r.flushdb()
scripts = stats.get("cmdstat_evalsha", {"calls": 0, "usec": 0})
server_usec = sum(v["usec"] for k, v in stats.items() if k not in ("cmdstat_flushdb", "cmdstat_info"))
print(json.dumps({"seconds": done[0] - start, "script_usec": scripts["usec"], "script_calls": scripts["calls"],
                  "server_usec": server_usec}))
"""


PASSED_OVER = """
import asyncio, json, sys, threading, time
import cloudpickle, redis
from korvel import _korvel
url, scenario, backlog, option = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
r = redis.Redis.from_url(url)
r.flushdb()
body = cloudpickle.dumps(((), None))
def enqueue_many(task, n, **lists):
    for first in range(0, n, 1000):
        k = min(1000, n - first)
        queue.enqueue_batch([task] * k, [body] * k, **{name: [v] * k for name, v in lists.items()})
release, started, marked = threading.Event(), [], []
def hold():
    started.append(1)
    release.wait(120)
async def hold_async():
    started.append(1)
    while not release.is_set():
        await asyncio.sleep(0.01)
def noop():
    return None
async def noop_async():
    return None
def mark():
    marked.append(time.perf_counter())
async def mark_async():
    marked.append(time.perf_counter())
for f in (hold_async, noop_async, mark_async):
    f._korvel_is_async = True
registry = {"hold": hold, "hold_async": hold_async, "noop": noop, "noop_async": noop_async, "mark": mark,
            "mark_async": mark_async}
out = {}
if scenario == "backlog30":
    queue = _korvel.RiDevuz(backend="redis", db_url=url, workers=4,
                            **({"scheduler_batch_size": int(option[1:].split("-")[0])} if option.startswith("b") else {}))
    enqueue_many("noop", backlog)
    if option.endswith("-sync"):
        registry = {"noop": noop}
    else:
        registry = {"noop": noop, "unused": noop_async}
    def stop():
        time.sleep(30)
        out["done in 30 s"] = backlog - r.zcard("korvel:queue:default:pending") - r.scard("korvel:jobs:status:1")
        queue.request_shutdown()
    threading.Thread(target=stop, daemon=True).start()
    queue.run_worker(registry, [], threads=4)
    print(json.dumps(out))
    sys.exit(0)
queue = _korvel.RiDevuz(backend="redis", db_url=url, workers=2,
                        **({"scheduler_reap_interval": 5} if scenario == "reaped" else {}))
if scenario == "held" and option == "threads":
    queue.enqueue("hold", body, priority=900)
    queue.enqueue("hold", body, priority=900)
    enqueue_many("noop", backlog)
elif scenario == "held":
    queue.enqueue("hold_async", body, priority=900)
    enqueue_many("noop_async", backlog)
elif scenario == "waiting":
    dependency = queue.enqueue("hold", body, priority=900)
    for _ in range(backlog):
        queue.enqueue("noop", body, depends_on=[dependency.id])
else:
    enqueue_many("noop", backlog, delay_seconds_list=3600.0)
r.config_set("slowlog-log-slower-than", 500)
r.config_set("slowlog-max-len", 100000)
r.slowlog_reset()
PINGER = (
    "import select, sys, time, redis\\n"
    "r, worst = redis.Redis.from_url(sys.argv[1]), 0.0\\n"
    "while not select.select([sys.stdin], [], [], 0)[0]:\\n"
    "    t = time.perf_counter()\\n"
    "    r.ping()\\n"
    "    worst = max(worst, time.perf_counter() - t)\\n"
    "    time.sleep(0.002)\\n"
    "print(worst)\\n")
import subprocess
pinger = subprocess.Popen([sys.executable, "-c", PINGER, url], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          text=True)
def script_calls():
    return r.info("commandstats").get("cmdstat_evalsha", {"calls": 0})["calls"]
def drive():
    while scenario in ("held", "waiting") and len(started) < (2 if option == "threads" else 1):
        time.sleep(0.01)
    calls, waited = script_calls(), time.perf_counter()
    time.sleep(5)
    out["scripts/s"] = (script_calls() - calls) / (time.perf_counter() - waited)
    if scenario in ("held", "waiting"):
        enqueued = time.perf_counter()
        queue.enqueue("mark" if scenario == "waiting" or option == "slots" else "mark_async", body)
        while not marked and time.perf_counter() - enqueued < 60:
            time.sleep(0.001)
        out["start ms"] = (marked[0] - enqueued) * 1000 if marked else None
    release.set()
    queue.request_shutdown()
threading.Thread(target=drive, daemon=True).start()
queue.run_worker(registry, [], threads=2, async_concurrency=1)
claims = [e["duration"] for e in r.slowlog_get(100000)
          if e["command"].split()[0].upper() == b"EVALSHA" and e["command"].split()[2:3] in ([b"3"], [b"4"])
          and e["command"].split()[3].endswith(b":pending")]
out["longest claim ms"] = max(claims, default=0) / 1000
if scenario == "reaped":
    longest = max(r.slowlog_get(100000), key=lambda e: e["duration"], default=None)
    out["longest command ms"] = longest["duration"] / 1000 if longest else 0
    out["longest command"] = longest["command"].split()[0].decode() if longest else None
out["worst PING ms"] = float(pinger.communicate("stop\\n")[0]) * 1000
r.config_set("slowlog-log-slower-than", 10000)
r.config_set("slowlog-max-len", 128)
r.flushdb()
print(json.dumps(out))
"""


def passed_over_run(python, url, scenario, backlog, option):
    """One run's figures; {"gave up": seconds} when the run took too long (the server is then freed
    of the script it runs, when it can be)."""
    try:
        out = subprocess.run([python, "-c", PASSED_OVER, url, scenario, str(backlog), option], capture_output=True,
                             text=True, cwd=tempfile.gettempdir(), timeout=RUN_LIMIT)
    except subprocess.TimeoutExpired:
        import redis

        client = redis.Redis.from_url(url)
        for _ in range(600):
            try:
                client.script_kill()
            except redis.ResponseError:
                pass
            try:
                client.flushdb()
                break
            except redis.ResponseError:
                time.sleep(0.5)
        return {"gave up": RUN_LIMIT}
    if out.returncode != 0:
        sys.exit(f"the {scenario} run of {python} failed:\n{out.stderr[-4000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def passed_over(builds, url, scenarios, backlogs, waiting):
    runs = []
    if "held" in scenarios:
        runs += [("held", n, kind) for n in backlogs for kind in ("threads", "slots")]
    if "delayed" in scenarios:
        runs += [("delayed", backlogs[0], "-")]
    if "reaped" in scenarios:
        runs += [("reaped", n, "-") for n in backlogs]
    if "waiting" in scenarios:
        runs += [("waiting", waiting, "-")]
    if "backlog30" in scenarios:
        runs += [("backlog30", 100000, f"{path}-{app}") for path in ("default", "b64") for app in ("sync", "async")]
    for scenario, backlog, option in runs:
        for name, python in builds:
            print(f"{scenario:>9} {backlog:>7} {option:>13} {name:>6} {passed_over_run(python, url, scenario, backlog, option)}",
                  flush=True)


def one_run(python, url, jobs, workers, batch):
    out = subprocess.run([python, "-c", WORKER, url, str(jobs), str(workers), str(batch)], capture_output=True,
                         text=True, cwd=tempfile.gettempdir())
    if out.returncode != 0:
        sys.exit(f"the worker process of {python} failed:\n{out.stderr[-4000:]}")
    run = json.loads(out.stdout.strip().splitlines()[-1])
    return {
        "jobs/s": jobs / run["seconds"],
        "script us/job": run["script_usec"] / jobs,
        "server us/job": run["server_usec"] / jobs,
        "us/script": run["script_usec"] / max(run["script_calls"], 1),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url")
    parser.add_argument("--jobs", type=int, default=20000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--paths", default="default,64", help="claim paths: default and/or a batch size")
    parser.add_argument("--other-python", action="append", default=[],
                        help="interpreter of another build (repeatable)")
    parser.add_argument("--scenarios", default="throughput", help="throughput, held, delayed, reaped, waiting, backlog30")
    parser.add_argument("--backlogs", default="50000,200000", help="jobs waiting in the held and delayed runs")
    parser.add_argument("--waiting", type=int, default=10000, help="jobs waiting for a dependency in the waiting run")
    args = parser.parse_args()
    others = args.other_python
    builds = [("this", sys.executable)] + [("other" if len(others) == 1 else f"other{i + 1}", python)
                                           for i, python in enumerate(others)]
    for name, python in builds[1:]:
        print(f"{name}: {python}")
    scenarios = args.scenarios.split(",")
    passed_over(builds, args.url, scenarios, [int(n) for n in args.backlogs.split(",")], args.waiting)
    if "throughput" not in scenarios:
        return
    columns = ("jobs/s", "script us/job", "server us/job", "us/script")
    print(f"{'path':>8} {'build':>6} " + " ".join(f"{c:>14}" for c in columns))
    for path in args.paths.split(","):
        batch = 0 if path == "default" else int(path)
        rows = {name: [] for name, _ in builds}
        for round_no in range(args.rounds):
            order = builds if round_no % 2 == 0 else list(reversed(builds))
            for name, python in order:
                rows[name].append(one_run(python, args.url, args.jobs, args.workers, batch))
        for name, _ in builds:
            medians = [statistics.median(row[c] for row in rows[name]) for c in columns]
            print(f"{path:>8} {name:>6} " + " ".join(f"{m:14.1f}" for m in medians))
        for name, _ in builds[1:]:
            ratios = [statistics.median(a[c] / b[c] for a, b in zip(rows["this"], rows[name])) for c in columns]
            label = "ratio" if len(builds) == 2 else f"/{name}"
            print(f"{path:>8} {label:>6} " + " ".join(f"{r:13.2f}x" for r in ratios))


if __name__ == "__main__":
    main()
