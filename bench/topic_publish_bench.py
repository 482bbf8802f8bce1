"""Topic publish beside a batch enqueue of the same jobs, per backend, side by side in one run.

On each backend (SQLite on a fresh file; PostgreSQL on a fresh schema when a URL is given):
  - korvel `publish` to a topic with 10 active "fanout" subscriptions: one call reads the topic's
    subscriptions, looks the topic up among the declared ones (it has no log subscriber) and
    enqueues the 10 fan-out jobs in one batch;
  - korvel `enqueue_batch` of the same 10 jobs per call (the same task names, queues, payload and
    routing notes), the floor a publish is measured against.
The two alternate `--rounds` times, each run on a fresh store; the median of each side is reported
in calls per second, with publish / batch from those medians.

    python3 bench/topic_publish_bench.py [--calls 2000] [--pg-calls 1000] [--rounds 3]
                                         [--pg-url URL]   (default: $KORVEL_TEST_PG_URL; none skips)
                                         [--dir DIRECTORY] (SQLite files; default the system temp dir)
"""

import argparse
import json
import os
import statistics
import tempfile
import time
import uuid

import cloudpickle

from korvel import _korvel

PAYLOAD = cloudpickle.dumps(((), {}))
TOPIC = "orders"
SUBSCRIPTIONS = [(f"sub{i:02d}", f"bench.handler{i:02d}", f"queue{i % 3}") for i in range(10)]


class Stores:
    """Opens a queue on a fresh store of one backend per call."""

    def __init__(self, backend, directory, url):
        self.backend = backend
        self.directory = directory
        self.url = url
        self.count = 0

    def open(self):
        self.count += 1
        if self.backend == "sqlite":
            return _korvel.RiDevuz(os.path.join(self.directory, f"topic-{self.count}.db"))
        return _korvel.RiDevuz(backend="postgres", db_url=self.url, schema="bench_" + uuid.uuid4().hex[:12])


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def run_publish(stores, calls):
    queue = stores.open()
    for name, task, queue_name in SUBSCRIPTIONS:
        queue.register_subscription(TOPIC, name, task, queue=queue_name)
    assert len(queue.publish(TOPIC, PAYLOAD)) == len(SUBSCRIPTIONS)
    start = time.perf_counter()
    for _ in range(calls):
        queue.publish(TOPIC, PAYLOAD)
    return rate(calls, time.perf_counter() - start)


def run_batch(stores, calls):
    queue = stores.open()
    tasks = [task for _, task, _ in SUBSCRIPTIONS]
    queues = [queue_name for _, _, queue_name in SUBSCRIPTIONS]
    notes = [json.dumps({"subscription": name, "topic": TOPIC}, separators=(",", ":"), sort_keys=True)
             for name, _, _ in SUBSCRIPTIONS]
    payloads = [PAYLOAD] * len(SUBSCRIPTIONS)
    queue.enqueue_batch(tasks, payloads, queues=queues, notes_list=notes)
    start = time.perf_counter()
    for _ in range(calls):
        queue.enqueue_batch(tasks, payloads, queues=queues, notes_list=notes)
    return rate(calls, time.perf_counter() - start)


def compare(stores, calls, rounds):
    publish, batch = [], []
    for _ in range(rounds):
        publish.append(run_publish(stores, calls))
        batch.append(run_batch(stores, calls))
    return statistics.median(publish), statistics.median(batch)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2000, help="calls of each SQLite run")
    parser.add_argument("--pg-calls", type=int, default=1000, help="calls of each PostgreSQL run")
    parser.add_argument("--rounds", type=int, default=3, help="alternating runs of each side")
    parser.add_argument("--pg-url", default=os.environ.get("KORVEL_TEST_PG_URL"), help="PostgreSQL URL")
    parser.add_argument("--dir", default=None, help="directory for the SQLite files")
    args = parser.parse_args()

    backends = [("sqlite", args.calls)]
    if args.pg_url:
        backends.append(("postgres", args.pg_calls))
    with tempfile.TemporaryDirectory(prefix="korvel-topic-bench-", dir=args.dir) as directory:
        for backend, calls in backends:
            publish, batch = compare(Stores(backend, directory, args.pg_url), calls, args.rounds)
            print(f"{backend}: {len(SUBSCRIPTIONS)} jobs per call, {calls} calls, median of {args.rounds}")
            print(f"  korvel publish (10 fanout subscriptions)   {publish:10.0f} calls/s")
            print(f"  korvel enqueue_batch (the same 10 jobs)    {batch:10.0f} calls/s")
            print(f"  publish / batch                            {publish / batch:10.2f}")
    if not args.pg_url:
        print("postgres: skipped (no --pg-url and KORVEL_TEST_PG_URL unset)")


if __name__ == "__main__":
    main()
