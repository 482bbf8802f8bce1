"""The korvel builds a side-by-side benchmark runs in child processes: its own (the package the
interpreter running the benchmark imports) and others named on the command line as NAME=DIR, DIR
holding a `korvel` package with its built module (/work/baseline, a virtual environment's
site-packages)."""

import json
import os
import subprocess
import sys


def parse(parser):
    """The command line of `parser` with --other and --url (the Redis database the bench empties)."""
    parser.add_argument("--other", action="append", default=[], metavar="NAME=DIR",
                        help="another build to run beside this one (repeatable)")
    parser.add_argument("--url", default=os.environ.get("KORVEL_BENCH_REDIS_URL"))
    args = parser.parse_args()
    if not args.url:
        sys.exit("set KORVEL_BENCH_REDIS_URL (the database is emptied) or pass --url")
    return args


def builds(args):
    """[(name, directory or None)], this build first."""
    out = [("this", None)]
    for text in args.other:
        name, _, where = text.partition("=")
        if not where:
            name, where = os.path.basename(os.path.normpath(text)), text
        if not os.path.isdir(os.path.join(where, "korvel")):
            sys.exit(f"{where} holds no korvel package")
        out.append((name, os.path.abspath(where)))
    return out


def child(build_dir, argv, **popen):
    """The benchmark script started again with `argv`, the package of `build_dir` first on its path."""
    env = dict(os.environ)
    if build_dir:
        env["PYTHONPATH"] = build_dir
    return subprocess.Popen([sys.executable, *argv], env=env, cwd="/", **popen)


def child_result(build_dir, argv):
    """The JSON the last line of `child(build_dir, argv)` prints; exits when the child fails."""
    proc = child(build_dir, argv, stdout=subprocess.PIPE, text=True)
    out, _ = proc.communicate()
    if proc.returncode != 0:
        sys.exit(f"the round of {build_dir or 'this build'} exited with {proc.returncode}")
    return json.loads(out.strip().splitlines()[-1])


def alternate(args, rounds, run):
    """{build name: [run(build dir) per round]}, each round starting with the next build, so none always
    runs on a warmer or quieter host."""
    contenders = builds(args)
    results = {name: [] for name, _ in contenders}
    for round_ in range(rounds):
        shift = round_ % len(contenders)
        for name, where in contenders[shift:] + contenders[:shift]:
            results[name].append(run(where))
    return results
