"""A burst of jobs into a running PostgreSQL worker beside the same jobs enqueued before it starts.

Each run gets a fresh schema on the server at URL and one worker process (`RiDevuz.run_worker`,
native pool, `workers` threads), with default claims and with `scheduler_batch_size=64`:

- prefilled: another process enqueues N no-op jobs (`enqueue_batch`, 1,000 per call), then the
  worker starts; the clock runs from the worker's start to its last task body;
- burst: the worker starts on the empty schema, and once it has registered another process enqueues
  the N jobs; the clock runs from the producer's first call to the worker's last task body.

Autovacuum is turned off for the schema's jobs table (pass --autovacuum to leave it on), so the
planner's statistics are only those the storage layer itself takes: on a live server autovacuum
analyzes a grown table within a minute or so, and a run then measures when it happened to look.

A run also reports the producer's failed calls and its longest `enqueue_batch` call (PostgreSQL
has no database-wide write lock: a long call is what a burst costs a producer), and the errors the
worker logged. A run that has not finished after --deadline seconds is stopped there and its rate
is the jobs done so far over the time taken ("stopped" beside it).

The four runs of a round go in the opposite order every other round; a figure is the median of
its rounds, and a ratio the median of the ratios of one round. This build is the korvel the
interpreter running the bench imports (install the checkout into it first). --against=DIR adds the
worker and producer of another build as a second contender in the same rounds: DIR holds its
`korvel` package with its engine (say /work/baseline, or another checkout's src/ with its built
_korvel module linked into src/korvel/).

Needs psql on PATH. Usage:
    python3 bench/pg_burst_bench.py URL [--jobs 20000] [--workers 4] [--rounds 3] [--against DIR]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time


OPEN = """
import sys
from korvel import _korvel
_korvel.RiDevuz(backend="postgres", db_url=sys.argv[1], schema=sys.argv[2], workers=1)
"""

PRODUCER = """
import sys, time
import cloudpickle
from korvel import _korvel
url, schema, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
queue = _korvel.RiDevuz(backend="postgres", db_url=url, schema=schema, workers=1)
body = cloudpickle.dumps(((), None))
failed = 0
longest = 0.0
start = time.perf_counter()
for first in range(0, jobs, 1000):
    n = min(1000, jobs - first)
    began = time.perf_counter()
    try:
        queue.enqueue_batch(["noop"] * n, [body] * n)
    except Exception as exc:
        failed += n
        print("enqueue_batch failed:", exc, file=sys.stderr)
    longest = max(longest, time.perf_counter() - began)
print(start, failed, longest * 1000)
"""

WORKER = """
import sys, threading, time
from korvel import _korvel
url, schema, workers, batch, expected_file, deadline = (sys.argv[1], sys.argv[2], int(sys.argv[3]),
                                                         int(sys.argv[4]), sys.argv[5], float(sys.argv[6]))
start = time.perf_counter()
options = {"scheduler_batch_size": batch} if batch else {}
queue = _korvel.RiDevuz(backend="postgres", db_url=url, schema=schema, workers=workers, **options)
lock = threading.Lock()
marks = []
stopped = []
def noop():
    with lock:
        marks.append(time.perf_counter())
def stop_when_done():
    while True:
        time.sleep(0.05)
        if time.perf_counter() - start > deadline:
            stopped.append(time.perf_counter())
            break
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
queue.run_worker({"noop": noop}, [], threads=workers)
end = stopped[0] if stopped else (marks[-1] if marks else start)
print(start, end, len(marks), 1 if stopped else 0)
"""


def psql(url, sql):
    out = subprocess.run(["psql", url, "-X", "-Atqc", sql], check=True, capture_output=True, text=True)
    return out.stdout.strip()


def environment(package_dir):
    """The environment of a process of the build in `package_dir` (None: the installed one)."""
    return dict(os.environ, PYTHONPATH=package_dir) if package_dir else dict(os.environ)


def run(url, directory, package_dir, shape, batch, args, tag):
    """One run: jobs/s, whether it was stopped at the deadline, the producer's failed jobs and its
    longest call, and the errors the worker logged."""
    schema = f"burst_{tag}_{os.getpid()}"
    expected = os.path.join(directory, f"{tag}.expected")
    env = environment(package_dir)
    psql(url, f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    subprocess.run([sys.executable, "-c", OPEN, url, schema], check=True, env=env, cwd=directory)
    if not args.autovacuum:
        psql(url, f'ALTER TABLE "{schema}".jobs SET (autovacuum_enabled = off)')
    produce = [sys.executable, "-c", PRODUCER, url, schema, str(args.jobs)]
    work = [sys.executable, "-c", WORKER, url, schema, str(args.workers), str(batch or 0), expected,
            str(args.deadline)]
    try:
        if shape == "prefilled":
            made = subprocess.run(produce, check=True, capture_output=True, text=True, cwd=directory, env=env)
            with open(expected, "w") as f:
                f.write(str(args.jobs - int(made.stdout.split()[1])))
            worker = subprocess.Popen(work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory,
                                      env=env)
        else:
            worker = subprocess.Popen(work, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=directory,
                                      env=env)
            deadline = time.monotonic() + 60
            while psql(url, f'SELECT count(*) FROM "{schema}".workers') == "0":
                if time.monotonic() > deadline or worker.poll() is not None:
                    raise RuntimeError("the worker did not register: " + worker.communicate()[1][-2000:])
                time.sleep(0.05)
            made = subprocess.run(produce, check=True, capture_output=True, text=True, cwd=directory, env=env)
            with open(expected, "w") as f:
                f.write(str(args.jobs - int(made.stdout.split()[1])))
        out, err = worker.communicate(timeout=args.deadline + 300)
        if worker.returncode != 0:
            raise RuntimeError(f"worker failed: {err[-2000:]}")
    finally:
        psql(url, f'DROP SCHEMA IF EXISTS "{schema}" CASCADE')
    worker_start, end, done, stopped = out.split()[-4:]
    produced_at, failed, longest_call = made.stdout.split()[-3:]
    began = float(produced_at) if shape == "burst" else float(worker_start)
    return {
        "rate": int(done) / (float(end) - began),
        "stopped": stopped == "1",
        "producer_failed_jobs": int(failed),
        "producer_longest_ms": float(longest_call),
        "worker_errors": sum(1 for line in err.splitlines() if "ERROR" in line or "error" in line),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("url")
    parser.add_argument("--jobs", type=int, default=20000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--deadline", type=float, default=60.0, help="seconds after which a run is stopped")
    parser.add_argument("--autovacuum", action="store_true", help="leave autovacuum on for the jobs table")
    parser.add_argument("--against", default=None, help="directory holding another build's korvel package (say a checkout's src/)")
    args = parser.parse_args()
    builds = [("this", None)] + ([("other", os.path.abspath(args.against))] if args.against else [])
    runs = [(build, dir_, shape, batch) for build, dir_ in builds for batch in (None, 64)
            for shape in ("prefilled", "burst")]
    results = {}
    with tempfile.TemporaryDirectory(prefix="korvel-pg-burst-") as directory:
        for r in range(args.rounds):
            order = runs if r % 2 == 0 else list(reversed(runs))
            for build, package_dir, shape, batch in order:
                tag = f"{build}_{shape}_{batch or 1}_{r}"
                got = run(args.url, directory, package_dir, shape, batch, args, tag)
                results.setdefault((build, shape, batch), []).append(got)
                print(f"round {r + 1}: {build:<5} {shape:<9} batch {batch or 'default':<7} "
                      f"{got['rate']:8.0f} jobs/s{' (stopped)' if got['stopped'] else ''}  producer: "
                      f"{got['producer_failed_jobs']} jobs failed, longest call {got['producer_longest_ms']:.0f} ms"
                      f"  worker errors: {got['worker_errors']}", flush=True)
    print(f"\n{'build':<6} {'claims':<8} {'prefilled':>10} {'burst':>10} {'burst/prefilled':>16} "
          f"{'failed':>7} {'longest producer call ms':>25}")
    for build, _ in builds:
        for batch in (None, 64):
            pre, bur = results[(build, "prefilled", batch)], results[(build, "burst", batch)]
            ratio = statistics.median(b["rate"] / p["rate"] for p, b in zip(pre, bur))
            failed = sum(x["producer_failed_jobs"] for x in pre + bur)
            longest = max(x["producer_longest_ms"] for x in bur)
            print(f"{build:<6} {str(batch or 'default'):<8} {statistics.median(x['rate'] for x in pre):>10.0f} "
                  f"{statistics.median(x['rate'] for x in bur):>10.0f} {ratio:>15.2f}x {failed:>7} "
                  f"{longest:>25.0f}")
    print("aim: burst >= 0.8x prefilled on both claim paths; no failed enqueue")


if __name__ == "__main__":
    main()
