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

--other-python names the interpreter of another build (a venv with that build's korvel installed,
say one built from an older commit), so two builds are compared in one run; without it only this
build runs. The interpreter running this script is this build's.

    python3 bench/redis_claim_bench.py redis://127.0.0.1:6379/15 [--jobs 20000] [--workers 4]
        [--rounds 3] [--paths default,64] [--other-python /path/to/venv/bin/python]

The database of the URL is emptied before every run: give the bench one of its own.
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile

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
    parser.add_argument("--other-python", help="interpreter of the other build")
    args = parser.parse_args()
    builds = [("this", sys.executable)] + ([("other", args.other_python)] if args.other_python else [])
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
        if len(builds) == 2:
            ratios = [statistics.median(a[c] / b[c] for a, b in zip(rows["this"], rows["other"])) for c in columns]
            print(f"{path:>8} {'ratio':>6} " + " ".join(f"{r:13.2f}x" for r in ratios))


if __name__ == "__main__":
    main()
