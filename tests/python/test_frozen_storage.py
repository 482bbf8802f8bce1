"""A worker whose storage server stops answering: its processes are stopped with SIGSTOP, as a host
that stops answering would be, so the kernel keeps every socket open and acknowledged and nothing is
ever answered. A drain (SIGTERM) still ends within its limit and about one storage time-out, and
Ctrl-C as soon, on the native and the prefork pool."""

import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import time

import pytest

from korvel import _korvel

from worker_support import own_server, payload, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = pathlib.Path(__file__).resolve().parents[2] / "scripts"
DRAIN_LIMIT = 3
# A storage call's wait for its answer: a PostgreSQL pool time-out, a Redis command time-out.
TIME_OUT = {"postgres": 10.0, "redis": 30.0}


def server_processes(port):
    """The PostgreSQL server listening on `port`: its postmaster (found by the port it was started
    with) and every process it started."""
    postmaster = None
    processes = [p for p in os.listdir("/proc") if p.isdigit()]
    for pid in processes:
        try:
            argv = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if argv[0].endswith(b"/postgres") and f"port={port}".encode() in argv:
            postmaster = int(pid)
    assert postmaster is not None, f"no PostgreSQL server on port {port}"
    children = []
    for pid in processes:
        try:
            stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
        except OSError:
            continue
        if int(stat.rsplit(")", 1)[1].split()[1]) == postmaster:
            children.append(int(pid))
    return [postmaster] + children


@contextlib.contextmanager
def stopped(pids):
    """`pids` stopped with SIGSTOP until the block ends, then continued, whatever happened."""
    held = []
    try:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGSTOP)
                held.append(pid)
        yield
    finally:
        for pid in held:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


@contextlib.contextmanager
def server(kind):
    """A server of the test's own: yields (its URL, a function that freezes it until its block ends)."""
    if kind == "postgres":
        if not os.environ.get("KORVEL_TEST_PG_URL"):
            pytest.skip("KORVEL_TEST_PG_URL is unset (start scripts/pg_server.sh)")
        with own_server(SCRIPTS / "pg_server.sh", "KORVEL_PG_DIR", "KORVEL_PG_PORT", "postgres") as (url, _):
            port = int(url.rsplit(":", 1)[1].split("/")[0])
            # The postmaster first, so that it starts no process after the others were found.
            yield url, lambda: stopped(server_processes(port))
        return
    with own_server(SCRIPTS / "redis_server.sh", "KORVEL_REDIS_DIR", "KORVEL_REDIS_PORT", "redis-server") as (url, _):
        info = subprocess.run(["redis-cli", "-u", url, "INFO", "server"], capture_output=True, text=True,
                              timeout=30)
        [pid] = [int(line.split(":")[1]) for line in info.stdout.splitlines() if line.startswith("process_id:")]
        yield url, lambda: stopped([pid])


def engine(kind, url):
    options = {"schema": "faults"} if kind == "postgres" else {}
    return _korvel.RiDevuz(backend=kind, db_url=url, **options)


def worker_env(kind, url, calls):
    variable = "KORVEL_FAULT_PG_URL" if kind == "postgres" else "KORVEL_FAULT_REDIS_URL"
    return {**os.environ, variable: url, "KORVEL_FAULT_CALLS": str(calls), "KORVEL_PYTHON": sys.executable}


# The signal goes to the worker's process group, as a terminal's Ctrl-C or a service manager's stop
# sends it. Before, the PostgreSQL worker ended only once the server was continued: each call it had
# sent waited for an answer as long as the server stayed stopped.
@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["sigterm", "ctrl-c"])
@pytest.mark.parametrize("pool", ["native", "prefork"])
@pytest.mark.parametrize("kind", ["postgres", "redis"])
def test_a_worker_ends_on_time_while_its_storage_server_answers_nothing(tmp_path, kind, pool, signum):
    with server(kind) as (url, frozen):
        queue = engine(kind, url)
        total = 2000
        queue.enqueue_batch(["record"] * total, [payload(i) for i in range(total)])
        calls = tmp_path / "calls"
        calls.write_text("")
        argv = [sys.executable, "-m", "korvel.worker", "fault_app:app", "--pool", pool, "--concurrency", "4",
                "--worker-id", "w1", "--drain-timeout", str(DRAIN_LIMIT)]
        worker = subprocess.Popen(argv, cwd=HERE, env=worker_env(kind, url, calls), stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, start_new_session=True)
        try:
            wait_for(lambda: len(calls.read_text().splitlines()) >= 20, 60)
            with frozen():
                signalled = time.monotonic()
                os.killpg(worker.pid, signum)
                # Far longer than the bound below: the server stays stopped until the worker is gone.
                _, err = worker.communicate(timeout=120)
                exited = time.monotonic() - signalled
        finally:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(worker.pid, signal.SIGKILL)
            worker.wait()
        assert worker.returncode == 0, err[-3000:]
        assert "Fatal Python error" not in err, err[-3000:]
        assert exited < DRAIN_LIMIT + TIME_OUT[kind] + 10, (exited, err[-3000:])

