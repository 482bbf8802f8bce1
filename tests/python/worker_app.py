"""A worker process for the process tests: `python worker_app.py DB WORKER_ID MARKER_DIR`.

Task "block" blocks until the file MARKER_DIR/release exists (on its first attempt it also writes
MARKER_DIR/started); later attempts return at once. On Ctrl-C the process prints "interrupted",
enqueues one more job, and prints whether the scheduler claimed it within two seconds."""

import os
import sys
import time

import korvel.worker
from korvel import _korvel

from worker_support import payload, query

db, worker_id, markers = sys.argv[1:4]


def block():
    started = os.path.join(markers, "started")
    if os.path.exists(started):
        return "second attempt"
    open(started, "w").close()
    while not os.path.exists(os.path.join(markers, "release")):
        time.sleep(0.01)
    return "first attempt"


queue = _korvel.RiDevuz(db, workers=2, scheduler_reap_interval=1)
print("ready", flush=True)
try:
    korvel.worker.run(queue, {"block": block}, [], worker_id=worker_id, heartbeat_interval=0.2)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    late = queue.enqueue("block", payload()).id
    time.sleep(2.0)
    print("late job", query(db, "SELECT status FROM jobs WHERE id = ?", late)[0][0], flush=True)
    os._exit(0)
