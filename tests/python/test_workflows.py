"""RiDevuz workflows: submission, node and run transitions, and run queries, on every backend that
carries workflows (the backend_queue fixture)."""

import json
import multiprocessing
import re
import sqlite3
import sys
import threading
import time

import pytest

from korvel import _korvel

pytestmark = pytest.mark.area("workflows")

TRACEPARENT = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"


def dag_of(*steps):
    """(dag_bytes, metadata, payloads) for steps given as (name, predecessors)."""
    b = _korvel.PyWorkflowBuilder()
    for name, after in steps:
        b.add_step(name, "task_" + name, after=after)
    dag, meta = b.serialize()
    return dag, meta, {name: name.encode() for name, _ in steps}


def submit(q, *steps, name=None, **kwargs):
    """Submits the steps as version 1 of `name` (by default a name of their own graph)."""
    dag, meta, payloads = dag_of(*steps)
    name = name or "wf-" + ",".join(f"{s}<{'+'.join(after or [])}" for s, after in steps)
    return q.submit_workflow(name, 1, dag, meta, payloads, **kwargs)


def nodes(q, run_id):
    run, detail = q.get_workflow_run_detail(run_id)
    return {n.node_name: n for n in detail}


def statuses(q, run_id):
    return {name: s["status"] for name, s in q.get_workflow_run_status(run_id).node_statuses().items()}


# ---- submission

def test_submission_stores_a_running_run_with_one_job_per_step(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("b", ["a"]), name="wf", params_json='{"p":1}')
    assert (h.name, type(h).__name__) == ("wf", "PyWorkflowHandle")
    assert repr(h) == f"PyWorkflowHandle(run_id='{h.run_id}', name='wf')"
    run, detail = q.get_workflow_run_detail(h.run_id)
    assert (run.id, run.definition_id, run.state, run.params) == (h.run_id, h.definition_id, "running", '{"p":1}')
    assert run.parent_run_id is None and isinstance(run.created_at, int)
    by_name = {n.node_name: n for n in detail}
    assert {n: (v.status, v.job_id is not None) for n, v in by_name.items()} == {
        "a": ("pending", True), "b": ("pending", True)}
    job_a, job_b = q.get_job(by_name["a"].job_id), q.get_job(by_name["b"].job_id)
    assert (job_a.task_name, job_a.queue, job_a.payload_bytes) == ("task_a", "default", b"a")
    assert json.loads(job_b.metadata) == {"workflow_node_name": "b", "workflow_run_id": h.run_id}
    status = q.get_workflow_run_status(h.run_id)
    assert repr(status) == f"PyWorkflowRunStatus(run_id='{h.run_id}', state='running', nodes=2)"
    assert status.node_statuses()["a"] == {"status": "pending", "job_id": job_a.id, "error": None}
    assert q.get_workflow_definition_dag(h.run_id) == dag_of(("a", None), ("b", ["a"]))[0]


def test_reused_definition_keeps_the_submitted_name_and_deferred_and_cached_steps(backend_queue):
    q = backend_queue
    first = submit(q, ("a", None), ("b", ["a"]), name="wf")
    h = submit(q, ("a", None), ("b", ["a"]), name="wf", deferred_node_names=("b", "b"), cache_hit_nodes={"a": "h1"},
               queue_default="other")
    assert (h.definition_id, h.name) == (first.definition_id, "wf")
    by_name = nodes(q, h.run_id)
    assert (by_name["a"].status, by_name["a"].result_hash, by_name["a"].job_id) == ("cache_hit", "h1", None)
    assert (by_name["b"].status, by_name["b"].job_id) == ("pending", None)
    assert q.get_base_run_node_data(h.run_id) in ([("a", "cache_hit", "h1"), ("b", "pending", None)],
                                                  [("b", "pending", None), ("a", "cache_hit", "h1")])


@pytest.mark.parametrize("change, error, text", [
    ({"step_metadata_json": "[]"}, ValueError, "invalid step_metadata: invalid JSON: "),
    ({"step_metadata_json": ""}, ValueError, "invalid step_metadata: invalid JSON: "),
    ({"node_payloads": {"a": b"a"}}, ValueError, None),
    ({"node_payloads": {"a": "text", "b": b"b"}}, TypeError, None),
    ({"node_payloads": [("a", b"a")]}, TypeError, None),
    ({"deferred_node_names": "a"}, TypeError, None),
    ({"version": 2**31}, OverflowError, None),
    ({"dag_bytes": "text"}, TypeError, None),
])
def test_refused_submissions_store_nothing(backend_queue, change, error, text):
    q = backend_queue
    dag, meta, payloads = dag_of(("a", None), ("b", ["a"]))
    args = {"name": "wf", "version": 1, "dag_bytes": dag, "step_metadata_json": meta, "node_payloads": payloads,
            **change}
    with pytest.raises(error) as e:
        q.submit_workflow(**args)
    if text:
        assert str(e.value).startswith(text)
    assert q.list_workflow_runs() == []
    assert q.stats()["pending"] == 0


def test_trace_context_is_kept_trimmed_and_inherited(backend_queue):
    q = backend_queue
    parent = submit(q, ("a", None), traceparent=" " + TRACEPARENT + " ", tracestate="k=" + "v" * 598)
    assert q.get_workflow_trace_carrier(parent.run_id) == {"traceparent": TRACEPARENT}
    job = q.get_job(nodes(q, parent.run_id)["a"].job_id)
    assert json.loads(job.metadata)["traceparent"] == TRACEPARENT
    child = submit(q, ("c", None), name="child", parent_run_id=parent.run_id, parent_node_name="a",
                   traceparent="not-a-traceparent", tracestate="k=v")
    assert q.get_workflow_trace_carrier(child.run_id) == {"traceparent": TRACEPARENT}
    assert [r.id for r in q.get_child_workflow_runs(parent.run_id)] == [child.run_id]
    plain = submit(q, ("a", None), tracestate="k=v")
    assert q.get_workflow_trace_carrier(plain.run_id) == {}
    kept = submit(q, ("a", None), traceparent=TRACEPARENT, tracestate="k=v")
    assert q.get_workflow_trace_carrier(kept.run_id) == {"traceparent": TRACEPARENT, "tracestate": "k=v"}


# ---- node results and run transitions

def test_failed_node_fails_the_run_and_skips_pending_nodes(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("b", ["a"]))
    job_b = nodes(q, h.run_id)["b"].job_id
    assert q.mark_workflow_node_result(nodes(q, h.run_id)["a"].job_id, False) == (h.run_id, "a", "failed")
    by_name = nodes(q, h.run_id)
    assert (by_name["a"].status, by_name["a"].error) == ("failed", "failed")
    assert by_name["b"].status == "skipped"
    assert q.get_job(job_b).status == "cancelled"
    run = q.get_workflow_run_status(h.run_id)
    assert (run.state, run.error) == ("failed", None)
    assert run.completed_at is not None


def test_skip_cascade_reaches_only_pending_nodes(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("b", None), ("c", None), ("d", None), ("e", None))
    q.set_workflow_node_running(h.run_id, "b")
    q.set_workflow_node_waiting_approval(h.run_id, "c")
    assert q.mark_workflow_node_result(nodes(q, h.run_id)["a"].job_id, False, error="boom") == (h.run_id, "a", None)
    assert statuses(q, h.run_id) == {"a": "failed", "b": "running", "c": "waiting_approval", "d": "skipped",
                                     "e": "skipped"}
    assert nodes(q, h.run_id)["a"].error == "boom"

    kept = submit(q, ("a", None), ("b", None))
    assert q.mark_workflow_node_result(nodes(q, kept.run_id)["a"].job_id, False, skip_cascade=True) == (
        kept.run_id, "a", None)
    assert statuses(q, kept.run_id) == {"a": "failed", "b": "pending"}


def test_success_completes_the_run_unless_another_node_failed(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("b", None))
    by_name = nodes(q, h.run_id)
    assert q.mark_workflow_node_result(by_name["a"].job_id, True, result_hash="r") == (h.run_id, "a", None)
    assert q.mark_workflow_node_result(by_name["b"].job_id, True) == (h.run_id, "b", "completed")
    assert nodes(q, h.run_id)["a"].result_hash == "r"
    assert q.get_workflow_run_status(h.run_id).state == "completed"

    mixed = submit(q, ("a", None), ("b", None))
    by_name = nodes(q, mixed.run_id)
    q.fail_workflow_node(mixed.run_id, "a", "bad")
    assert q.mark_workflow_node_result(by_name["b"].job_id, True) == (mixed.run_id, "b", "failed")


def test_only_the_nodes_own_job_records_its_outcome(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None))
    plain = q.enqueue("t", b"x")
    metadata_cases = [None, "[]", '{"workflow_run_id": 5, "workflow_node_name": "a"}', "not json",
                      json.dumps({"workflow_run_id": h.run_id, "workflow_node_name": "a"})]
    for metadata in metadata_cases:
        job = q.enqueue("t", b"x", metadata=metadata)
        assert q.mark_workflow_node_result(job.id, False) is None
    assert q.mark_workflow_node_result(plain.id, True) is None
    assert statuses(q, h.run_id) == {"a": "pending"}
    with pytest.raises(ValueError, match="^job 'nope' not found$"):
        q.mark_workflow_node_result("nope", True)


def test_finalization_outcomes(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("b", None), cache_hit_nodes={"b": "h"})
    assert q.finalize_run_if_terminal(h.run_id) is None
    q.skip_workflow_node(h.run_id, "a")
    assert q.finalize_run_if_terminal(h.run_id) == "completed"

    failed = submit(q, ("a", None))
    q.fail_workflow_node(failed.run_id, "a", "x")
    assert q.finalize_run_if_terminal(failed.run_id) == "failed"
    assert q.get_workflow_run_status(failed.run_id).error == "fan-out child failed"
    # A failed run is never reopened by a later finalization.
    q.resolve_workflow_gate(failed.run_id, "a", True)
    assert q.finalize_run_if_terminal(failed.run_id) == "failed"
    assert q.get_workflow_run_status(failed.run_id).state == "failed"
    q.set_workflow_run_completed_with_failures(failed.run_id)
    run = q.get_workflow_run_status(failed.run_id)
    assert (run.state, run.error) == ("completed_with_failures", None)
    q.set_workflow_run_completed_with_failures("no-such-run")


def test_gates_and_direct_node_transitions(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("b", None), ("c", None))
    q.resolve_workflow_gate(h.run_id, "a", False)
    q.resolve_workflow_gate(h.run_id, "b", False, error="")
    q.resolve_workflow_gate(h.run_id, "c", True)
    by_name = nodes(q, h.run_id)
    assert [(by_name[n].status, by_name[n].error) for n in "abc"] == [
        ("failed", "rejected"), ("failed", ""), ("completed", None)]
    q.set_workflow_node_running(h.run_id, "a")
    assert nodes(q, h.run_id)["a"].started_at is not None
    job_c = by_name["c"].job_id
    q.skip_workflow_node(h.run_id, "c")
    assert statuses(q, h.run_id)["c"] == "skipped" and q.get_job(job_c) is not None
    assert q.skip_workflow_node(h.run_id, "zz") is None
    for call in (lambda: q.fail_workflow_node(h.run_id, "zz", "e"), lambda: q.set_workflow_node_running(h.run_id, "zz"),
                 lambda: q.set_workflow_node_waiting_approval(h.run_id, "zz"),
                 lambda: q.resolve_workflow_gate(h.run_id, "zz", True)):
        with pytest.raises(RuntimeError, match=f"^node 'zz' not found in workflow run {h.run_id}$"):
            call()


# ---- fan-out, deferred jobs and cancellation

FAN_JOB = ("child_task", "fan", 1, 500, 3)  # task_name, queue, max_retries, timeout_ms, priority


@pytest.mark.parametrize("names, payloads, message", [
    ([f"p[{i}]" for i in range(10001)], [b""] * 10001, "fan-out of 10001 children exceeds the limit of 10000"),
    (["p[0]", "p[1]"], [b"", b"", b""], "child_names and child_payloads must have the same length"),
])
def test_refused_expansions_enqueue_nothing(backend_queue, names, payloads, message):
    q = backend_queue
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        q.expand_fan_out("no-such-run", "p", names, payloads, *FAN_JOB)
    assert q.stats()["pending"] == 0


def test_fan_out_expands_and_completes_exactly_once(backend_queue):
    q = backend_queue
    h = submit(q, ("p", None), ("z", None), traceparent=TRACEPARENT)
    ids = q.expand_fan_out(h.run_id, "p", ["p[0]", "p[1]", "p[2]"], [b"0", bytearray(b"1"), [50]], *FAN_JOB)
    by_name = nodes(q, h.run_id)
    assert [by_name[f"p[{i}]"].job_id for i in range(3)] == ids
    assert all(by_name[f"p[{i}]"].status == "pending" for i in range(3))
    assert (by_name["p"].status, by_name["p"].fan_out_count) == ("running", 3)
    job = q.get_job(ids[2])
    assert (job.task_name, job.queue, job.max_retries, job.timeout_ms, job.priority, job.payload_bytes) == (
        "child_task", "fan", 1, 500, 3, b"2")
    assert json.loads(job.metadata) == {"traceparent": TRACEPARENT, "workflow_node_name": "p[2]",
                                        "workflow_run_id": h.run_id}
    assert q.check_fan_out_completion(h.run_id, "p") is None
    q.mark_workflow_node_result(ids[0], True)
    q.mark_workflow_node_result(ids[1], True)
    q.skip_workflow_node(h.run_id, "p[2]")
    succeeded, child_jobs = q.check_fan_out_completion(h.run_id, "p")
    assert (succeeded, sorted(child_jobs)) == (True, sorted(ids))
    assert q.check_fan_out_completion(h.run_id, "p") is None
    assert statuses(q, h.run_id)["p"] == "completed"


def test_a_failed_child_fails_the_parent_once_even_with_concurrent_checks(backend_queue):
    q = backend_queue
    h = submit(q, ("p", None))
    ids = q.expand_fan_out(h.run_id, "p", ["p[a]", "p[b]"], [b"a", b"b"], *FAN_JOB)
    q.mark_workflow_node_result(ids[0], False, skip_cascade=True)
    q.mark_workflow_node_result(ids[1], True)
    barrier = threading.Barrier(4)
    outcomes = []

    def check():
        barrier.wait()
        outcomes.append(q.check_fan_out_completion(h.run_id, "p"))

    threads = [threading.Thread(target=check) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    finished = [o for o in outcomes if o is not None]
    assert len(outcomes) == 4 and len(finished) == 1
    assert (finished[0][0], sorted(finished[0][1])) == (False, sorted(ids))  # children in the store's order
    parent = nodes(q, h.run_id)["p"]
    assert (parent.status, parent.error) == ("failed", "fan-out child failed")
    assert q.check_fan_out_completion(h.run_id, "nothing") is None


def test_empty_fan_out_completes_the_parent(backend_queue):
    q = backend_queue
    h = submit(q, ("p", None))
    assert q.expand_fan_out(h.run_id, "p", [], [], *FAN_JOB) == []
    parent = nodes(q, h.run_id)["p"]
    assert (parent.status, parent.fan_out_count, parent.completed_at is not None) == ("completed", 0, True)
    with pytest.raises(RuntimeError, match="^workflow run not found: nope$"):
        q.expand_fan_out("nope", "p", [], [], *FAN_JOB)
    q.set_workflow_node_fan_out_count(h.run_id, "p", -2)
    assert (nodes(q, h.run_id)["p"].status, nodes(q, h.run_id)["p"].fan_out_count) == ("running", -2)
    with pytest.raises(RuntimeError, match=f"^node 'x' not found in workflow run {h.run_id}$"):
        q.set_workflow_node_fan_out_count(h.run_id, "x", 1)


def test_deferred_node_gets_its_job_later(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("d", ["a"]), deferred_node_names=["d"])
    job_id = q.create_deferred_job(h.run_id, "d", b"late", *FAN_JOB)
    node = nodes(q, h.run_id)["d"]
    assert (node.job_id, node.status) == (job_id, "pending")
    assert q.get_job(job_id).payload_bytes == b"late"
    assert q.mark_workflow_node_result(job_id, True) == (h.run_id, "d", None)
    with pytest.raises(RuntimeError, match=f"^node 'x' not found in workflow run {h.run_id}$"):
        q.create_deferred_job(h.run_id, "x", b"", *FAN_JOB)
    with pytest.raises(RuntimeError, match="^workflow run not found: nope$"):
        q.create_deferred_job("nope", "d", b"", *FAN_JOB)
    with pytest.raises(TypeError):
        q.create_deferred_job(h.run_id, "d", "text", *FAN_JOB)


def test_cancel_reaches_running_sub_runs_once_and_leaves_finished_ones(backend_queue):
    q = backend_queue
    parent = submit(q, ("a", None), ("b", None), ("c", None), ("d", None))
    q.set_workflow_node_running(parent.run_id, "a")
    q.set_workflow_node_waiting_approval(parent.run_id, "b")
    running = submit(q, ("s", None), name="sub", parent_run_id=parent.run_id, parent_node_name="a")
    done = submit(q, ("s", None), name="sub", parent_run_id=parent.run_id, parent_node_name="b")
    q.mark_workflow_node_result(nodes(q, done.run_id)["s"].job_id, True)
    below_done = submit(q, ("s", None), name="sub", parent_run_id=done.run_id, parent_node_name="s")
    job_c = nodes(q, parent.run_id)["c"].job_id

    assert q.cancel_workflow_run(parent.run_id) is None
    assert statuses(q, parent.run_id) == {"a": "running", "b": "waiting_approval", "c": "skipped", "d": "skipped"}
    assert q.get_job(job_c).status == "cancelled"
    states = {r: q.get_workflow_run_status(r) for r in (parent.run_id, running.run_id, done.run_id, below_done.run_id)}
    assert [(s.state, s.error) for s in states.values()] == [
        ("cancelled", None), ("cancelled", None), ("completed", None), ("running", None)]
    assert states[parent.run_id].completed_at == states[running.run_id].completed_at
    assert statuses(q, running.run_id) == {"s": "skipped"}
    q.cancel_workflow_run(done.run_id)  # a finished run named directly is cancelled all the same
    assert q.get_workflow_run_status(done.run_id).state == "cancelled"
    q.cancel_workflow_run("nope")


# ---- compensation

def test_compensation_states_are_recorded_as_told(backend_queue):
    q = backend_queue
    h = submit(q, ("a", None), ("b", None), ("c", None))
    q.fail_workflow_node(h.run_id, "a", "x")
    assert q.finalize_run_if_terminal(h.run_id) is None
    q.set_workflow_node_compensation_job(h.run_id, "a", "j1", 5)
    q.set_workflow_node_compensation_job(h.run_id, "a", "j2", 0)
    q.set_workflow_node_compensated(h.run_id, "b", -1)
    q.set_workflow_node_compensation_failed(h.run_id, "c", "", 7)
    by_name = nodes(q, h.run_id)
    view = {n: (v.status, v.compensation_job_id, v.compensation_started_at, v.compensation_completed_at,
                v.compensation_error) for n, v in by_name.items()}
    assert view == {"a": ("compensating", "j2", 0, None, None), "b": ("compensated", None, None, -1, None),
                    "c": ("compensation_failed", None, None, 7, "")}
    assert by_name["a"].error == "x"  # the node's own outcome stays beside the compensation
    assert q.finalize_run_if_terminal(h.run_id) is None  # compensating is not finished
    q.set_workflow_node_compensated(h.run_id, "a", 9)
    assert q.finalize_run_if_terminal(h.run_id) == "completed"

    q.set_workflow_run_compensation_failed(h.run_id, 11, error="")
    run = q.get_workflow_run_status(h.run_id)
    assert (run.state, run.error, run.completed_at) == ("compensation_failed", "", 11)
    q.set_workflow_run_compensating(h.run_id)
    run = q.get_workflow_run_status(h.run_id)
    assert (run.state, run.error, run.completed_at) == ("compensating", None, 11)
    q.set_workflow_run_compensated(h.run_id, 0)
    run = q.get_workflow_run_status(h.run_id)
    assert (run.state, run.error, run.completed_at) == ("compensated", None, 0)
    q.set_workflow_run_compensated("nope", 1)
    with pytest.raises(RuntimeError, match=f"^node 'zz' not found in workflow run {h.run_id}$"):
        q.set_workflow_node_compensated(h.run_id, "zz", 1)
    with pytest.raises(TypeError, match="completed_at"):
        q.set_workflow_node_compensated(h.run_id, "a", 1.5)
    with pytest.raises(TypeError):
        q.set_workflow_node_compensation_failed(h.run_id, "a", None, 1)


# (the state a run ended in, the call that ended it)
RUN_ENDINGS = [
    ("compensated", lambda q, run_id: q.set_workflow_run_compensated(run_id, 5)),
    ("compensation_failed", lambda q, run_id: q.set_workflow_run_compensation_failed(run_id, 5, error="c")),
    ("compensating", lambda q, run_id: q.set_workflow_run_compensating(run_id)),
    ("completed_with_failures", lambda q, run_id: q.set_workflow_run_completed_with_failures(run_id)),
    ("cancelled", lambda q, run_id: q.cancel_workflow_run(run_id)),
]


@pytest.mark.parametrize("succeeded", [True, False], ids=["late success", "late failure"])
@pytest.mark.parametrize("ending,end", RUN_ENDINGS, ids=[e[0] for e in RUN_ENDINGS])
def test_a_late_node_result_never_reopens_an_ended_run(backend_queue, ending, end, succeeded):
    q = backend_queue
    h = submit(q, ("a", None), ("b", ["a"]), ("c", None))
    job_c = nodes(q, h.run_id)["c"].job_id
    q.set_workflow_node_running(h.run_id, "c")
    assert q.mark_workflow_node_result(nodes(q, h.run_id)["a"].job_id, False) == (h.run_id, "a", None)
    q.set_workflow_node_compensated(h.run_id, "a", 4)
    end(q, h.run_id)
    ended = q.get_workflow_run_status(h.run_id)

    assert q.mark_workflow_node_result(job_c, succeeded) == (h.run_id, "c", ending)
    assert statuses(q, h.run_id) == {"a": "compensated", "b": "skipped", "c": "completed" if succeeded else "failed"}
    run = q.get_workflow_run_status(h.run_id)
    assert (run.state, run.error, run.completed_at) == (ending, ended.error, ended.completed_at)
    assert q.finalize_run_if_terminal(h.run_id) == ending
    assert q.get_workflow_run_status(h.run_id).state == ending


# ---- queries

def test_keyset_listing_pages_newest_first(backend_queue):
    q = backend_queue
    r1, r2, r3 = (submit(q, ("a", None), name="wf").run_id for _ in range(3))
    runs, cursor = q.list_workflow_runs_after(limit=2)
    assert [r.id for r in runs] == [r3, r2]
    assert cursor == f"{runs[1].created_at}:{r2}"
    runs, cursor = q.list_workflow_runs_after(limit=2, after=cursor)
    assert ([r.id for r in runs], cursor) == ([r1], None)
    full, last = q.list_workflow_runs_after(limit=3)
    assert len(full) == 3 and q.list_workflow_runs_after(after=last) == ([], None)
    # The offset listing orders by created_at only, so runs of one millisecond come in any order.
    assert len(q.list_workflow_runs(limit=0)) == 1
    assert {r.id for r in q.list_workflow_runs(limit=10000, offset=-3)} == {r1, r2, r3}
    assert len(q.list_workflow_runs(state="running", definition_name="wf", offset=1)) == 2
    assert q.list_workflow_runs(state="failed") == [] and q.list_workflow_runs(definition_name="other") == []
    assert repr(runs[0]) == f"PyWorkflowRun(id='{r1}', state='running')"


@pytest.mark.parametrize("after, ok", [
    ("-1:x", False), ("5:", False), (":x", False), ("abc", False), ("+:x", False),
    ("-0:x", True), ("+5:a:b", True),
])
def test_cursor_texts(backend_queue, after, ok):
    if ok:
        assert backend_queue.list_workflow_runs_after(after=after) == ([], None)
    else:
        with pytest.raises(ValueError, match="^invalid cursor: " + re.escape(after) + "$"):
            backend_queue.list_workflow_runs_after(after=after)


def test_unknown_runs_and_states(backend_queue):
    q = backend_queue
    for call in (q.list_workflow_runs, q.list_workflow_runs_after):
        with pytest.raises(ValueError, match="^invalid workflow state: Running$"):
            call(state="Running")
    for call in (q.get_workflow_run_status, q.get_workflow_run_detail, q.get_workflow_trace_carrier):
        with pytest.raises(ValueError, match="^workflow run 'nope' not found$"):
            call("nope")
    with pytest.raises(ValueError, match="^run 'nope' not found$"):
        q.get_workflow_definition_dag("nope")
    assert q.get_child_workflow_runs("nope") == [] and q.get_base_run_node_data("nope") == []


def test_namespaces_hide_each_others_runs(open_backend_queue):
    first = open_backend_queue(namespace="one")
    h = submit(first, ("a", None))
    other = open_backend_queue(namespace="two")
    assert other.list_workflow_runs() == []
    with pytest.raises(ValueError):
        other.get_workflow_run_status(h.run_id)


# ---- the store cell

def test_migrate_reports_and_keeps_the_workflow_store(tmp_path):
    path = str(tmp_path / "q.db")
    q = _korvel.RiDevuz(path, auto_migrate=False)
    assert len(q.migrate()["workflow_applied"]) == 5
    assert q.migrate()["workflow_applied"] == []
    submit(q, ("a", None))  # the store migrate made is the queue's workflow store


def test_missing_workflow_tables_fail_the_call_not_the_queue(tmp_path):
    path = str(tmp_path / "q.db")
    _korvel.RiDevuz(path)  # the core tables only: workflow tables come with the first workflow call
    q = _korvel.RiDevuz(path, auto_migrate=False)
    with pytest.raises(RuntimeError, match="workflow_runs"):
        q.get_workflow_run_status("r")
    with pytest.raises(RuntimeError, match="workflow_definitions"):
        submit(q, ("a", None))
    assert q.list_workflow_runs.__self__ is q and q.enqueue("t", b"x").status == "pending"
    assert q.list_workflow_runs.__self__.stats()["pending"] == 1


def submitted_at_once(count, call):
    """The (run id, definition id) of each of `count` threads making `call` together, and their errors."""
    barrier = threading.Barrier(count)
    results, errors = [], []

    def one():
        barrier.wait()
        try:
            handle = call()
            results.append((handle.run_id, handle.definition_id))
        except Exception as e:  # noqa: BLE001 - reported by the caller
            errors.append(e)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results, errors


def test_threads_making_their_first_workflow_call_at_once(backend_queue):
    results, errors = submitted_at_once(4, lambda: submit(backend_queue, ("a", None)))
    assert errors == [] and len(set(results)) == 4


def test_threads_submitting_a_new_definition_at_once_all_start_a_run_of_it(backend_queue):
    # Submissions give the interpreter lock back while storage answers, so threads race to store a
    # definition that is not stored yet: the ones that lose take the definition that won.
    for round_no in range(8):
        results, errors = submitted_at_once(8, lambda: submit(backend_queue, ("a", None), name=f"racing-{round_no}"))
        assert errors == [], f"round {round_no}: {errors}"
        assert len({run for run, _ in results}) == 8
        assert len({definition for _, definition in results}) == 1, f"round {round_no}"


def submit_in_a_process(store, barrier, answers):
    """One racer process: opens a queue on `store`, waits for the others, submits a new definition;
    sends back (run id, definition id) per round, or the error as text."""
    q = _korvel.RiDevuz(**store)
    out = []
    try:
        for round_no in range(4):
            barrier.wait(60)
            h = submit(q, ("a", None), name=f"racing-{round_no}")
            out.append((h.run_id, h.definition_id))
    except Exception as exc:  # noqa: BLE001 - reported to the test, which fails with it
        barrier.abort()
        answers.put(f"{type(exc).__name__}: {exc}")
        return
    answers.put(out)


def test_processes_submitting_a_new_definition_at_once_all_take_one_definition(backend_store, backend_queue):
    submit(backend_queue, ("a", None))  # the workflow tables exist before the race
    context = multiprocessing.get_context("spawn")
    barrier, answers = context.Barrier(8), context.Queue()
    racers = [context.Process(target=submit_in_a_process, args=(backend_store, barrier, answers)) for _ in range(8)]
    for racer in racers:
        racer.start()
    try:
        replies = [answers.get(timeout=120) for _ in racers]
    finally:
        for racer in racers:
            racer.join(30)
    assert [r for r in replies if isinstance(r, str)] == []
    for round_no in range(4):
        assert len({reply[round_no][0] for reply in replies}) == 8
        assert len({reply[round_no][1] for reply in replies}) == 1, f"round {round_no}"


# ---- the interpreter lock

@pytest.mark.parametrize("call", [
    lambda q, run: q.fail_workflow_node(run, "a", "e"),
    lambda q, run: q.expand_fan_out(run, "a", ["a[0]"], [b""], *FAN_JOB),
    lambda q, run: q.cancel_workflow_run(run),
    lambda q, run: q.set_workflow_node_compensated(run, "a", 1),
])
def test_workflow_writes_run_without_the_interpreter_lock(queue, db, call):
    """SQLite only: the test holds the database's write lock. A member that kept the interpreter
    lock while waiting for it would keep this thread from releasing it, and time out."""
    run = submit(queue, ("a", None)).run_id  # the workflow store is open before the lock is taken
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN IMMEDIATE")
    outcome = []

    def run_call():
        try:
            outcome.append(call(queue, run))
        except Exception as exc:  # noqa: BLE001 - reported below
            outcome.append(exc)

    worker = threading.Thread(target=run_call)
    worker.start()
    # This thread runs again only while the member waits for the lock without the interpreter lock.
    while worker.is_alive() and getattr(sys._current_frames().get(worker.ident), "f_code", None) is not call.__code__:
        time.sleep(0.001)
    holder.execute("COMMIT")
    holder.close()
    worker.join()
    assert not isinstance(outcome[0], Exception), outcome


# ---- text signatures

SIGNATURES = {
    "submit_workflow": "($self, name, version, dag_bytes, step_metadata_json, node_payloads, queue_default=\"default\", "
                       "params_json=None, deferred_node_names=None, parent_run_id=None, parent_node_name=None, "
                       "cache_hit_nodes=None, traceparent=None, tracestate=None)",
    "mark_workflow_node_result": "($self, job_id, succeeded, error=None, skip_cascade=False, result_hash=None)",
    "fail_workflow_node": "($self, run_id, node_name, error)",
    "skip_workflow_node": "($self, run_id, node_name)",
    "set_workflow_node_running": "($self, run_id, node_name)",
    "set_workflow_node_waiting_approval": "($self, run_id, node_name)",
    "resolve_workflow_gate": "($self, run_id, node_name, approved, error=None)",
    "finalize_run_if_terminal": "($self, run_id)",
    "set_workflow_run_completed_with_failures": "($self, run_id)",
    "expand_fan_out": "($self, run_id, parent_node_name, child_names, child_payloads, task_name, queue, max_retries, "
                      "timeout_ms, priority)",
    "set_workflow_node_fan_out_count": "($self, run_id, node_name, count)",
    "check_fan_out_completion": "($self, run_id, parent_node_name)",
    "create_deferred_job": "($self, run_id, node_name, payload, task_name, queue, max_retries, timeout_ms, priority)",
    "cancel_workflow_run": "($self, run_id)",
    "set_workflow_run_compensating": "($self, run_id)",
    "set_workflow_run_compensated": "($self, run_id, completed_at)",
    "set_workflow_run_compensation_failed": "($self, run_id, completed_at, error=None)",
    "set_workflow_node_compensation_job": "($self, run_id, node_name, compensation_job_id, started_at)",
    "set_workflow_node_compensated": "($self, run_id, node_name, completed_at)",
    "set_workflow_node_compensation_failed": "($self, run_id, node_name, error, completed_at)",
    "list_workflow_runs": "($self, definition_name=None, state=None, limit=50, offset=0)",
    "list_workflow_runs_after": "($self, definition_name=None, state=None, limit=50, after=None)",
    "get_workflow_run_status": "($self, run_id)",
    "get_workflow_run_detail": "($self, run_id)",
    "get_child_workflow_runs": "($self, parent_run_id)",
    "get_base_run_node_data": "($self, base_run_id)",
    "get_workflow_trace_carrier": "($self, run_id)",
    "get_workflow_definition_dag": "($self, run_id)",
}


def test_workflow_member_signatures():
    for name, signature in SIGNATURES.items():
        member = getattr(_korvel.RiDevuz, name)
        assert (name, member.__text_signature__) == (name, signature)
        assert member.__doc__.strip()
