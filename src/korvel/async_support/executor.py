"""The asyncio executor of the native worker pool.

The engine hands each `async def` job to `submit_job` together with a `PyJobPermit` (one slot of
the run's `async_concurrency` budget) and returns at once. The job runs as a coroutine on this
executor's event loop thread; its outcome goes back through the `PyResultSender`, whose
non-blocking `try_report_*` calls are retried while the result channel is full; each report hands
back the permit, which names the attempt and claim the job was handed over with. The permit belongs
to the coroutine frame, so it is given back on every way out: normal end, failure, cancellation, or
a coroutine dropped before it ever ran."""

import asyncio
import logging
import threading
import time

import cloudpickle

from korvel import context
from korvel.exceptions import TaskCancelledError
from korvel.steps.errors import StepSleepSignal
from korvel.task_errors import encode_from_parts, should_retry

_REPORT_RETRY_SECONDS = 0.005

log = logging.getLogger("_korvel.native_async.pool")  # where the engine logs about the pool's tasks


def _find_task(registry, task_name):
    if not isinstance(registry, dict):
        raise TypeError(f"task registry must be a dict, not {type(registry).__name__}")
    task = registry.get(task_name)
    if task is None and task_name.startswith("__main__."):
        suffix = task_name[len("__main__"):]
        matches = [v for k, v in registry.items() if isinstance(k, str) and k.endswith(suffix)]
        if len(matches) == 1:
            task = matches[0]
    if task is None:
        raise KeyError(f"task '{task_name}' not registered")
    return task


def _split_payload(decoded):
    if not isinstance(decoded, tuple):
        raise TypeError(f"expected payload to be a 2-tuple (args, kwargs), got {type(decoded).__name__}")
    if len(decoded) != 2:
        raise ValueError(f"expected payload to be a 2-tuple (args, kwargs), got {len(decoded)}-tuple")
    args, kwargs = decoded
    if not isinstance(args, tuple):
        raise TypeError(f"expected payload args to be a tuple, got {type(args).__name__}")
    if kwargs is not None and not isinstance(kwargs, dict):
        raise TypeError(f"expected payload kwargs to be a dict or None, got {type(kwargs).__name__}")
    return args, kwargs or {}


class AsyncTaskExecutor:
    def __init__(self, sender, registry, queue_ref, concurrency, steps):
        self._sender = sender
        self._registry = registry
        self._queue_ref = queue_ref
        self._concurrency = concurrency
        self._steps = steps
        filters = getattr(queue_ref, "_task_retry_filters", None) if queue_ref is not None else None
        self._filters = dict(filters) if isinstance(filters, dict) else {}
        self._loop = None
        self._thread = None
        self._tasks = set()
        self._lock = threading.Lock()  # guards _unstarted and _refusing
        self._unstarted = set()  # ids of jobs submitted whose coroutine has not begun
        self._running = {}  # job id -> (task name, permit) of the coroutines begun and not ended
        self._refusing = False

    def start(self):
        ready = threading.Event()
        self._loop = asyncio.new_event_loop()

        def run():
            asyncio.set_event_loop(self._loop)
            self._loop.call_soon(ready.set)
            self._loop.run_forever()

        self._thread = threading.Thread(target=run, name="korvel-async", daemon=True)
        self._thread.start()
        ready.wait()

    def submit_job(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata):
        """Schedules the job; False (nothing scheduled) once `take_unstarted` was called, and the
        caller gives the job back."""
        with self._lock:
            if self._refusing:
                return False
            self._unstarted.add(job_id)
        coroutine = self._execute(job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata)
        self._loop.call_soon_threadsafe(self._spawn, coroutine)
        return True

    def take_unstarted(self):
        """At the drain's beginning: the ids of the jobs submitted whose coroutine has not begun. None
        of them runs here, and later submissions are refused; the caller gives them back."""
        with self._lock:
            self._refusing = True
            taken, self._unstarted = list(self._unstarted), set()
        return taken

    def _begin(self, job_id, task_name, permit):
        with self._lock:
            if job_id not in self._unstarted:
                return False
            self._unstarted.discard(job_id)
            self._running[job_id] = (task_name, permit)
            return True

    def _spawn(self, coroutine):
        task = self._loop.create_task(coroutine)
        self._tasks.add(task)
        task.add_done_callback(self._tasks.discard)

    def stop(self):
        """Cancels what still runs (their permits go back; their jobs are recovered as orphans)."""
        if self._loop is None or self._loop.is_closed():
            return

        async def cancel_all():
            with self._lock:
                running = list(self._running.items())
            for job_id, (task_name, permit) in running:
                timed_out = permit.timed_out()
                if timed_out:
                    log.warning("[korvel] Task %s[%s] is still running as the worker stops: it is cancelled; the job "
                                "timed out already and was %s", task_name, job_id, timed_out)
                else:
                    log.warning("[korvel] Task %s[%s] is still running as the worker stops: it is cancelled and the "
                                "job left to orphan recovery", task_name, job_id)
            for task in list(self._tasks):
                task.cancel()
            await asyncio.gather(*self._tasks, return_exceptions=True)

        if self._thread.is_alive():
            asyncio.run_coroutine_threadsafe(cancel_all(), self._loop).result()
            self._loop.call_soon_threadsafe(self._loop.stop)
            self._thread.join()
        self._loop.close()

    async def _report(self, method, *args):
        while not method(*args):
            await asyncio.sleep(_REPORT_RETRY_SECONDS)

    async def _execute(self, job_id, task_name, payload, retry_count, max_retries, queue, permit, metadata):
        start = time.monotonic_ns()
        namespace = None
        try:
            if not self._begin(job_id, task_name, permit):  # given back at the drain's beginning
                return
            try:
                task = _find_task(self._registry, task_name)
                context._set_context(job_id, task_name, retry_count, queue, namespace, self._steps, metadata)
                queue_ref = context._queue_ref
                if not payload:  # a periodic entry declared without arguments
                    decoded = ((), None)
                elif queue_ref is not None:
                    decoded = queue_ref._deserialize_payload(task_name, payload)
                else:
                    decoded = cloudpickle.loads(payload)
                args, kwargs = _split_payload(decoded)
                value = await task(*args, **kwargs)
                context._finish_steps()
                if value is None:
                    result = None
                elif context._queue_ref is not None:
                    result = context._queue_ref._serialize_result(task_name, value)
                else:
                    result = cloudpickle.dumps(value)
            finally:
                context._clear_context()
        except asyncio.CancelledError:
            raise
        except StepSleepSignal as sleep:
            if isinstance(sleep.wake_at, int):
                await self._report(self._sender.try_report_slept, job_id, task_name, sleep.wake_at,
                                   time.monotonic_ns() - start, permit)
                return
            await self._report_failure(sleep, job_id, task_name, retry_count, max_retries, start, permit)
        except TaskCancelledError:
            await self._report(self._sender.try_report_cancelled, job_id, task_name, time.monotonic_ns() - start,
                               permit)
        except BaseException as exc:  # noqa: B036 - every failure of a task is that job's outcome
            await self._report_failure(exc, job_id, task_name, retry_count, max_retries, start, permit)
        else:
            await self._report(self._sender.try_report_success, job_id, task_name, result,
                               time.monotonic_ns() - start, permit)
        finally:
            with self._lock:
                self._running.pop(job_id, None)
            permit.release()

    async def _report_failure(self, exc, job_id, task_name, retry_count, max_retries, start, permit):
        try:
            text = encode_from_parts(type(exc), exc, exc.__traceback__)
        except Exception:
            text = f"{type(exc).__name__}: {exc}"
        await self._report(self._sender.try_report_failure, job_id, task_name, text, retry_count, max_retries,
                           time.monotonic_ns() - start, should_retry(exc, self._filters, task_name), permit)
