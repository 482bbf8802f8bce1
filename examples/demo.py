"""The korvel demo: enqueue jobs on the embedded SQLite default and run them with a worker."""

import asyncio
import os
import tempfile
import threading

import korvel
from korvel.exceptions import TaskCancelledError


def main() -> None:
    print(f"korvel {korvel.__version__}")
    with tempfile.TemporaryDirectory(prefix="korvel-demo-") as directory:
        app = korvel.Korvel(os.path.join(directory, "korvel.db"), workers=4)
        seen = []

        @app.task("add")
        def add(a, b):
            seen.append(f"add({a}, {b}) = {a + b}")
            return a + b

        @app.task("greet")
        async def greet(name):
            await asyncio.sleep(0.01)
            seen.append(f"hello, {name}")

        @app.task("flaky", max_retries=0)
        def flaky():
            raise RuntimeError("this one fails for good")

        @app.task("withdrawn")
        def withdrawn():
            raise TaskCancelledError()

        @app.on_event
        def show(kind, data):
            print(f"  event {kind.value}: {data['task_name']}")

        jobs = [add.enqueue(2, 3), add.enqueue(40, 2), greet.enqueue("ada"), flaky.enqueue(), withdrawn.enqueue()]
        print(f"enqueued {len(jobs)} jobs; running a worker")

        def stop_when_done():
            ids = {job.id for job in jobs}
            while any(app.engine.get_job(i).status in ("pending", "running") for i in ids):
                threading.Event().wait(0.05)
            app.engine.request_shutdown()

        threading.Thread(target=stop_when_done).start()
        app.run_worker()
        for line in sorted(seen):
            print(" ", line)
        for job in jobs:
            stored = app.engine.get_job(job.id)
            print(f"  {stored.task_name:<10} {stored.status:<10} {(stored.error or '').splitlines()[0] if stored.error else ''}")


if __name__ == "__main__":
    main()
