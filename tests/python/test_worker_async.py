"""async def tasks: the async_concurrency budget, permits on every exit path, PyResultSender."""

import asyncio
import threading

import pytest

import korvel.log_config
from korvel import _korvel
from korvel.async_support import executor as executor_module

from worker_support import job, payload, run_until, settled


@pytest.mark.parametrize("budget, expected", [(2, 2), (0, 1)])
def test_async_tasks_run_concurrently_up_to_the_budget(db, queue, budget, expected):
    state = {"now": 0, "peak": 0}
    lock = threading.Lock()

    async def busy():
        with lock:
            state["now"] += 1
            state["peak"] = max(state["peak"], state["now"])
        await asyncio.sleep(0.05)
        with lock:
            state["now"] -= 1

    busy._korvel_is_async = True
    ids = [queue.enqueue("busy", payload()).id for _ in range(6)]
    run_until(queue, {"busy": busy}, [], settled(*[db] + ids), async_concurrency=budget)
    assert state["peak"] == expected


def test_a_cancelled_coroutine_gives_its_permit_back(db, queue):
    async def cancelled():
        raise asyncio.CancelledError()

    async def fine():
        return 1

    cancelled._korvel_is_async = fine._korvel_is_async = True
    queue.enqueue("cancelled", payload())
    later = queue.enqueue("fine", payload()).id
    run_until(queue, {"cancelled": cancelled, "fine": fine}, [], settled(db, later), async_concurrency=1,
              drain_timeout_secs=0)  # the cancelled job reports nothing and stays in flight
    assert job(db, later)["status"] == "complete"


class SenderProbe(executor_module.AsyncTaskExecutor):
    """Fills the result channel (capacity 2 x what the pool may run at once: 4 for one thread and
    one async slot) before the result loop runs, and reports once more after the worker stopped."""

    answers = []

    def start(self):
        super().start()
        SenderProbe.answers = [self._sender.try_report_success(f"j{i}", "t", b"", 1) for i in range(5)]

    def stop(self):
        super().stop()
        SenderProbe.answers.append(self._sender.try_report_success("late", "t", None, 1))


def test_result_sender_answers_false_when_full_and_true_after_stop(db, monkeypatch, caplog):
    korvel.log_config.configure()
    caplog.set_level("WARNING", logger="_korvel.native_async.pool")
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", SenderProbe)
    queue = _korvel.RiDevuz(db, workers=1)
    queue.request_shutdown()
    queue.run_worker({}, [], worker_id="w1", drain_timeout_secs=0, async_concurrency=1)
    assert SenderProbe.answers == [True] * 4 + [False, True]
    assert any("late" in r.getMessage() for r in caplog.records)
    with pytest.raises(TypeError):
        _korvel.PyResultSender()


class RefusingExecutor(executor_module.AsyncTaskExecutor):
    def submit_job(self, *args):
        raise RuntimeError("executor refused")


def test_failed_submissions_with_a_full_result_channel_do_not_deadlock(db, monkeypatch):
    async def task():
        return 1

    task._korvel_is_async = True
    monkeypatch.setattr(executor_module, "AsyncTaskExecutor", RefusingExecutor)
    queue = _korvel.RiDevuz(db, workers=1)
    ids = [queue.enqueue("task", payload(), max_retries=0).id for _ in range(8)]
    run_until(queue, {"task": task}, [], settled(db, *ids), async_concurrency=1)
    stored = job(db, ids[0])
    assert stored["status"] == "dead"
    assert stored["error"] == "async submit error: RuntimeError: executor refused"
