"""The app of the fault run (`python -m korvel.worker fault_app:app`): SQLite file $KORVEL_FAULT_DB,
or the PostgreSQL server $KORVEL_FAULT_PG_URL (schema "faults"). Task "record" appends "<n> <pid>"
to $KORVEL_FAULT_CALLS, then works for 50 ms."""

import os
import time

from korvel import Korvel

OPTIONS = dict(workers=4, scheduler_reap_interval=1)
if "KORVEL_FAULT_PG_URL" in os.environ:
    app = Korvel(backend="postgres", db_url=os.environ["KORVEL_FAULT_PG_URL"], schema="faults", **OPTIONS)
else:
    app = Korvel(os.environ["KORVEL_FAULT_DB"], **OPTIONS)
CALLS = os.environ["KORVEL_FAULT_CALLS"]


@app.task(name="record")
def record(n):
    with open(CALLS, "a") as f:  # one short append: whole lines, whoever else writes
        f.write(f"{n} {os.getpid()}\n")
    time.sleep(0.05)
