"""The korvel demo: a queue on the embedded SQLite default, a few jobs and what an operator sees."""

import os
import tempfile

import cloudpickle

import korvel
from korvel import _korvel


def payload(*args, **kwargs) -> bytes:
    return cloudpickle.dumps((args, kwargs))


def main() -> None:
    print(f"korvel {korvel.__version__}")
    with tempfile.TemporaryDirectory(prefix="korvel-demo-") as directory:
        os.chdir(directory)
        os.mkdir(".korvel")
        queue = _korvel.RiDevuz()  # .korvel/korvel.db in the working directory
        print(repr(queue))

        welcome = queue.enqueue("emails.send_welcome", payload("ada@example.com"), queue="mail", priority=5)
        report = queue.enqueue("reports.build", payload(2026, month=12), delay_seconds=3600, metadata='{"team": "ops"}')
        queue.enqueue("reports.publish", payload(), depends_on=[report.id])
        queue.enqueue("cache.refresh", payload(), unique_key="cache")
        queue.enqueue("cache.refresh", payload(), unique_key="cache")  # the live job with the key is returned
        batch = queue.enqueue_batch(["thumbs.make"] * 3, [payload(n) for n in range(3)], queues=["media"] * 3)
        print(f"enqueued {welcome.id} and {len(batch)} more in one batch")

        print("\njobs, newest first:")
        for job in queue.list_jobs(limit=10):
            print(f"  {job.task_name:<22} queue={job.queue:<8} priority={job.priority} status={job.status}")
        print("jobs waiting for reports.build:", queue.get_dependents(report.id))

        print("\nstatistics:", queue.stats())
        print("per queue:", {name: counts["pending"] for name, counts in sorted(queue.stats_all_queues().items())})

        queue.pause_queue("media")
        print("paused queues:", queue.list_paused_queues())
        queue.register_periodic("nightly", "reports.build", "0 3 * * *", timezone="Europe/Amsterdam")
        print("periodic:", [(p["name"], p["cron_expr"], p["timezone"]) for p in queue.list_periodic()])
        print("lock taken:", queue.acquire_lock("deploy", "demo", ttl_ms=10_000))
        queue.set_setting("demo:greeting", "hello")
        print("setting:", queue.get_setting("demo:greeting"))
        print("cancelled pending media jobs:", queue.purge_queue("media"))
        print("replayed welcome mail as", queue.replay_job(welcome.id))
        os.chdir("/")


if __name__ == "__main__":
    main()
