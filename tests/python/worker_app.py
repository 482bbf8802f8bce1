"""A worker process for the process tests: `python worker_app.py DB WORKER_ID MARKER_DIR`.

Task "block" blocks until the file MARKER_DIR/release exists (on its first attempt it also writes
MARKER_DIR/started); later attempts return at once. Task "stepped" runs the durable step "a" (which
appends "a" to MARKER_DIR/effects and answers this process's id), writes MARKER_DIR/a-committed and, on
its first attempt, blocks there for good; a later attempt goes on with step "b" and returns the
answers of both steps. On Ctrl-C the process prints "interrupted",
enqueues one more job, prints whether the scheduler claimed it within two seconds, and exits with
the interrupted task still running."""

import os
import sys
import time

import korvel.worker
from korvel import _korvel, context, steps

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


def stepped():
    def effect(name):
        with open(os.path.join(markers, "effects"), "a") as f:
            f.write(name + "\n")
        return os.getpid()

    s = steps.current()
    a = s.run("a", effect, "a")
    open(os.path.join(markers, "a-committed"), "w").close()
    if context.current().retry_count == 0:
        while True:
            time.sleep(0.01)
    return a, s.run("b", effect, "b")


queue = _korvel.RiDevuz(db, workers=2, scheduler_reap_interval=1)
print("ready", flush=True)
try:
    korvel.worker.run(queue, {"block": block, "stepped": stepped}, [], worker_id=worker_id, heartbeat_interval=0.2)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    late = queue.enqueue("block", payload()).id
    time.sleep(2.0)
    print("late job", query(db, "SELECT status FROM jobs WHERE id = ?", late)[0][0], flush=True)
    # The interrupted "block" task is still running: the process must exit cleanly all the same.
