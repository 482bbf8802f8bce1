"""The client's CPU time per PostgreSQL call, against other builds in the same run.

Each round runs, in a fresh process per build (the order flips every round), a loop of N calls
that each take one round trip on a pooled connection: `get_job` of one stored job, and `stats`
(one statement). For each, the process's user and system CPU time per call (getrusage) and the
wall time per call. The server's own time is the same for every build; what differs is what the
client spends around the round trip (the checkout, the statement's sending, the wait for its
answer).

    python3 bench/pg_call_cpu_bench.py [--pg-url URL] [--calls 20000] [--rounds 5]
        [--other NAME=/path/to/python ...]

The interpreter running this script is this build's; each --other names another build's
interpreter (a venv with that build's korvel installed, or a wrapper setting its PYTHONPATH). The
runs use a schema of their own, dropped after the run (psql must be on PATH).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import uuid

CHILD = r"""
import json, resource, sys, time
from korvel import _korvel
cfg = json.loads(sys.argv[1])
q = _korvel.RiDevuz(backend="postgres", db_url=cfg["url"], schema=cfg["schema"])
job_id = q.enqueue("noop", b"x").id
calls = {"get_job": lambda: q.get_job(job_id), "stats": q.stats}
out = {}
for name, call in calls.items():
    for _ in range(500):  # the statements prepared, the pool settled
        call()
    r0, c0 = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
    for _ in range(cfg["calls"]):
        call()
    r1, c1 = time.perf_counter(), resource.getrusage(resource.RUSAGE_SELF)
    n = cfg["calls"]
    out[name] = {"user_us": (c1.ru_utime - c0.ru_utime) / n * 1e6, "sys_us": (c1.ru_stime - c0.ru_stime) / n * 1e6,
                 "wall_us": (r1 - r0) / n * 1e6}
print(json.dumps(out))
"""


def run_one(python, url, calls):
    schema = "bench_" + uuid.uuid4().hex[:12]
    try:
        out = subprocess.run([python, "-c", CHILD, json.dumps({"url": url, "schema": schema, "calls": calls})],
                             capture_output=True, text=True, timeout=600)
    finally:
        subprocess.run(["psql", url, "-q", "-c", f'DROP SCHEMA IF EXISTS "{schema}" CASCADE'], capture_output=True)
    if out.returncode != 0:
        sys.exit(f"the process of {python} failed:\n{out.stderr[-4000:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pg-url", default=os.environ.get("KORVEL_TEST_PG_URL"))
    parser.add_argument("--calls", type=int, default=20_000)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--other", action="append", default=[], help="NAME=/path/to/python")
    args = parser.parse_args()
    if not args.pg_url:
        sys.exit("give --pg-url or set KORVEL_TEST_PG_URL")
    builds = [("this", sys.executable)] + [tuple(o.split("=", 1)) for o in args.other]
    results = {name: [] for name, _ in builds}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else list(reversed(builds))
        for name, python in order:
            got = run_one(python, args.pg_url, args.calls)
            results[name].append(got)
            print(f"round {r + 1} {name}: " + ", ".join(
                f"{call} cpu {v['user_us'] + v['sys_us']:.1f} us (user {v['user_us']:.1f}, sys {v['sys_us']:.1f}), "
                f"wall {v['wall_us']:.1f} us" for call, v in got.items()), flush=True)
    print("medians per call:")
    for name, runs in results.items():
        for call in runs[0]:
            cpu = statistics.median(x[call]["user_us"] + x[call]["sys_us"] for x in runs)
            wall = statistics.median(x[call]["wall_us"] for x in runs)
            print(f"  {name:>8} {call:>8}: cpu {cpu:.1f} us, wall {wall:.1f} us")


if __name__ == "__main__":
    main()
