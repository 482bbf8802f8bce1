"""A burst of jobs into a running SQLite worker: producers in other processes and the worker's
heartbeats are never refused with "database is locked", and every job enqueued is stored and run."""

import os
import subprocess
import sys
import textwrap

PRODUCERS = 2
JOBS_PER_PRODUCER = 20000
BATCH = 1000

PRODUCER = textwrap.dedent("""
    import sys
    import cloudpickle
    from korvel import _korvel
    db, jobs, batch = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    queue = _korvel.RiDevuz(db)
    body = cloudpickle.dumps(((), None))
    stored = 0
    for first in range(0, jobs, batch):
        n = min(batch, jobs - first)
        try:
            stored += len(queue.enqueue_batch(["noop"] * n, [body] * n))
        except Exception as exc:
            print("enqueue_batch failed:", exc, file=sys.stderr, flush=True)
    print(stored)
""")

# A batch-64 worker on the file, beating every 20 ms beside its own heartbeat thread; it stops once
# `expected` jobs ran (the number is written to a file when the producers are done). Prints how
# many bodies ran and the failures of its beats.
WORKER = textwrap.dedent("""
    import sys, threading, time
    from korvel import _korvel
    db, expected_file, ready_file = sys.argv[1], sys.argv[2], sys.argv[3]
    queue = _korvel.RiDevuz(db, workers=4, scheduler_batch_size=64)
    lock = threading.Lock()
    ran = [0]
    beat_failures = []
    stop = threading.Event()
    def noop():
        with lock:
            ran[0] += 1
    def beat():
        while not stop.wait(0.02):
            try:
                queue.worker_heartbeat("burst-worker")
            except Exception as exc:
                beat_failures.append(str(exc))
    def watch():
        open(ready_file, "w").close()
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            time.sleep(0.05)
            try:
                with open(expected_file) as f:
                    expected = int(f.read())
            except (OSError, ValueError):
                continue
            with lock:
                if ran[0] >= expected:
                    break
        stop.set()
        queue.request_shutdown()
    threading.Thread(target=beat, daemon=True).start()
    threading.Thread(target=watch, daemon=True).start()
    queue.run_worker({"noop": noop}, [], worker_id="burst-worker", async_concurrency=1)
    print(ran[0], len(beat_failures))
    for failure in beat_failures[:5]:
        print("heartbeat failed:", failure, file=sys.stderr)
""")


def test_producers_and_heartbeats_are_never_refused_during_a_batch_64_burst(tmp_path):
    db = str(tmp_path / "burst.db")
    expected_file, ready_file = str(tmp_path / "expected"), str(tmp_path / "ready")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    worker = subprocess.Popen([sys.executable, "-c", WORKER, db, expected_file, ready_file], cwd=tmp_path, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        for _ in range(1200):
            if os.path.exists(ready_file) or worker.poll() is not None:
                break
            subprocess.run(["sleep", "0.05"], check=True)
        assert os.path.exists(ready_file), worker.communicate()[1][-3000:]
        producers = [subprocess.Popen([sys.executable, "-c", PRODUCER, db, str(JOBS_PER_PRODUCER), str(BATCH)],
                                      cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                     for _ in range(PRODUCERS)]
        made = [p.communicate(timeout=240) for p in producers]
        stored = sum(int(out.split()[-1]) for out, _ in made)
        with open(expected_file, "w") as f:
            f.write(str(stored))
        out, err = worker.communicate(timeout=300)
    finally:
        if worker.poll() is None:
            worker.kill()
            worker.wait()
    assert [e for _, e in made] == [""] * PRODUCERS
    assert stored == PRODUCERS * JOBS_PER_PRODUCER
    assert worker.returncode == 0, err[-3000:]
    assert "database is locked" not in err, err[-3000:]
    ran, beat_failures = (int(x) for x in out.split()[-2:])
    assert (ran, beat_failures) == (stored, 0)
    import sqlite3

    conn = sqlite3.connect(db)
    try:
        kept = conn.execute("SELECT (SELECT count(*) FROM jobs) + (SELECT count(*) FROM archived_jobs)").fetchone()[0]
    finally:
        conn.close()
    assert kept == stored
