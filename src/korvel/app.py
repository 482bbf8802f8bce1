"""`Korvel`: a queue, the tasks registered on it, and the hooks its workers call.

    app = Korvel(".korvel/korvel.db")

    @app.task(max_retries=5, dont_retry_on=[ValueError])
    def add(a, b):
        return a + b

    add.enqueue(1, 2)
    app.run_worker()          # blocks; Ctrl-C or app.engine.request_shutdown() stops it

Payloads and results are cloudpickle'd; `async def` tasks run on the worker's asyncio executor."""

import inspect
import logging
import os
import pickle
import sys
import threading
import urllib.parse
from typing import Any, Callable, Dict, List, Optional

import cloudpickle

from korvel import _korvel

DEFAULT_DB_PATH = ".korvel/korvel.db"

log = logging.getLogger("korvel")

# Set in a prefork child before it imports its app (see `open_storage_on_first_use`).
_storage_on_first_use = False


def open_storage_on_first_use() -> None:
    """From now on a `Korvel` built in this process opens its storage when `engine` is first read,
    not when it is built. A prefork child imports its app and says hello without storage (which may
    be away: the child must not wait out a time-out before it can take a job, nor fail its start);
    its worker built the same app, so the options are known good. Once opened the engine stays."""
    global _storage_on_first_use
    _storage_on_first_use = True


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
        return self.app.engine.enqueue(self.name, self._payload(args, kwargs), **self.options)

    def enqueue_with(self, args=(), kwargs=None, **options):
        """Enqueues with `RiDevuz.enqueue` options (queue, priority, delay_seconds, max_retries ...)."""
        return self.app.engine.enqueue(self.name, self._payload(tuple(args), kwargs),
                                       **{**self.options, **options})

    def _payload(self, args, kwargs) -> bytes:
        return _pickled((args, kwargs), f"the arguments of task '{self.name}'")


def _pickled(value, what: str) -> bytes:
    """cloudpickle of `value`; its error says what could not be pickled (`what`)."""
    try:
        return cloudpickle.dumps(value)
    except Exception as exc:
        kind = pickle.PicklingError if isinstance(exc, pickle.PicklingError) else TypeError
        raise kind(f"cannot pickle {what}: {exc}") from exc


class Korvel:
    def __init__(self, db_path: Optional[str] = None, **options):
        """`db_path` None opens the default SQLite file ".korvel/korvel.db", creating its folder;
        an explicit path's folder must exist."""
        backend = options.get("backend", "sqlite")
        if db_path is None:
            db_path = DEFAULT_DB_PATH
            if backend == "sqlite" and options.get("db_url") is None:
                os.makedirs(os.path.dirname(DEFAULT_DB_PATH), exist_ok=True)
        if _storage_on_first_use:
            self._engine_args = (db_path, options)
            self._engine_lock = threading.Lock()
        else:
            self.engine = _korvel.RiDevuz(db_path, **options)
        self._storage_text = _storage_text(backend, db_path, options.get("db_url"), options.get("schema", "korvel"))
        self._workers = options.get("workers") or 0
        self.registry: Dict[str, Callable] = {}
        self.task_configs: List[Any] = []
        self.middleware: List[Any] = []
        self._task_retry_filters: Dict[str, dict] = {}
        self._listeners: List[Callable] = []

    def __getattr__(self, name: str):
        # Only for what the instance does not hold: the engine of an app built to open it on first use.
        if name != "engine" or "_engine_args" not in self.__dict__:
            raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
        with self._engine_lock:
            if "engine" not in self.__dict__:
                db_path, options = self._engine_args
                self.engine = _korvel.RiDevuz(db_path, **options)
        return self.__dict__["engine"]

    def task(self, name: Optional[str] = None, *, retry_on=None, dont_retry_on=None, **config):
        """Registers a function as a task, used as `@app.task` or `@app.task(...)`; `config` holds
        `PyTaskConfig` fields (max_retries, timeout in seconds, rate_limit ...). Options a worker
        could not start with are refused here, with the ValueError the worker would raise."""
        if callable(name):  # used bare: `name` is the function
            return self.task()(name)
        if name is not None and not isinstance(name, str):
            raise TypeError(f"task name must be a str, not {type(name).__name__}")

        def register(fn: Callable) -> Task:
            task_name = name or f"{fn.__module__}.{fn.__qualname__}"
            task_config = _korvel.PyTaskConfig(task_name, **config)
            _korvel._check_task_config(task_config)
            fn._korvel_is_async = inspect.iscoroutinefunction(fn)
            self.registry[task_name] = fn
            self.task_configs.append(task_config)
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
        """Runs a worker of this app's tasks; options as for `korvel.worker.run`. With
        pool="prefork" and no `app_path`, the children import this app from the module variable
        that holds it; ValueError when there is none a child could import."""
        from korvel import worker  # not at import: `python -m korvel.worker` runs it as __main__

        if options.get("pool") == "prefork" and not options.get("app_path"):
            options["app_path"] = self._import_path()
            if options["app_path"] is None:
                raise ValueError(
                    "run_worker(pool=\"prefork\") needs app_path=\"module:attribute\" naming this app: each "
                    "child process imports the app to find its tasks, and no importable module holds this "
                    "one (an app defined in a script run as __main__ cannot be imported by a child)")
        if options.get("workers") is not None:
            _korvel._check_pool_size(options["workers"], "workers")  # refused before the start line
        if options.get("worker_id") is None:
            options["worker_id"] = worker.new_worker_id()
        log.info("%s", self._start_line(options))
        worker.run(self.engine, self.registry, self.task_configs, queue_ref=self, **options)

    def _import_path(self) -> Optional[str]:
        """"module:attribute" under which another interpreter imports this app, or None when no
        importable module holds it (the modules of its tasks are looked at first)."""
        names = [getattr(fn, "__module__", None) for fn in self.registry.values()] + list(sys.modules)
        for name in dict.fromkeys(n for n in names if isinstance(n, str)):
            module = sys.modules.get(name)
            if module is None:
                continue
            if name == "__main__":  # importable only when run with -m, under the name it was run as
                spec = getattr(module, "__spec__", None)
                name = getattr(spec, "name", None)
                if not name or name == "__main__":
                    continue
            for attribute, value in list(getattr(module, "__dict__", {}).items()):
                if value is self and attribute.isidentifier():
                    return f"{name}:{attribute}"
        return None

    def _start_line(self, options: dict) -> str:
        prefork = options.get("pool") == "prefork"
        count = options.get("workers") or self._workers or len(os.sched_getaffinity(0)) or 4
        if prefork:
            pool = f"prefork pool of {count} children importing {options['app_path']}"
        else:
            budget = options.get("async_concurrency")
            budget = 100 if budget is None else max(budget, 1)
            pool = f"native pool of {count} threads, up to {budget} async tasks at once"
        queues = ", ".join(options.get("queues") or ["default"])
        tasks = ", ".join(sorted(self.registry)) or "none"
        return (f"korvel worker {options['worker_id']} starting: storage {self._storage_text}; queues {queues}; "
                f"tasks {tasks}; {pool}")

    # ---- Hooks the engine calls on the queue object

    def _deserialize_payload(self, task_name: str, payload: bytes):
        return cloudpickle.loads(payload)

    def _serialize_result(self, task_name: str, value) -> bytes:
        return _pickled(value, f"the result of task '{task_name}'")

    def _emit_event(self, event_type, data: dict) -> None:
        for listener in list(self._listeners):
            listener(event_type, data)

    def _get_middleware_chain(self, task_name: str):
        return list(self.middleware)


def _storage_text(backend: str, db_path: str, db_url: Optional[str], schema: str) -> str:
    """Where the app's jobs are stored, for the worker's start line; never the password. An SQLite
    file is named by its absolute path, taken from the current folder when the app was made (where
    a relative path was opened), so a worker started in another folder than the enqueuing script
    shows which file it reads."""
    if backend not in ("postgres", "postgresql", "redis") or db_url is None:
        return f"{backend} {_absolute_sqlite_name(db_path)}"
    shown = _korvel._redact_url(db_url)
    return f"postgres {shown} schema {schema}" if backend != "redis" else f"redis {shown}"


def _absolute_sqlite_name(db_path: str) -> str:
    """`db_path` with a relative file path made absolute; a URI ("file:", or "sqlite://" read as
    "file:") keeps its scheme, authority, query and fragment, and gets its relative path made
    absolute in URI form."""
    scheme = next((s for s in ("file:", "sqlite://") if db_path.startswith(s)), None)
    if scheme is None:
        return os.path.abspath(db_path)
    rest = db_path[len(scheme):]
    if rest.startswith("/") or rest[:1] in ("", "?", "#") or rest.startswith(":memory:"):
        return db_path
    return scheme + urllib.parse.quote(os.getcwd()) + "/" + rest

