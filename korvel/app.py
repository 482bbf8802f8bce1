"""`Korvel`: a queue, the tasks registered on it, and the hooks its workers call.

    app = Korvel(".korvel/korvel.db")

    @app.task(max_retries=5, dont_retry_on=[ValueError])
    def add(a, b):
        return a + b

    add.enqueue(1, 2)
    app.run_worker()          # blocks; Ctrl-C or app.engine.request_shutdown() stops it

Payloads and results are cloudpickle'd; `async def` tasks run on the worker's asyncio executor."""

import inspect
from typing import Any, Callable, Dict, List, Optional

import cloudpickle

from korvel import _korvel


class Task:
    """A registered task: call it directly, or `enqueue` it for a worker."""

    def __init__(self, app: "Korvel", name: str, fn: Callable, options: Optional[dict] = None):
        self.app = app
        self.name = name
        self.fn = fn
        self.options = options or {}  # enqueue defaults taken from the task's configuration

    def __call__(self, *args, **kwargs):
        return self.fn(*args, **kwargs)

    def enqueue(self, *args, **kwargs):
        return self.app.engine.enqueue(self.name, cloudpickle.dumps((args, kwargs)), **self.options)

    def enqueue_with(self, args=(), kwargs=None, **options):
        """Enqueues with `RiDevuz.enqueue` options (queue, priority, delay_seconds, max_retries ...)."""
        return self.app.engine.enqueue(self.name, cloudpickle.dumps((tuple(args), kwargs)),
                                       **{**self.options, **options})


class Korvel:
    def __init__(self, db_path: str = ".korvel/korvel.db", **options):
        self.engine = _korvel.RiDevuz(db_path, **options)
        self.registry: Dict[str, Callable] = {}
        self.task_configs: List[Any] = []
        self.middleware: List[Any] = []
        self._task_retry_filters: Dict[str, dict] = {}
        self._listeners: List[Callable] = []

    def task(self, name: Optional[str] = None, *, retry_on=None, dont_retry_on=None, **config):
        """Registers a function as a task, used as `@app.task` or `@app.task(...)`; `config` holds
        `PyTaskConfig` fields (max_retries, timeout in seconds, rate_limit ...)."""
        if callable(name):  # used bare: `name` is the function
            return self.task()(name)
        if name is not None and not isinstance(name, str):
            raise TypeError(f"task name must be a str, not {type(name).__name__}")

        def register(fn: Callable) -> Task:
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            fn._korvel_is_async = inspect.iscoroutinefunction(fn)
            self.registry[task_name] = fn
            self.task_configs.append(_korvel.PyTaskConfig(task_name, **config))
            if retry_on or dont_retry_on:
                self._task_retry_filters[task_name] = {"retry_on": list(retry_on or []),
                                                       "dont_retry_on": list(dont_retry_on or [])}
            defaults = {k: config[k] for k in ("max_retries", "queue", "priority", "timeout") if k in config}
            return Task(self, task_name, fn, defaults)

        return register

    def on_event(self, listener: Callable) -> Callable:
        """Calls `listener(event_type, data)` for the job events a worker of this app emits."""
        self._listeners.append(listener)
        return listener

    def run_worker(self, **options) -> None:
        """Runs a worker of this app's tasks; options as for `korvel.worker.run`."""
        from korvel import worker  # not at import: `python -m korvel.worker` runs it as __main__

        worker.run(self.engine, self.registry, self.task_configs, queue_ref=self, **options)

    # ---- Hooks the engine calls on the queue object

    def _deserialize_payload(self, task_name: str, payload: bytes):
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name: str, value) -> bytes:
        return cloudpickle.dumps(value)

    def _emit_event(self, event_type, data: dict) -> None:
        for listener in list(self._listeners):
            listener(event_type, data)

    def _get_middleware_chain(self, task_name: str):
        return list(self.middleware)
