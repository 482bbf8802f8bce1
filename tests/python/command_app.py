"""An app for `python -m korvel.worker command_app:app` in the process tests; its database is
$KORVEL_TEST_DB. Task "short" sleeps 2 ms; task "slow" writes $KORVEL_TEST_MARKERS/<n>-started,
sleeps the given seconds, then writes <n>-done. "greet" is an async task, "fails" raises."""

import asyncio
import os
import time

from korvel import Korvel

app = Korvel(os.environ["KORVEL_TEST_DB"], workers=4)
MARKERS = os.environ.get("KORVEL_TEST_MARKERS", ".")


@app.task(name="short")
def short():
    time.sleep(0.002)


@app.task(name="slow")
def slow(n, seconds):
    open(os.path.join(MARKERS, f"{n}-started"), "w").close()
    time.sleep(seconds)
    open(os.path.join(MARKERS, f"{n}-done"), "w").close()


@app.task(name="greet")
async def greet():
    await asyncio.sleep(0.001)
    return "hello"


@app.task(name="fails")
def fails():
    raise ValueError("no good")
