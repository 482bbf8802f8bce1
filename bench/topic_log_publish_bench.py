"""Publishing to log topics from concurrent publishers: messages per second, per backend, with two
builds compared side by side in one run.

Each run opens a fresh store (a new SQLite file; a new PostgreSQL schema when a URL is given) in a
child process, gives every topic one "log" subscription (so each publish appends to the topic's
log), starts the publishers as threads with a queue each, and times them until every publisher has
published `--messages` messages; publisher i publishes to topic i modulo the number of topics. The
scenarios are 1 and 8 publishers on one topic and on 8 topics: appends to one topic take turns, so
the 8-topic runs show whether that cost stays per topic.

With `--other [NAME=]DIR` (repeatable) every run also runs, alternating, with the korvel package
found in DIR (for example a baseline build of main, DIR/korvel); the figures are medians of
`--rounds` runs, with the ratio of this build to each other one.

    python3 bench/topic_log_publish_bench.py [--other main=/work/baseline] [--messages 400]
                                             [--pg-messages 200] [--rounds 3]
                                             [--pg-url URL]    (default: $KORVEL_TEST_PG_URL; none skips)
                                             [--dir DIRECTORY] (SQLite files; default the system temp dir)
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SCENARIOS = [(1, 1), (8, 1), (1, 8), (8, 8)]  # (publishers, topics)


def one_run(store, publishers, topics, messages):
    """Messages per second of `publishers` threads publishing `messages` each over `topics` topics."""
    from korvel import _korvel

    queues = [_korvel.RiDevuz(**store) for _ in range(publishers)]
    for t in range(topics):
        queues[0].register_subscription(f"topic{t}", "reader", "unused", mode="log")
    start = threading.Barrier(publishers + 1)

    def publish(n):
        q, topic = queues[n], f"topic{n % topics}"
        q.publish(topic, b"warm-up")
        start.wait()
        for i in range(messages):
            q.publish(topic, b"message %d" % i)

    threads = [threading.Thread(target=publish, args=(n,)) for n in range(publishers)]
    for t in threads:
        t.start()
    start.wait()
    began = time.perf_counter()
    for t in threads:
        t.join()
    return publishers * messages / (time.perf_counter() - began)


def run_child(package_dir, store, publishers, topics, messages):
    env = dict(os.environ)
    if package_dir:
        env["PYTHONPATH"] = package_dir
    else:
        env.pop("PYTHONPATH", None)
    plan = json.dumps({"store": store, "publishers": publishers, "topics": topics, "messages": messages})
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", plan], env=env, capture_output=True,
                         text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--other", action="append", default=[], metavar="[NAME=]DIR",
                        help="a directory holding another build's korvel package (repeatable)")
    parser.add_argument("--messages", type=int, default=400, help="messages per publisher on SQLite")
    parser.add_argument("--pg-messages", type=int, default=200, help="messages per publisher on PostgreSQL")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--pg-url", default=os.environ.get("KORVEL_TEST_PG_URL"))
    parser.add_argument("--dir", default=None)
    parser.add_argument("--child")
    args = parser.parse_args()
    if args.child:
        plan = json.loads(args.child)
        print(one_run(plan["store"], plan["publishers"], plan["topics"], plan["messages"]))
        return

    builds = [("this", None)]
    for text in args.other:
        name, _, where = text.rpartition("=")
        builds.append((name or os.path.basename(os.path.normpath(where)), os.path.abspath(where)))
    others = [name for name, _ in builds[1:]]
    with tempfile.TemporaryDirectory(prefix="korvel-bench-", dir=args.dir) as directory:
        stores = [("sqlite", args.messages, lambda: {"db_path": os.path.join(directory, uuid.uuid4().hex + ".db")})]
        if args.pg_url:
            stores.append(("postgres", args.pg_messages,
                           lambda: {"backend": "postgres", "db_url": args.pg_url,
                                    "schema": "bench_" + uuid.uuid4().hex[:12]}))
        for backend, messages, fresh in stores:
            print(f"{backend}: {messages} messages per publisher, median of {args.rounds} runs, messages/s")
            print(f"  {'publishers':>10} {'topics':>6} " + " ".join(f"{name:>9}" for name, _ in builds)
                  + "".join(f"  {'this/' + name:>12}" for name in others))
            for publishers, topics in SCENARIOS:
                rates = {name: [] for name, _ in builds}
                for _ in range(args.rounds):
                    for name, where in builds:
                        rates[name].append(run_child(where, fresh(), publishers, topics, messages))
                median = {name: statistics.median(values) for name, values in rates.items()}
                ratio = "".join(f"  {median['this'] / median[name]:12.2f}" for name in others)
                print(f"  {publishers:>10} {topics:>6} " + " ".join(f"{median[name]:9.0f}" for name, _ in builds)
                      + ratio)
    if not args.pg_url:
        print("postgres: skipped (no --pg-url and KORVEL_TEST_PG_URL unset)")


if __name__ == "__main__":
    main()
