"""Job listings over a large store: the time and the memory of one listing call on Redis beside
SQLite, for this build and another one in the same run.

For every size N a store is filled once per backend with N pending jobs (`enqueue_batch`, 1,000
per call, queues "q0" and "q1" in turn, a 100-byte payload); with --settled S, a worker first runs
the first S x N of them (no-op jobs) to completion, so the store also holds an archive. Then every listing runs in a process
of its own, once per build, on the same store:
  - `plain`: `list_jobs(limit=10)`;
  - `filtered`: `list_jobs(queue="q1", limit=10)`;
  - `status`: `list_jobs(status="pending", limit=10)`;
  - `deep`: `list_jobs(limit=1000, offset=N - 1000)`, the last page;
  - `keyset`: `list_jobs_after(limit=10)`;
  - `finished` and `finishedkey` (with --settled): `list_jobs(status="complete", limit=10)` and
    `list_jobs_after(status="complete", limit=10)`, a page of the archive's completed jobs;
  - `huge` (only when asked for): `list_jobs(limit=10**7)`, every job.
A run reports the call's seconds, the jobs it returned and the growth of the process's peak
resident memory over the call (VmHWM after it less VmRSS before it, MB). A call that takes longer
than --limit seconds is stopped and reported as such. Both builds see the same store and the
same pages: the bench checks that they return the same jobs (a status listing breaks ties in the
server's order of the set's members, which differs between a whole-set read and a scan).

--other-pythonpath names the folder holding another build's `korvel` package (put first on
PYTHONPATH, as /work/baseline holds main's), so two builds are compared in one run.

    python3 bench/redis_listing_bench.py redis://127.0.0.1:6379/15 [--sizes 300000,1000000]
        [--cases plain,filtered,status,deep,keyset] [--other-pythonpath /work/baseline]
        [--backends redis,sqlite] [--limit 400]

The database of the URL is emptied before each fill: give the bench one of its own.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

FILL = """
import sys
from korvel import _korvel
import redis
kind, where, n, settled = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if kind == "redis":
    redis.Redis.from_url(where).flushdb()
    queue = _korvel.RiDevuz(backend="redis", db_url=where)
else:
    queue = _korvel.RiDevuz(where)
def fill(first, last, payload):
    for at in range(first, last, 1000):
        k = min(1000, last - at)
        queue.enqueue_batch(["noop"] * k, [payload] * k, queues=["q%d" % ((at + i) % 2) for i in range(k)])
if settled:
    import threading, time, cloudpickle
    fill(0, settled, cloudpickle.dumps(((), None)))
    def stop_when_done():
        while queue.stats()["pending"] or queue.stats()["running"]:
            time.sleep(0.05)
        queue.request_shutdown()
    threading.Thread(target=stop_when_done, daemon=True).start()
    queue.run_worker({"noop": lambda: None}, [], threads=8, queues=["q0", "q1"])
fill(settled, n, bytes(100))
"""

LIST = """
import json, sys, time
from korvel import _korvel
kind, where, case, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
queue = _korvel.RiDevuz(backend="redis", db_url=where) if kind == "redis" else _korvel.RiDevuz(where)
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1]) / 1024
calls = {
    "plain": lambda: queue.list_jobs(limit=10),
    "filtered": lambda: queue.list_jobs(queue="q1", limit=10),
    "status": lambda: queue.list_jobs(status="pending", limit=10),
    "deep": lambda: queue.list_jobs(limit=1000, offset=n - 1000),
    "keyset": lambda: queue.list_jobs_after(limit=10)[0],
    "finished": lambda: queue.list_jobs(status="complete", limit=10),
    "finishedkey": lambda: queue.list_jobs_after(status="complete", limit=10)[0],
    "huge": lambda: queue.list_jobs(limit=10**7),
}
before = status("VmRSS")
start = time.perf_counter()
jobs = calls[case]()
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "jobs": len(jobs), "grew_mb": status("VmHWM") - before,
                  "page": [[j.created_at, j.id] for j in jobs]}))
"""


def run(code, args, pythonpath, limit):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
    try:
        done = subprocess.run([sys.executable, "-c", code, *map(str, args)], env=env, capture_output=True,
                              text=True, timeout=limit, check=True)
    except subprocess.TimeoutExpired:
        return None
    lines = done.stdout.strip().splitlines()
    return json.loads(lines[-1]) if lines else None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("url")
    parser.add_argument("--sizes", default="300000,1000000")
    parser.add_argument("--cases", default="plain,filtered,status,deep,keyset")
    parser.add_argument("--backends", default="redis,sqlite")
    parser.add_argument("--other-pythonpath", default=None)
    parser.add_argument("--limit", type=float, default=400)
    parser.add_argument("--settled", type=float, default=0,
                        help="the share of the jobs a worker runs to completion (archived) before the rest is enqueued")
    args = parser.parse_args()
    builds = [("this", None)] + ([("other", args.other_pythonpath)] if args.other_pythonpath else [])
    print(f"{'backend':8} {'N':>8} {'case':9} " + " ".join(f"{b + ' s':>9} {b + ' MB':>9}" for b, _ in builds))
    with tempfile.TemporaryDirectory() as tmp:
        for n in map(int, args.sizes.split(",")):
            for backend in args.backends.split(","):
                where = args.url if backend == "redis" else os.path.join(tmp, f"q{n}.db")
                started = time.perf_counter()
                run(FILL, [backend, where, n, int(n * args.settled)], None, None)
                print(f"# {backend} store of {n} jobs filled in {time.perf_counter() - started:.0f} s", flush=True)
                for case in args.cases.split(","):
                    results = [run(LIST, [backend, where, case, n], path, args.limit) for _, path in builds]
                    cells = []
                    for r in results:
                        cells.append(f"{'stopped':>9} {'':>9}" if r is None
                                     else f"{r['seconds']:9.2f} {r['grew_mb']:9.1f}")
                    pages = [r["page"] for r in results if r is not None]
                    note = ""
                    if any(p != pages[0] for p in pages):
                        times = [[c for c, _ in p] for p in pages]
                        note = "  other jobs of the same times" if all(t == times[0] for t in times) else "  DIFFERENT PAGES"
                    print(f"{backend:8} {n:8} {case:9} " + " ".join(cells) + note, flush=True)


if __name__ == "__main__":
    main()
