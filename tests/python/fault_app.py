"""The app of the fault runs (`python -m korvel.worker fault_app:app`): SQLite file $KORVEL_FAULT_DB,
the PostgreSQL server $KORVEL_FAULT_PG_URL (schema "faults") or the Redis server
$KORVEL_FAULT_REDIS_URL, with $KORVEL_FAULT_WORKERS threads (4 by default). Task "record" appends
"<n> <pid>" to $KORVEL_FAULT_CALLS, then works for 50 ms; task "hold" does the same, then works for
`seconds`."""

import os
import time

from korvel import Korvel

OPTIONS = dict(workers=int(os.environ.get("KORVEL_FAULT_WORKERS", "4")), scheduler_reap_interval=1)
if "KORVEL_FAULT_PG_URL" in os.environ:
    app = Korvel(backend="postgres", db_url=os.environ["KORVEL_FAULT_PG_URL"], schema="faults", **OPTIONS)
elif "KORVEL_FAULT_REDIS_URL" in os.environ:
    app = Korvel(backend="redis", db_url=os.environ["KORVEL_FAULT_REDIS_URL"], **OPTIONS)
else:
    app = Korvel(os.environ["KORVEL_FAULT_DB"], **OPTIONS)
CALLS = os.environ["KORVEL_FAULT_CALLS"]


def note_call(n):
    with open(CALLS, "a") as f:  # one short append: whole lines, whoever else writes
        f.write(f"{n} {os.getpid()}\n")


@app.task(name="record")
def record(n):
    note_call(n)
    time.sleep(0.05)


@app.task(name="hold")
def hold(n, seconds):
    note_call(n)
    time.sleep(seconds)
