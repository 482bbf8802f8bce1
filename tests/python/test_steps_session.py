"""Durable-step sessions of a worker on a real SQLite file: replay across attempts, the claim and
attempt fences, changed sequences, limits, durable sleeps and the argument rules."""

import json
import subprocess
import sys
import textwrap

import pytest

from korvel import _korvel
from korvel.steps import errors

import queue_db
from step_support import (claim_owner, running_job, set_claim, set_job, step_rows, store_runs, worker_steps,
                          query)

ADVICE = ("A memoized result would answer a different question than the step asking for it. Drain or "
          "dead-letter this task's in-flight jobs before deploying a change to its step sequence.")


@pytest.fixture
def steps(queue, monkeypatch):
    return worker_steps(queue, monkeypatch)


def run(session, name, result, key=None):
    decision = session.begin_run(name, key)
    if decision.memoized is None:
        session.commit_run(decision, result)
    return decision


# ---- The handle ----

@pytest.mark.parametrize("value", [None, ""])
def test_no_inherited_handle_without_an_owner(queue, monkeypatch, value):
    if value is None:
        monkeypatch.delenv("KORVEL_CLAIM_OWNER", raising=False)
    else:
        monkeypatch.setenv("KORVEL_CLAIM_OWNER", value)
    assert queue.inherited_worker_steps() is None
    assert queue.supports_steps() is True


def test_inherited_owner_is_kept_verbatim_and_read_only(queue, monkeypatch):
    steps = worker_steps(queue, monkeypatch, owner=" w 1 ")
    assert type(steps) is _korvel.WorkerSteps
    assert steps.owner == " w 1 "
    with pytest.raises(AttributeError):
        steps.owner = "w2"
    assert steps.owner == " w 1 "


# ---- Opening ----

def test_open_refuses_another_attempt_before_reading_steps(db, steps):
    job = running_job(db, retry_count=3)
    store_runs(db, job, ["a#0"], seqs=[7])  # would refuse to open: the attempt check comes first
    with pytest.raises(errors.StepSupersededError) as raised:
        steps.open_step_session(job, 2)
    assert str(raised.value) == f"execution claim lost for job {job} (job {job} is on attempt 3 and this one is 2)"
    assert raised.value.should_retry is False
    with pytest.raises(errors.StepSupersededError, match="job nope no longer exists"):
        steps.open_step_session("nope", 0)


def test_stored_positions_with_a_hole_refuse_to_open(db, steps):
    job = running_job(db)
    store_runs(db, job, ["a#0", "b#0", "c#0"], seqs=[0, 1, 3])
    with pytest.raises(errors.StepError) as raised:
        steps.open_step_session(job, 0)
    assert str(raised.value) == f"config error: job {job} has a hole in its step sequence: position 2 holds seq 3"


@pytest.mark.parametrize("kind, result, wake_at, fault", [
    ("run", None, None, "a run step without a result"),  # would replay as an empty result
    ("run", b"r", 5, "a run step with a deadline"),
    ("Sleep", None, 5, "a run step with a deadline"),  # only "sleep" is a sleep
    ("sleep", b"r", 5, "a sleep step with a result"),
])
def test_stored_rows_that_do_not_decode_refuse_to_open(db, steps, kind, result, wake_at, fault):
    job = running_job(db)
    queue_db.insert_row(db, "job_steps", id="s", job_id=job, step_key="a#0", seq=0, kind=kind, result=result,
                        result_len=len(result or b""), wake_at=wake_at, created_at=1)
    with pytest.raises(errors.StepError) as raised:
        steps.open_step_session(job, 0)
    assert type(raised.value) is errors.StepError and raised.value.should_retry is False
    assert str(raised.value) == f"config error: job {job} has a stored step at position 0 that does not decode: {fault}"


# ---- Replay and fences ----

def test_retry_replays_the_recorded_step_and_runs_the_rest(db, steps):
    job = running_job(db)
    first = steps.open_step_session(job, 0)
    a = run(first, "a", b"A")
    assert (a.memoized, a.step_key, a.idempotency_key) == (None, "a#0", f"{job}:a#0")
    set_job(db, job, retry_count=1)
    retry = steps.open_step_session(job, 1)
    again = retry.begin_run("a")
    assert (again.memoized, again.step_key, again.idempotency_key) == (b"A", "a#0", f"{job}:a#0")
    run(retry, "b", b"B")
    assert [row[:4] for row in step_rows(db, job)] == [(0, "a#0", "run", b"A"), (1, "b#0", "run", b"B")]


def test_commit_without_a_claim_row_writes_it_and_a_taken_over_claim_is_refused(db, steps):
    job = running_job(db)
    session = steps.open_step_session(job, 0)
    run(session, "a", b"A")
    assert claim_owner(db, job) == "w1"
    set_claim(db, job, "w2")
    decision = session.begin_run("b")
    with pytest.raises(errors.StepSupersededError):
        session.commit_run(decision, b"B")
    assert len(step_rows(db, job)) == 1


def test_run_key_follows_the_origin_of_a_dead_letter_retry(db, steps):
    job = running_job(db, metadata=json.dumps({"__origin_job_id": "origin-1"}))
    session = steps.open_step_session(job, 0)
    assert session.run_key() == "origin-1"
    assert session.idempotency_key("anything at all") == "origin-1:anything at all"
    assert run(session, "pay", b"x", key="k").idempotency_key == "origin-1:pay:k"


# ---- Refusals ----

def test_changed_sequence_names_both_sequences(db, steps):
    job = running_job(db)
    store_runs(db, job, ["a#0", "b#0"])
    session = steps.open_step_session(job, 0)
    assert session.begin_run("a").memoized == b"r"
    with pytest.raises(errors.StepDivergedError) as raised:
        session.begin_run("c")
    assert str(raised.value).split("\n") == [
        f"step sequence changed for job {job} at position 1",
        "  recorded: a#0, b#0",
        "  running:  a#0, c#0",
        "  step 1 was 'b#0', now 'c#0'",
        ADVICE,
    ]
    assert raised.value.should_retry is False


def test_a_keyed_step_twice_in_one_attempt_is_refused(db, steps):
    session = steps.open_step_session(running_job(db), 0)
    run(session, "pay", b"x", key="k")
    with pytest.raises(errors.StepError, match="step key 'pay:k' was used twice in one attempt"):
        session.begin_run("pay", "k")


def test_step_bytes_limit_refuses_before_writing(db, steps):
    job = running_job(db)
    session = steps.open_step_session(job, 0)
    run(session, "ok", b"\0" * 262144)
    decision = session.begin_run("x")
    with pytest.raises(errors.StepLimitExceededError) as raised:
        session.commit_run(decision, b"\0" * 262145)
    assert str(raised.value) == "step 'x#0' exceeds the step bytes limit: 262145 > 262144"
    assert [row[1] for row in step_rows(db, job)] == ["ok#0"]


def test_a_thousand_recorded_steps_replay_but_the_next_new_one_is_refused(db, steps):
    job = running_job(db)
    first = steps.open_step_session(job, 0)
    for _ in range(1000):
        run(first, "s", b"v")
    retry = steps.open_step_session(job, 0)
    assert all(retry.begin_run("s").memoized == b"v" for _ in range(1000))
    decision = retry.begin_run("more")
    with pytest.raises(errors.StepLimitExceededError, match=r"step 'more#0' exceeds the step count limit: 1001 > 1000"):
        retry.commit_run(decision, b"v")


# ---- Sleeps ----

def test_sleep_parks_the_job_and_the_next_attempt_finds_it_elapsed(db, steps):
    job = running_job(db)
    set_claim(db, job, "w1")
    session = steps.open_step_session(job, 0)
    before = queue_db.now_ms()
    outcome = session.sleep_for(2000)
    assert type(outcome) is _korvel.StepSleepOutcome
    assert outcome.elapsed is False and outcome.step_key == "sleep#0"
    assert before + 2000 <= outcome.wake_at <= queue_db.now_ms() + 2000
    assert query(db, "SELECT status, scheduled_at FROM jobs WHERE id = ?", job) == [(0, outcome.wake_at)]
    assert claim_owner(db, job) is None
    with pytest.raises(AttributeError):
        outcome.elapsed = True

    # Dispatched again early: the second commit at the same position keeps the first deadline.
    set_job(db, job, status=1)
    early = steps.open_step_session(job, 0).sleep_for(60_000)
    assert (early.elapsed, early.wake_at) == (False, outcome.wake_at)

    # Dispatched after the deadline (here: moved into the past): the sleep is over and work goes on.
    set_job(db, job, status=1)
    with __import__("sqlite3").connect(db) as conn:
        conn.execute("UPDATE job_steps SET wake_at = 5 WHERE job_id = ?", (job,))
    late = steps.open_step_session(job, 0)
    woke = late.sleep_for(60_000)
    assert (woke.elapsed, woke.step_key, woke.wake_at) == (True, "sleep#0", 5)
    run(late, "after", b"z")
    assert [row[1] for row in step_rows(db, job)] == ["sleep#0", "after#0"]


def test_sleep_deadline_saturates(db, steps):
    outcome = steps.open_step_session(running_job(db), 0).sleep_for(2**63 - 1, "long")
    assert (outcome.step_key, outcome.wake_at) == ("long#0", 2**63 - 1)


# ---- Argument rules ----

def test_commit_run_with_a_memoized_decision(db, steps):
    job = running_job(db)
    store_runs(db, job, ["a#0"])
    session = steps.open_step_session(job, 0)
    decision = session.begin_run("a")
    with pytest.raises(RuntimeError, match="^commit_run was given a memoized decision, which has nothing to commit$"):
        session.commit_run(decision, b"r")


@pytest.mark.parametrize("call, argument", [
    (lambda s, d: s.begin_run(None), "name"),
    (lambda s, d: s.begin_run("a", 3), "key"),
    (lambda s, d: s.commit_run("decision", b""), "decision"),
    (lambda s, d: s.commit_run(d, "text"), "encoded"),
    (lambda s, d: s.commit_run(d, bytearray(b"x")), "encoded"),
    (lambda s, d: s.sleep_for("1"), "duration_ms"),
    (lambda s, d: s.sleep_until(1, name=b"n"), "name"),
    (lambda s, d: s.idempotency_key(1), "step_key"),
])
def test_wrong_argument_types(db, steps, call, argument):
    session = steps.open_step_session(running_job(db), 0)
    decision = session.begin_run("a")
    with pytest.raises(TypeError) as raised:
        call(session, decision)
    assert f"while processing '{argument}'" in raised.value.__notes__
    session.commit_run(decision, b"still usable")


def test_open_step_session_argument_types(db, steps):
    with pytest.raises(OverflowError):
        steps.open_step_session(running_job(db), 1 << 31)
    with pytest.raises(TypeError):
        steps.open_step_session(1, 0)


# ---- finish ----

def test_finish_warns_once_about_unreached_steps(db, tmp_path):
    code = textwrap.dedent(f"""
        import json, logging, os, sys
        sys.path.insert(0, {str(__import__('os').path.dirname(__file__))!r})
        from korvel import _korvel
        from step_support import running_job, store_runs
        seen = []
        class Capture(logging.Handler):
            def emit(self, record):
                seen.append((record.name, record.levelno, record.getMessage()))
        logger = logging.getLogger("korvel_core.step.session")
        logger.setLevel(1)
        logger.addHandler(Capture())
        _korvel._init_native_logging()
        os.environ["KORVEL_CLAIM_OWNER"] = "w1"
        queue = _korvel.RiDevuz({db!r})
        steps = queue.inherited_worker_steps()
        job = running_job({db!r})
        store_runs({db!r}, job, ["a#0", "b#0"])
        whole = steps.open_step_session(job, 0)
        whole.begin_run("a"); whole.begin_run("b"); whole.finish()
        early = steps.open_step_session(job, 0)
        early.begin_run("a"); early.finish()
        print(json.dumps([job, seen]))
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    job, seen = json.loads(out.stdout.strip().splitlines()[-1])
    assert seen == [["korvel_core.step.session", 30,
                     f"[korvel] job {job} has 1 recorded step(s) its code no longer runs: [b#0]. "
                     "Recorded: [a#0, b#0]; this attempt ran: [a#0]."]]
