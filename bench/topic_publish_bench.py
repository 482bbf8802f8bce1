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

import json

from side_by_side import PAYLOAD, arguments, backends, medians, timed_calls

TOPIC = "orders"
SUBSCRIPTIONS = [(f"sub{i:02d}", f"bench.handler{i:02d}", f"queue{i % 3}") for i in range(10)]


def run_publish(stores, calls):
    queue = stores.open()
    for name, task, queue_name in SUBSCRIPTIONS:
        queue.register_subscription(TOPIC, name, task, queue=queue_name)
    assert len(queue.publish(TOPIC, PAYLOAD)) == len(SUBSCRIPTIONS)
    return calls / timed_calls(lambda: queue.publish(TOPIC, PAYLOAD), calls)


def run_batch(stores, calls):
    queue = stores.open()
    tasks = [task for _, task, _ in SUBSCRIPTIONS]
    queues = [queue_name for _, _, queue_name in SUBSCRIPTIONS]
    notes = [json.dumps({"subscription": name, "topic": TOPIC}, separators=(",", ":"), sort_keys=True)
             for name, _, _ in SUBSCRIPTIONS]
    payloads = [PAYLOAD] * len(SUBSCRIPTIONS)
    return calls / timed_calls(lambda: queue.enqueue_batch(tasks, payloads, queues=queues, notes_list=notes), calls)


def main():
    args = arguments(__doc__, calls=2000, pg_calls=1000)
    with backends(args) as chosen:
        for backend, calls, stores in chosen:
            rates = medians({"publish": lambda: run_publish(stores, calls), "batch": lambda: run_batch(stores, calls)},
                            args.rounds)
            publish, batch = rates["publish"], rates["batch"]
            print(f"{backend}: {len(SUBSCRIPTIONS)} jobs per call, {calls} calls, median of {args.rounds}")
            print(f"  korvel publish (10 fanout subscriptions)   {publish:10.0f} calls/s")
            print(f"  korvel enqueue_batch (the same 10 jobs)    {batch:10.0f} calls/s")
            print(f"  publish / batch                            {publish / batch:10.2f}")


if __name__ == "__main__":
    main()
