"""Durable steps inside a running worker: a retry replays what the failed attempt committed, and a
durable sleep parks the job, frees the worker and resumes past the sleep on the next dispatch."""

import json
import os
import sys

import pytest

import korvel.log_config
from korvel import _korvel, context, steps

import steps_app
from relay_standin import StandIn, job_frame
from worker_support import job, payload, query, run_until, settled

HERE = os.path.dirname(os.path.abspath(__file__))


def test_a_retry_replays_the_committed_step_and_runs_the_rest(db, queue):
    effects = []

    def task():
        s = steps.current()
        s.run("a", lambda: effects.append("a") or "A")
        if len([e for e in effects if e == "b-failed"]) == 0:
            effects.append("b-failed")
            raise RuntimeError("b fails once")
        return s.run("b", lambda: effects.append("b") or "B")

    job_id = queue.enqueue("t", payload()).id
    config = _korvel.PyTaskConfig("t", retry_delays=[0.0])
    run_until(queue, {"t": task}, [config], settled(db, job_id), worker_id="w1")
    assert job(db, job_id)["status"] == "complete"
    assert effects == ["a", "b-failed", "b"]
    assert query(db, "SELECT COUNT(*) FROM job_steps WHERE job_id = ?", job_id) == [(0,)]  # gone with the job


def test_a_durable_sleep_parks_the_job_and_the_next_dispatch_goes_on(db, queue):
    seen = []

    def sleeper():
        s = steps.current()
        s.sleep_for(-1)  # a deadline already passed: parked, then due at once
        seen.append("after the sleep")
        return "woke"

    def other():
        seen.append("other")

    sleeping = queue.enqueue("sleeper", payload()).id
    other_id = queue.enqueue("other", payload()).id
    run_until(queue, {"sleeper": sleeper, "other": other}, [], settled(db, sleeping, other_id), worker_id="w1")
    assert job(db, sleeping)["status"] == "complete"
    assert seen.count("after the sleep") == 1 and "other" in seen
    assert query(db, "SELECT COUNT(*) FROM job_steps WHERE job_id = ?", sleeping) == [(0,)]


def test_steps_outside_a_worker_refuse(queue):
    with pytest.raises(steps.StepUnavailableError) as raised:
        steps.current()
    assert raised.value.should_retry is True


def test_a_dead_letter_retry_starts_without_steps_under_the_origin_run_key(db, queue):
    seen = []

    class Refused(Exception):
        korvel_should_retry = False

    def task():
        s = steps.current()
        s.run("a", lambda: seen.append("a"))
        seen.append((context.current().job_id, s.run_key(), s.idempotency_key("a#0")))
        if len(seen) == 2:
            raise Refused("dead at once")

    origin = queue.enqueue("t", payload()).id
    run_until(queue, {"t": task}, [], settled(db, origin), worker_id="w1")
    assert job(db, origin)["status"] == "dead"
    retried = queue.retry_dead(queue.dead_letters()[0]["id"])
    run_until(queue, {"t": task}, [], settled(db, retried), worker_id="w1")
    assert job(db, retried)["status"] == "complete"
    # Step a ran again in the new job (no steps carried over), under the keys of the origin job.
    assert seen == ["a", (origin, origin, f"{origin}:a#0"), "a", (retried, origin, f"{origin}:a#0")]


@pytest.mark.parametrize("asynchronous", [False, True])
def test_an_attempt_that_returns_warns_about_recorded_steps_it_no_longer_reached(db, queue, caplog, asynchronous):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="korvel_core.step.session")

    def body():
        s = steps.current()
        s.run("a", lambda: "A")
        if context.current().retry_count == 0:
            s.run("b", lambda: "B")
            raise RuntimeError("the first attempt fails after b")  # stopped early: no warning

    async def async_task():
        body()

    async_task._korvel_is_async = True

    job_id = queue.enqueue("t", payload()).id
    config = _korvel.PyTaskConfig("t", retry_delays=[0.0])
    run_until(queue, {"t": async_task if asynchronous else body}, [config], settled(db, job_id), worker_id="w1")
    assert job(db, job_id)["status"] == "complete"
    warnings = [r.getMessage() for r in caplog.records if r.name == "korvel_core.step.session"]
    assert warnings == [f"[korvel] job {job_id} has 1 recorded step(s) its code no longer runs: [b#0]. "
                        "Recorded: [a#0, b#0]; this attempt ran: [a#0]."]


# A step error that says no attempt can get past it ends the job at once on every pool: the job is
# dead after the attempt that met it, and the step's function is not run again.
STEP_REFUSALS = [
    pytest.param("over_the_limit", "StepLimitExceededError", ["attempt 0", "big"], id="limit"),
    pytest.param("diverges", "StepDivergedError", ["attempt 0", "a", "attempt 1"], id="diverged"),
]
POOLS = [
    pytest.param("native", "", id="native-sync"),
    pytest.param("native", "_async", id="native-async"),
    pytest.param("prefork", "", id="prefork"),
]


@pytest.mark.parametrize("pool, kind", POOLS)
@pytest.mark.parametrize("task, error, runs", STEP_REFUSALS)
def test_a_step_error_that_forbids_a_retry_dead_letters_the_job_at_once(
        open_backend_queue, backend_store, tmp_path, monkeypatch, pool, kind, task, error, runs):
    runs_file = tmp_path / "runs"
    monkeypatch.setenv("STEPS_APP_RUNS", str(runs_file))
    queue = open_backend_queue()
    job_id = queue.enqueue(task + kind, payload(), max_retries=3).id
    config = _korvel.PyTaskConfig(task + kind, retry_delays=[0.0])
    if pool == "prefork":
        monkeypatch.setenv("PYTHONPATH", HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
        monkeypatch.setenv("KORVEL_PYTHON", sys.executable)
        monkeypatch.setenv("STEPS_APP_STORE", json.dumps(backend_store))
        options = {"pool": "prefork", "app_path": "steps_app:app", "drain_timeout_secs": 5}
        registry = {}
    else:
        options = {}
        registry = {task + kind: getattr(steps_app, task + kind)}
    done = lambda: queue.get_job(job_id).status in ("complete", "dead")  # noqa: E731
    run_until(queue, registry, [config], done, deadline=60, worker_id="w1", **options)
    stored = queue.get_job(job_id)
    attempts = [run for run in runs if run.startswith("attempt ")]
    assert (stored.status, stored.retry_count) == ("dead", len(attempts) - 1)
    assert runs_file.read_text().splitlines() == runs
    assert queue.get_job_errors(job_id)[-1]["error"].startswith(f"korvel.steps.errors.{error}: ")


def snapshot_frame(job_id, step_key):
    """The steps a job recorded before: one run step `step_key` whose result is "r"."""
    meta = json.dumps([{"seq": 0, "step_key": step_key, "kind": "run", "result_len": 1, "wake_at": None,
                        "created_at": 1}], separators=(",", ":")).encode() + b"\n"
    return {"type": "job_steps", "job_id": job_id, "payload_len": len(meta) + 1}, meta + b"r"


@pytest.mark.parametrize("refusal, error", [
    ("diverged", "StepDivergedError"),  # the scheduler recorded another step where the task runs "a"
    ("refused", "StepError"),           # the scheduler refuses the step's commit for good
])
def test_an_attached_executor_reports_a_step_error_that_forbids_a_retry_as_final(monkeypatch, refusal, error):
    monkeypatch.setenv("PYTHONPATH", HERE + os.pathsep + os.environ.get("PYTHONPATH", ""))
    monkeypatch.setenv("KORVEL_PYTHON", sys.executable)
    monkeypatch.delenv("PREFORK_TEST_DB", raising=False)
    standin = StandIn(capabilities=["lease", "steps"])
    exe = _korvel.Executor(standin.address, "prefork_app:app", ["stepped"], 1, executor_id="w1")
    try:
        if refusal == "diverged":
            standin.send(*snapshot_frame("j1", "x#0"))
        standin.send(job_frame("j1", "stepped", payload(), retry_count=1), payload())
        if refusal == "refused":
            assert standin.next()[1]["type"] == "step_commit"
            standin.send({"type": "step_ack", "job_id": "j1", "seq": 0, "ok": False, "failure": "permanent",
                          "error": "not this step"})
        _, header, _ = standin.next()
        assert (header["type"], header["should_retry"]) == ("failure", False)
        assert header["error"].startswith(f"korvel.steps.errors.{error}: ")
    finally:
        exe.shutdown()
        standin.close()
