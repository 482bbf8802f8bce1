"""Running a worker: `run()` brackets `RiDevuz.run_worker` with the queue's run registration and a
heartbeat thread, and `python -m korvel.worker module:app` runs the worker of a `korvel.Korvel` app.

The heartbeat thread calls `worker_heartbeat` every 5 seconds: it keeps the worker's row alive,
picks up a drain request, and (in the elected worker) sweeps the rows of dead workers.

SIGTERM drains the worker: it sets its own row to Draining, claims nothing more, lets its running
jobs finish within the drain limit and unregisters. Ctrl-C stops it at once. Prefork children leave
both signals to the worker, also when they are sent to the whole process group."""

import argparse
import importlib
import logging
import os
import signal
import sys
import threading
import time
import uuid
from typing import Any, Iterable, Optional

from korvel import context

HEARTBEAT_SECONDS = 5.0

log = logging.getLogger("korvel")


_last_ms = 0
_counter = 0
_id_lock = threading.Lock()


def new_worker_id() -> str:
    """A version-7 (time-ordered) UUID text; ids made later in the process sort after earlier ones."""
    global _last_ms, _counter
    with _id_lock:
        ms = time.time_ns() // 1_000_000
        if ms > _last_ms:
            _last_ms, _counter = ms, int.from_bytes(os.urandom(2), "big") & 0x3FF
        else:
            _counter += 1
            if _counter > 0xFFF:
                _last_ms, _counter = _last_ms + 1, 0
        value = (_last_ms << 80) | (0x7 << 76) | (_counter << 64) | (0b10 << 62)
        value |= int.from_bytes(os.urandom(8), "big") >> 2
        return str(uuid.UUID(int=value))


DRAIN_SECONDS = 30  # the run's drain limit when `drain_timeout_secs` is not given


class _Beat:
    """The heartbeat thread's state: woken early to stop, or to mark the worker draining. A drain of
    `drain_seconds` sets the time past which the thread starts no storage call: the run then ends
    whatever storage does, so a call begun later would only hold up the exit by a storage time-out."""

    def __init__(self, drain_seconds: float = DRAIN_SECONDS):
        self.wake = threading.Event()
        self.stopped = False
        self.draining = False
        self.drain_seconds = drain_seconds
        self.calls_until: Optional[float] = None

    def stop(self):
        self.stopped = True
        self.wake.set()

    def drain(self):
        if not self.draining:
            self.calls_until = time.monotonic() + self.drain_seconds
        self.draining = True
        self.wake.set()

    def done(self) -> bool:
        return self.stopped or (self.calls_until is not None and time.monotonic() >= self.calls_until)


def _beat(engine, worker_id: str, beat: _Beat, interval: float) -> None:
    marked = False
    while True:
        beat.wake.wait(interval)
        beat.wake.clear()
        if beat.done():
            return
        if beat.draining and not marked:
            # Tried once: the run drains whatever the row says, and once storage failed a call of the
            # drain it is taken as away until the run ends, so another try would only fail again.
            marked = True
            try:
                engine.set_worker_status(worker_id, "draining")
            except Exception as exc:
                log.warning("could not mark worker %s draining: %s; the drain goes on", worker_id, exc)
                continue
            if beat.done():
                return
        try:
            engine.worker_heartbeat(worker_id)
        except Exception as exc:  # a failed beat is retried at the next one
            log.warning("worker heartbeat failed: %s", exc)


def run(engine, registry: dict, task_configs: Iterable = (), *, worker_id: Optional[str] = None,
        queue_ref: Any = None, heartbeat_interval: float = HEARTBEAT_SECONDS, **options) -> None:
    """Runs a worker of `engine` (a `RiDevuz`) until `request_shutdown`, a drain request or Ctrl-C.

    `options` are the remaining keyword arguments of `RiDevuz.run_worker`. With pool="prefork" the
    children run this interpreter unless KORVEL_PYTHON names another."""
    if worker_id is None:
        worker_id = new_worker_id()
    if options.get("pool") == "prefork" and sys.executable:
        # Children run this interpreter (and so this installation of korvel) unless KORVEL_PYTHON
        # names another, whatever "python" the search path would find.
        options.setdefault("interpreter", sys.executable)
    if queue_ref is not None:
        context.set_queue_ref(queue_ref)
    engine.begin_run()
    drain_seconds = options.get("drain_timeout_secs")
    beat = _Beat(DRAIN_SECONDS if drain_seconds is None else drain_seconds)
    beating = threading.Thread(target=_beat, args=(engine, worker_id, beat, heartbeat_interval),
                               name="korvel-heartbeat", daemon=True)
    beating.start()
    previous = _drain_on_sigterm(engine, worker_id, beat)
    try:
        engine.run_worker(registry, list(task_configs), worker_id=worker_id, **options)
    finally:
        if previous is not None:
            signal.signal(signal.SIGTERM, previous)
        beat.stop()
        # A beat still in a storage call must not be left running while the process exits.
        beating.join()
        engine.end_run()


def _drain_on_sigterm(engine, worker_id: str, beat: _Beat):
    """Makes SIGTERM drain this worker; the handler it replaced, or None off the main thread (where
    no handler can be set)."""
    if threading.current_thread() is not threading.main_thread():
        return None

    def drain(signum, frame):
        # The run drains at once; the Draining status is written by the heartbeat thread, since a
        # storage call may wait out a pool time-out while storage is away.
        log.info("SIGTERM: draining worker %s", worker_id)
        engine.request_drain(worker_id)
        beat.drain()

    return signal.signal(signal.SIGTERM, drain)


def _stop_at_the_first_interrupt() -> None:
    """Ctrl-C stops the worker at once (KeyboardInterrupt, as by default); pressed again while the
    worker stops, it is ignored. The stop is bounded (the pool's threads and children end, the work
    left running finishes within a storage time-out), and a second KeyboardInterrupt raised in the
    middle of it would only cut it short with a traceback. A SIGINT ignored or handled by whoever
    started the command is left so."""
    if signal.getsignal(signal.SIGINT) is not signal.default_int_handler:
        return
    interrupted = False

    def interrupt(signum, frame):
        nonlocal interrupted
        if not interrupted:
            interrupted = True
            raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)


def _whole_number(text: str, least: int) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number, {least} or more, not {text!r}") from None
    if value < least:
        raise argparse.ArgumentTypeError(f"must be {least} or more, not {value}")
    return value


def _positive(text: str) -> int:
    return _whole_number(text, 1)


def _not_negative(text: str) -> int:
    return _whole_number(text, 0)


def _load_app(parser: argparse.ArgumentParser, target: str):
    """The `korvel.Korvel` app "module:attribute" names; a usage error when it names none."""
    from korvel.app import Korvel

    module_name, _, attribute = target.partition(":")
    attribute = attribute or "app"
    app = getattr(importlib.import_module(module_name), attribute, None)
    if not isinstance(app, Korvel):
        found = "nothing" if app is None else f"a {type(app).__name__}"
        parser.error(f"{target} must name a korvel.Korvel object (the app the tasks are registered on), but "
                     f"{module_name}.{attribute} is {found}")
    return module_name, attribute, app


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(
        prog="python -m korvel.worker",
        description="Runs a worker of a korvel.Korvel app until SIGTERM (drains: running jobs finish "
                    "within the drain limit) or Ctrl-C (stops at once). It logs at start what it runs, "
                    "and a line for each task it receives and for the task's outcome.")
    parser.add_argument("app", help="module:attribute of a korvel.Korvel app (attribute \"app\" when left out)")
    parser.add_argument("--queue", action="append", dest="queues", help="a queue to claim from (repeatable; "
                        "default: the queue \"default\")")
    parser.add_argument("--worker-id", help="this worker's id (default: a new UUID)")
    parser.add_argument("--pool", choices=("native", "prefork"), default="native",
                        help="native: tasks run on threads of this process (async def tasks on its event loop); "
                             "prefork: each task runs in a child process that imports the app, on this interpreter "
                             "unless KORVEL_PYTHON names another (default: native)")
    parser.add_argument("--concurrency", type=_positive, metavar="N",
                        help="threads of the native pool, or children of the prefork pool (default: the app's "
                             "workers option, else one per processor)")
    parser.add_argument("--async-concurrency", type=_positive, metavar="N",
                        help="async def tasks the native pool runs at once (default: 100)")
    parser.add_argument("--drain-timeout", type=_not_negative, metavar="SECONDS",
                        help="on SIGTERM, how long running tasks may take to finish (default: 30)")
    args = parser.parse_args(argv)
    if args.concurrency is not None:
        from korvel import _korvel

        try:
            _korvel._check_pool_size(args.concurrency, "--concurrency")
        except ValueError as exc:
            parser.error(str(exc))
    module_name, attribute, app = _load_app(parser, args.app)
    from korvel import log_config
    log_config.configure(logging.INFO)
    options = {"queues": args.queues, "worker_id": args.worker_id}
    if args.pool == "prefork":
        options.update(pool="prefork", app_path=f"{module_name}:{attribute}")
    if args.concurrency is not None:
        options["workers"] = args.concurrency
    if args.async_concurrency is not None:
        options["async_concurrency"] = args.async_concurrency
    if args.drain_timeout is not None:
        options["drain_timeout_secs"] = args.drain_timeout
    _stop_at_the_first_interrupt()
    try:
        app.run_worker(**options)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
