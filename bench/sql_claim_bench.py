"""Claims on SQLite and PostgreSQL behind a large backlog of another kind of job, against another
build in the same run.

The measurements, each in a fresh worker process per build (the order flips every round):
  - `throughput`: N pending sync `noop` jobs, one worker of W threads; the jobs done in S seconds,
    for the app with only `noop` and for the same app with an `async def` task it never enqueues
    (its claims for the async kind then pass the sync backlog on every poll), at the default
    claim and with `scheduler_batch_size=64`;
  - `async start`: a worker whose W threads are busy with sleeping sync jobs and B more waiting;
    an async job is enqueued and the time until its body runs is taken (median and worst of K);
  - `cpu`: the worker's CPU seconds per second while its threads sleep in sync jobs and B wait;
  - `behind_async`: A pending async jobs that stay pending (the async kind's one slot is held by a
    job that sleeps), for each A of --async-backlog; a sync job is enqueued after them and the time
    until its body runs is taken (median and worst of K): every claim of the sync kind is one of
    every task but the async ones;
  - `delayed`: D jobs delayed by an hour (--delayed) and an idle worker: its CPU seconds per second
    over S seconds, then the time until a job enqueued due now starts (median and worst of K);
  - `async_behind`: the W threads busy with sleeping sync jobs, B sync jobs waiting, and N async
    jobs (--async-jobs) enqueued behind them all: the async jobs done in S seconds (every claim of
    the async kind finds its jobs behind the sync backlog, and many of them);
  - `async_stream`: N pending sync `noop` jobs run by the W threads while async jobs are enqueued
    behind them at R a second (--async-rate) for S seconds: the sync jobs done a second, and how
    many of the async jobs started and how soon (median and worst), with every kind of room free
    most of the time (the claims of any task reach no async job before the sync backlog is gone);
    once with no other async job, once with --async-jobs async jobs enqueued behind the sync ones
    beforehand (how many of those ran too).

    python3 bench/sql_claim_bench.py [--backends sqlite,postgres] [--pg-url URL] [--jobs 100000]
        [--seconds 30] [--backlog 50000] [--workers 4] [--rounds 1] [--other-python /venv/bin/python]
        [--measure throughput,async_start,cpu,behind_async,delayed,async_behind]
        [--async-backlog 0,50000,100000,200000] [--delayed 50000] [--async-jobs 20000] [--async-rate 100]

The interpreter running this script is this build's; --other-python names another build's (a
venv with that build's korvel installed). PostgreSQL runs use a schema of their own, dropped after
the run (psql must be on PATH).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import uuid

WORKER = r"""
import asyncio, json, os, random, resource, sys, threading, time
import cloudpickle
from korvel import Korvel
cfg = json.loads(sys.argv[1])
options = {"workers": cfg["workers"]}
run_options = {"async_concurrency": 1} if cfg["measure"] == "behind_async" else {}
if cfg["batch"]:
    options["scheduler_batch_size"] = cfg["batch"]
if cfg["backend"] == "postgres":
    app = Korvel(None, backend="postgres", db_url=cfg["url"], schema=cfg["schema"], **options)
else:
    app = Korvel(cfg["path"], **options)
done = [0]
async_done = [0]
started = {}
hold = threading.Event()

@app.task("noop")
def noop():
    done[0] += 1

@app.task("snoop")
def snoop(marker):
    started[marker] = time.time()

@app.task("sleeper")
def sleeper():
    hold.wait(120)

if cfg["with_async"]:
    @app.task("anoop")
    async def anoop(marker=None):
        if marker is not None:
            started[marker] = time.time()
        else:
            async_done[0] += 1

    @app.task("aholder")
    async def aholder():
        while not hold.is_set():
            await asyncio.sleep(0.05)

body = cloudpickle.dumps(((), None))
def fill(task, n):
    for first in range(0, n, 1000):
        k = min(1000, n - first)
        app.engine.enqueue_batch([task] * k, [body] * k)

result = {}
def drive():
    try:
        t0 = time.time()
        if cfg["measure"] == "throughput":
            time.sleep(cfg["seconds"])
            result["done"] = done[0]
        elif cfg["measure"] == "async_behind":
            time.sleep(cfg["seconds"])  # from the worker's start: the sleepers take the threads at once
            result["done"] = async_done[0]
        elif cfg["measure"] == "async_stream":
            time.sleep(1.0)
            d0, sent = done[0], 0
            while time.time() - t0 - 1.0 < cfg["seconds"]:
                app.engine.enqueue("anoop", cloudpickle.dumps(((("s", sent, time.time()),), None)))
                sent += 1
                time.sleep(1.0 / cfg["async_rate"])
            result["sync_per_s"] = (done[0] - d0) / (time.time() - t0 - 1.0)
            time.sleep(0.5)
            result["sent"] = sent
            result["waits"] = [started[k] - k[2] for k in list(started) if isinstance(k, tuple)]
            result["backlog_done"] = async_done[0]
        else:
            deadline = time.time() + 30
            while time.time() < deadline and threading.active_count() < cfg["workers"]:
                time.sleep(0.05)
            time.sleep(2.0)  # the threads are busy in the sleepers and the backlog waits
            if cfg["measure"] == "delayed":
                r0, c0 = time.time(), resource.getrusage(resource.RUSAGE_SELF)
                time.sleep(cfg["seconds"])
                r1, c1 = time.time(), resource.getrusage(resource.RUSAGE_SELF)
                result["cpu_per_s"] = ((c1.ru_utime + c1.ru_stime) - (c0.ru_utime + c0.ru_stime)) / (r1 - r0)
            if cfg["measure"] in ("async_start", "behind_async", "delayed"):
                task = "anoop" if cfg["measure"] == "async_start" else "snoop"
                waits = []
                for i in range(cfg["samples"]):
                    at = time.time()
                    app.engine.enqueue(task, cloudpickle.dumps(((i,), None)))
                    while i not in started and time.time() - at < 30:
                        time.sleep(0.002)
                    waits.append(started.get(i, at + 30) - at)
                    # Spaced at random: an idle worker polls on a steady beat, which a fixed spacing
                    # would meet at one phase only.
                    time.sleep(0.2 + (random.random() * 0.2 if cfg["measure"] == "delayed" else 0))
                result["waits"] = waits
            else:
                r0, c0 = time.time(), resource.getrusage(resource.RUSAGE_SELF)
                time.sleep(cfg["seconds"])
                r1, c1 = time.time(), resource.getrusage(resource.RUSAGE_SELF)
                result["cpu_per_s"] = ((c1.ru_utime + c1.ru_stime) - (c0.ru_utime + c0.ru_stime)) / (r1 - r0)
    finally:
        hold.set()
        app.engine.request_shutdown()

if cfg["measure"] in ("throughput", "async_stream"):
    fill("noop", cfg["jobs"])
    if cfg["measure"] == "async_stream":
        fill("anoop", cfg["async_backlog"])
elif cfg["measure"] == "behind_async":
    fill("aholder", 1)
    fill("anoop", cfg["async_backlog"])
elif cfg["measure"] == "delayed":
    for first in range(0, cfg["delayed"], 1000):
        k = min(1000, cfg["delayed"] - first)
        app.engine.enqueue_batch(["noop"] * k, [body] * k, delay_seconds_list=[3600.0] * k)
else:
    fill("sleeper", cfg["workers"])
    fill("noop", cfg["backlog"])
    if cfg["measure"] == "async_behind":
        fill("anoop", cfg["async_jobs"])
threading.Thread(target=drive, daemon=True).start()
app.run_worker(workers=cfg["workers"], **run_options)
print(json.dumps(result))
"""


def run_one(python, cfg):
    with tempfile.TemporaryDirectory() as tmp:
        cfg = dict(cfg, path=os.path.join(tmp, "bench.db"), schema="bench_" + uuid.uuid4().hex[:12])
        try:
            out = subprocess.run([python, "-c", WORKER, json.dumps(cfg)], capture_output=True, text=True, cwd=tmp,
                                 timeout=600)
        finally:
            if cfg["backend"] == "postgres":
                subprocess.run(["psql", cfg["url"], "-q", "-c", f'DROP SCHEMA IF EXISTS "{cfg["schema"]}" CASCADE'],
                               capture_output=True)
    if out.returncode != 0:
        sys.exit(f"the worker process of {python} failed:\n{out.stderr[-4000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--backends", default="sqlite,postgres")
    parser.add_argument("--pg-url", default=os.environ.get("KORVEL_TEST_PG_URL"))
    parser.add_argument("--jobs", type=int, default=100_000)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--backlog", type=int, default=50_000)
    parser.add_argument("--workers", type=int, default=4)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--measure", default="throughput,async_start,cpu")
    parser.add_argument("--async-backlog", default="0,50000,100000,200000")
    parser.add_argument("--delayed", type=int, default=50_000)
    parser.add_argument("--async-jobs", type=int, default=20_000)
    parser.add_argument("--async-rate", type=float, default=100)
    parser.add_argument("--other-python")
    args = parser.parse_args()
    builds = [("this", sys.executable)] + ([("other", args.other_python)] if args.other_python else [])
    for backend in args.backends.split(","):
        if backend == "postgres" and not args.pg_url:
            print("postgres: skipped (no --pg-url or KORVEL_TEST_PG_URL)")
            continue
        base = {"backend": backend, "url": args.pg_url, "jobs": args.jobs, "seconds": args.seconds,
                "backlog": args.backlog, "workers": args.workers, "samples": args.samples, "delayed": args.delayed,
                "async_jobs": args.async_jobs, "async_rate": args.async_rate}
        for measure in args.measure.split(","):
            if measure == "throughput":
                shapes = [(batch, with_async, 0) for batch in (0, 64) for with_async in (False, True)]
            elif measure == "behind_async":
                shapes = [(batch, True, int(a)) for a in args.async_backlog.split(",") for batch in (0, 64)]
            elif measure == "async_stream":
                shapes = [(batch, True, a) for a in (0, args.async_jobs) for batch in (0, 64)]
            else:
                shapes = [(0, True, 0), (64, True, 0)]
            for batch, with_async, async_backlog in shapes:
                for r in range(args.rounds):
                    order = builds if r % 2 == 0 else list(reversed(builds))
                    for name, python in order:
                        cfg = dict(base, measure=measure, batch=batch, with_async=with_async,
                                   async_backlog=async_backlog)
                        got = run_one(python, cfg)
                        label = f"{backend:8} {measure:11} batch={batch or 'default':7} " \
                                f"{'with async' if with_async else 'sync only':10} {name:5}"
                        if measure == "behind_async":
                            w = sorted(got["waits"])
                            print(f"{label} {async_backlog:6} async ahead: sync start: median {w[len(w) // 2]:.3f} s, "
                                  f"worst {w[-1]:.3f} s", flush=True)
                        elif measure == "delayed":
                            w = sorted(got["waits"])
                            print(f"{label} {args.delayed} delayed: idle cpu {got['cpu_per_s']:.3f} CPU-s/s, "
                                  f"start of a due job: median {w[len(w) // 2]:.3f} s, worst {w[-1]:.3f} s", flush=True)
                        elif measure == "throughput":
                            print(f"{label} jobs done in {args.seconds:g} s: {got['done']}", flush=True)
                        elif measure == "async_behind":
                            print(f"{label} {args.backlog} sync ahead of {args.async_jobs} async: async jobs done "
                                  f"in {args.seconds:g} s: {got['done']}", flush=True)
                        elif measure == "async_stream":
                            w = sorted(got["waits"]) or [float("nan")]
                            print(f"{label} {args.async_rate:g} async/s behind {args.jobs} sync and {async_backlog} "
                                  f"async: sync {got['sync_per_s']:.0f} jobs/s; {got['backlog_done']} of the "
                                  f"{async_backlog} ran; async started {len(got['waits'])} of {got['sent']}, median "
                                  f"{w[len(w) // 2]:.3f} s, worst {w[-1]:.3f} s", flush=True)
                        elif measure == "async_start":
                            w = sorted(got["waits"])
                            print(f"{label} async start: median {w[len(w) // 2]:.3f} s, worst {w[-1]:.3f} s",
                                  flush=True)
                        else:
                            print(f"{label} cpu: {got['cpu_per_s']:.3f} CPU-s/s", flush=True)


if __name__ == "__main__":
    main()
