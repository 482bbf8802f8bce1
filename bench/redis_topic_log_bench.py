"""A log topic on Redis beside redis-py doing the same stream work, side by side in one run.

On one redis-server (KORVEL_TEST_REDIS_URL, or --url; the database is emptied first):
  - korvel: `publish` of N messages to a topic read by one log subscription (each publish reads the
    topic's subscriptions and appends one stream entry), then `lease_topic_messages` in pages of
    100 with `ack_message` of every leased message, until the subscription has nothing left;
  - redis-py: the same N XADD calls on a stream of its own, then XRANGE pages of 100 over it; and,
    for scale, the same pages with one HSET of a marker per message (the one request per message
    that a per-message acknowledgement costs).
Each side runs `--rounds` times on an emptied database; the median of each is reported in messages
per second, with korvel / redis-py from those medians. A lease walks the stream from its first
entry, past the messages already acknowledged (the cleanup's topic trim removes those; none runs
here), so korvel's consume rate falls as --messages grows.

    python3 bench/redis_topic_log_bench.py [--messages 10000] [--page 100] [--rounds 3] [--url URL]
"""

import argparse
import os
import statistics
import time

import redis

from korvel import _korvel

TOPIC = "bench-events"
PAYLOAD = b"x" * 64


def rate(n, seconds):
    return n / seconds if seconds > 0 else float("inf")


def run_korvel(url, messages, page):
    queue = _korvel.RiDevuz(backend="redis", db_url=url)
    queue.register_subscription(TOPIC, "reader", "unused", mode="log")
    start = time.perf_counter()
    for _ in range(messages):
        queue.publish(TOPIC, PAYLOAD)
    publish = rate(messages, time.perf_counter() - start)

    consumed = 0
    start = time.perf_counter()
    while True:
        leased = queue.lease_topic_messages(TOPIC, "reader", page, 60000)
        if not leased:
            break
        for message in leased:
            assert queue.ack_message(TOPIC, "reader", message[0])
        consumed += len(leased)
    consume = rate(consumed, time.perf_counter() - start)
    assert consumed == messages, (consumed, messages)
    return publish, consume


def xrange_pages(client, stream, page, each=None):
    """Reads the stream in XRANGE pages of `page` entries, calling `each(entry_id)` for every entry;
    the rate in entries per second."""
    consumed = 0
    cursor = "-"
    start = time.perf_counter()
    while True:
        entries = client.xrange(stream, cursor, "+", count=page)
        if not entries:
            break
        if each is not None:
            for entry_id, _ in entries:
                each(entry_id)
        consumed += len(entries)
        cursor = "(" + entries[-1][0].decode()
    return consumed, rate(consumed, time.perf_counter() - start)


def run_redis_py(client, messages, page):
    stream = "rawbench:" + TOPIC
    start = time.perf_counter()
    for _ in range(messages):
        client.xadd(stream, {"payload": PAYLOAD, "created_at": int(time.time() * 1000)})
    publish = rate(messages, time.perf_counter() - start)

    consumed, consume = xrange_pages(client, stream, page)
    assert consumed == messages
    marked, with_marks = xrange_pages(client, stream, page, lambda entry_id: client.hset("rawbench:marks", entry_id, "acked"))
    assert marked == messages
    return publish, consume, with_marks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--messages", type=int, default=10000)
    parser.add_argument("--page", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--url", default=os.environ.get("KORVEL_TEST_REDIS_URL"))
    args = parser.parse_args()
    if not args.url:
        parser.error("a Redis URL is needed: --url or KORVEL_TEST_REDIS_URL")
    client = redis.Redis.from_url(args.url)

    results = {"korvel": [], "redis-py": []}
    for _ in range(args.rounds):
        client.flushdb()
        results["korvel"].append(run_korvel(args.url, args.messages, args.page))
        client.flushdb()
        results["redis-py"].append(run_redis_py(client, args.messages, args.page))
    client.flushdb()

    k = [statistics.median(r[i] for r in results["korvel"]) for i in range(2)]
    r = [statistics.median(x[i] for x in results["redis-py"]) for i in range(3)]
    print(f"{args.messages} messages, pages of {args.page}, median of {args.rounds} rounds (messages/s):")
    print(f"{'':12}{'publish':>12}{'consume':>12}")
    print(f"{'korvel':12}{k[0]:12.0f}{k[1]:12.0f}   (consume: lease + ack of each)")
    print(f"{'redis-py':12}{r[0]:12.0f}{r[1]:12.0f}   (consume: XRANGE pages)")
    print(f"{'korvel/raw':12}{k[0] / r[0]:12.2f}{k[1] / r[1]:12.2f}")
    print(f"{'redis-py':12}{'':12}{r[2]:12.0f}   (consume: XRANGE pages + one HSET per message)")
    print(f"{'korvel/that':12}{'':12}{k[1] / r[2]:12.2f}")


if __name__ == "__main__":
    main()
