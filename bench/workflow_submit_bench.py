"""Workflow submission beside a batch enqueue of as many jobs, per backend, side by side in one run.

On each backend (SQLite on a fresh file; PostgreSQL on a fresh schema when a URL is given):
  - korvel `submit_workflow` of a 20-step DAG (step i waits for steps i-1 and i-3): one call finds
    the stored definition again, stores the run and its 20 nodes, and enqueues the 20 step jobs
    with their dependencies;
  - korvel `enqueue_batch` of 20 jobs per call (the same tasks and payloads), the floor a
    submission is measured against (a batch carries no dependencies);
  - korvel `enqueue` of the same 20 jobs one by one with the same dependencies.
The sides alternate `--rounds` times, each on a fresh store; the median of each side is reported in
milliseconds per call, with submission / batch from those medians.

    python3 bench/workflow_submit_bench.py [--calls 300] [--pg-calls 150] [--rounds 3]
                                           [--pg-url URL]   (default: $KORVEL_TEST_PG_URL; none skips)
                                           [--dir DIRECTORY] (SQLite files; default the system temp dir)
"""

import argparse
import os
import statistics
import tempfile
import time

from korvel import _korvel
from topic_publish_bench import PAYLOAD, Stores

STEPS = [(f"step{i:02d}", [f"step{j:02d}" for j in (i - 1, i - 3) if j >= 0]) for i in range(20)]
TASKS = [f"bench.task{i:02d}" for i in range(20)]


def dag():
    builder = _korvel.PyWorkflowBuilder()
    for (name, after), task in zip(STEPS, TASKS):
        builder.add_step(name, task, after=after)
    return builder.serialize()


def ms_per_call(calls, seconds):
    return seconds * 1000 / calls


def run_submit(stores, calls):
    queue = stores.open()
    dag_bytes, metadata = dag()
    payloads = {name: PAYLOAD for name, _ in STEPS}
    queue.submit_workflow("bench", 1, dag_bytes, metadata, payloads)
    start = time.perf_counter()
    for _ in range(calls):
        queue.submit_workflow("bench", 1, dag_bytes, metadata, payloads)
    return ms_per_call(calls, time.perf_counter() - start)


def run_batch(stores, calls):
    queue = stores.open()
    payloads = [PAYLOAD] * len(TASKS)
    queue.enqueue_batch(TASKS, payloads)
    start = time.perf_counter()
    for _ in range(calls):
        queue.enqueue_batch(TASKS, payloads)
    return ms_per_call(calls, time.perf_counter() - start)


def enqueue_chain(queue):
    ids = {}
    for (name, after), task in zip(STEPS, TASKS):
        ids[name] = queue.enqueue(task, PAYLOAD, depends_on=[ids[a] for a in after] or None).id


def run_chain(stores, calls):
    queue = stores.open()
    enqueue_chain(queue)
    start = time.perf_counter()
    for _ in range(calls):
        enqueue_chain(queue)
    return ms_per_call(calls, time.perf_counter() - start)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=300, help="calls of each SQLite run")
    parser.add_argument("--pg-calls", type=int, default=150, help="calls of each PostgreSQL run")
    parser.add_argument("--rounds", type=int, default=3, help="alternating runs of each side")
    parser.add_argument("--pg-url", default=os.environ.get("KORVEL_TEST_PG_URL"), help="PostgreSQL URL")
    parser.add_argument("--dir", default=None, help="directory for the SQLite files")
    args = parser.parse_args()

    backends = [("sqlite", args.calls)]
    if args.pg_url:
        backends.append(("postgres", args.pg_calls))
    with tempfile.TemporaryDirectory(prefix="korvel-workflow-bench-", dir=args.dir) as directory:
        for backend, calls in backends:
            stores = Stores(backend, directory, args.pg_url)
            sides = {"submit": [], "batch": [], "chain": []}
            for _ in range(args.rounds):
                sides["submit"].append(run_submit(stores, calls))
                sides["batch"].append(run_batch(stores, calls))
                sides["chain"].append(run_chain(stores, calls))
            submit, batch, chain = (statistics.median(sides[k]) for k in ("submit", "batch", "chain"))
            print(f"{backend}: 20 jobs per call, {calls} calls, median of {args.rounds}")
            print(f"  korvel submit_workflow (20-step DAG)          {submit:8.2f} ms/call")
            print(f"  korvel enqueue_batch (20 jobs)                {batch:8.2f} ms/call")
            print(f"  korvel enqueue x20 with the same dependencies {chain:8.2f} ms/call")
            print(f"  submission / batch                            {submit / batch:8.2f}")
    if not args.pg_url:
        print("postgres: skipped (no --pg-url and KORVEL_TEST_PG_URL unset)")


if __name__ == "__main__":
    main()
