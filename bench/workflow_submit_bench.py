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

from korvel import _korvel
from side_by_side import PAYLOAD, arguments, backends, medians, timed_calls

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
    return ms_per_call(calls, timed_calls(lambda: queue.submit_workflow("bench", 1, dag_bytes, metadata, payloads),
                                          calls))


def run_batch(stores, calls):
    queue = stores.open()
    payloads = [PAYLOAD] * len(TASKS)
    return ms_per_call(calls, timed_calls(lambda: queue.enqueue_batch(TASKS, payloads), calls))


def enqueue_chain(queue):
    ids = {}
    for (name, after), task in zip(STEPS, TASKS):
        ids[name] = queue.enqueue(task, PAYLOAD, depends_on=[ids[a] for a in after] or None).id


def run_chain(stores, calls):
    queue = stores.open()
    return ms_per_call(calls, timed_calls(lambda: enqueue_chain(queue), calls))


def main():
    args = arguments(__doc__, calls=300, pg_calls=150)
    with backends(args) as chosen:
        for backend, calls, stores in chosen:
            ms = medians({"submit": lambda: run_submit(stores, calls), "batch": lambda: run_batch(stores, calls),
                          "chain": lambda: run_chain(stores, calls)}, args.rounds)
            submit, batch, chain = ms["submit"], ms["batch"], ms["chain"]
            print(f"{backend}: 20 jobs per call, {calls} calls, median of {args.rounds}")
            print(f"  korvel submit_workflow (20-step DAG)          {submit:8.2f} ms/call")
            print(f"  korvel enqueue_batch (20 jobs)                {batch:8.2f} ms/call")
            print(f"  korvel enqueue x20 with the same dependencies {chain:8.2f} ms/call")
            print(f"  submission / batch                            {submit / batch:8.2f}")


if __name__ == "__main__":
    main()
