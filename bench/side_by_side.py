"""What the side-by-side queue benchmarks share: their arguments, a fresh store per run on each
backend, the timed loop of calls and the alternating rounds with their medians.

A benchmark script imports this module from its own folder (run it as `python3 bench/<script>.py`).
"""

import argparse
import contextlib
import os
import statistics
import tempfile
import time
import uuid

import cloudpickle

from korvel import _korvel

PAYLOAD = cloudpickle.dumps(((), {}))


class Stores:
    """Opens a queue on a fresh store of one backend per call."""

    def __init__(self, backend, directory, url):
        self.backend = backend
        self.directory = directory
        self.url = url
        self.count = 0

    def open(self):
        self.count += 1
        if self.backend == "sqlite":
            return _korvel.RiDevuz(os.path.join(self.directory, f"bench-{self.count}.db"))
        return _korvel.RiDevuz(backend="postgres", db_url=self.url, schema="bench_" + uuid.uuid4().hex[:12])


def arguments(doc, calls, pg_calls):
    """The command line of a script whose docstring is `doc`, with its default numbers of calls."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--calls", type=int, default=calls, help="calls of each SQLite run")
    parser.add_argument("--pg-calls", type=int, default=pg_calls, help="calls of each PostgreSQL run")
    parser.add_argument("--rounds", type=int, default=3, help="alternating runs of each side")
    parser.add_argument("--pg-url", default=os.environ.get("KORVEL_TEST_PG_URL"), help="PostgreSQL URL")
    parser.add_argument("--dir", default=None, help="directory for the SQLite files")
    return parser.parse_args()


@contextlib.contextmanager
def backends(args):
    """(name, calls, Stores) of SQLite and, with a URL, PostgreSQL; the SQLite files go when done."""
    with tempfile.TemporaryDirectory(prefix="korvel-bench-", dir=args.dir) as directory:
        chosen = [("sqlite", args.calls)]
        if args.pg_url:
            chosen.append(("postgres", args.pg_calls))
        yield [(name, calls, Stores(name, directory, args.pg_url)) for name, calls in chosen]
    if not args.pg_url:
        print("postgres: skipped (no --pg-url and KORVEL_TEST_PG_URL unset)")


def timed_calls(call, calls):
    """Seconds taken by `calls` calls of `call`, after one untimed call."""
    call()
    start = time.perf_counter()
    for _ in range(calls):
        call()
    return time.perf_counter() - start


def medians(sides, rounds):
    """Runs every side (name -> function giving one figure) in turn, `rounds` times over; the median
    figure of each side, by name."""
    figures = {name: [] for name in sides}
    for _ in range(rounds):
        for name, run in sides.items():
            figures[name].append(run())
    return {name: statistics.median(values) for name, values in figures.items()}
