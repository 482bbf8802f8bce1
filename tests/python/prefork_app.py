"""The app prefork children of the tests import ("prefork_app:app"). PREFORK_TEST_DB names the
queue file the children open for their durable steps."""

import os
import sys
import time

from korvel import _korvel, context, steps

# A slow app import (PREFORK_IMPORT_DELAY seconds) keeps the children from taking jobs for a while.
time.sleep(float(os.environ.get("PREFORK_IMPORT_DELAY", "0")))


def whoami():
    return os.getpid(), os.environ.get("KORVEL_CLAIM_OWNER"), sys.argv[1:]


def kill_self():
    os.kill(os.getpid(), 9)


def hang_first():
    if context.current().retry_count == 0:
        while True:
            time.sleep(0.05)
    return "second attempt"


def until_cancelled():
    """Runs until cancelled; leaves PREFORK_TEST_DB.<job id>.started once it runs in its child."""
    open(f"{os.environ['PREFORK_TEST_DB']}.{context.current().job_id}.started", "w").close()
    while True:
        time.sleep(0.01)


def sleep_for(seconds):
    """Sleeps `seconds`; leaves PREFORK_TEST_DB.<job id>.started once it runs in its child."""
    open(f"{os.environ['PREFORK_TEST_DB']}.{context.current().job_id}.started", "w").close()
    time.sleep(seconds)
    return seconds


def sleep_counted(seconds):
    """Sleeps `seconds`; appends the attempt and the child's pid to PREFORK_TEST_DB.<job id>.runs
    when it starts."""
    with open(f"{os.environ['PREFORK_TEST_DB']}.{context.current().job_id}.runs", "a") as runs:
        runs.write(f"{context.current().retry_count} {os.getpid()}\n")
    time.sleep(seconds)
    return seconds


def fails():
    raise ValueError("no good")


def stepped():
    s = steps.current()
    return s.run("a", lambda: "first") + s.run("b", lambda: "-second")


def reports():
    context.report_progress(40)
    context.log("info", "halfway", extra="d\u00e9tails")
    context.log("warning", "no extra")
    return "reported"


def raw_extra():
    # Escaped surrogates leave the child as the bytes they stand for, which are not UTF-8.
    context.log("info", "raw bytes", extra="caf\udce9 \udcff!")
    return "logged"


def metadata_size():
    return len(context.current().metadata)


def fails_at_length(n):
    raise ValueError("e" * n)


def logs_at_length(n):
    context.log("info", "l" * n)
    return n


class App:
    registry = {f.__name__: f for f in (whoami, kill_self, hang_first, until_cancelled, sleep_for, sleep_counted, fails, stepped,
                                        reports, raw_extra, metadata_size, fails_at_length,
                                        logs_at_length)}

    def __init__(self):
        self.engine = _korvel.RiDevuz(os.environ["PREFORK_TEST_DB"]) if "PREFORK_TEST_DB" in os.environ else None


app = App()
