"""A prefork child: `python -m korvel.prefork APP_PATH`, started by the worker's prefork pool.

The child speaks the relay protocol with its parent: frames of one compact JSON header line
(tagged by "type") followed by the bytes the header declares, read on standard input and written
on standard output. A header line holds at most 65536 bytes: a job's metadata, a failure's error, a
log line's message or the hello's task list (as JSON) that would not fit follows the frame's own
bytes instead, its length under "metadata_len", "error_len", "message_len" or "tasks_len" in the
field's place. It says hello, then runs the jobs it is sent one at a time and reports each
outcome, until the parent sends "shutdown" or closes its standard input. A child started by a
worker's pool ends at once when that worker ends (see `die_with_parent`).

APP_PATH is "module:attribute" naming a `korvel.Korvel` app (or a plain dict of tasks); an empty
path gives a child without tasks. The child imports it with its worker's import path (`sys.path`,
handed over in KORVEL_PREFORK_PATH, see `import_path_for_children`), so a script's sibling modules
import in the child as they did in the script. A child that cannot import or build its app sends,
in place of its hello, one frame {"type":"start_failed","error":<text>} naming the app and the
exception, writes the traceback to standard error and exits 1. Whatever a task prints goes to
standard error: the frame stream is kept on descriptors of its own."""

import asyncio
import ctypes
import fcntl
import importlib
import json
import os
import queue
import select
import signal
import stat
import sys
import threading
import time
import traceback

import cloudpickle

from korvel import context, task_errors
from korvel.async_support.executor import _find_task, _split_payload
from korvel.exceptions import TaskCancelledError
from korvel.steps.errors import StepSleepSignal

PROTOCOL_VERSION = 1
SDK, VERSION = "python", "2.1.0"
MAX_HEADER_BYTES = 65536  # a header line with its "\n"
_LENGTH_KEYS = {"job": "payload_len", "job_steps": "payload_len"}
# The one long text field of a kind, which travels after the kind's own trailing bytes, under
# "<field>_len", when the header would not hold it.
_LONG_TEXT = {"job": "metadata", "failure": "error", "task_log": "message", "hello": "tasks"}
PARENT_VARIABLE = "KORVEL_PREFORK_PARENT"  # the pid of the process whose pool started this child
LIFELINE_VARIABLE = "KORVEL_PREFORK_LIFELINE"  # the descriptor of the pipe that ends with that process
START_FAILURE_CHARS = 4000  # of the start failure's text: it goes in one header line
PATH_VARIABLE = "KORVEL_PREFORK_PATH"  # the import path of the process whose pool started this child
_F_SETSIG = getattr(fcntl, "F_SETSIG", 10)


class Link:
    """The frame stream to the parent; writes are whole frames under one lock."""

    def __init__(self, read_fd: int, write_fd: int):
        self._in = os.fdopen(read_fd, "rb", buffering=8192)
        self._out = os.fdopen(write_fd, "wb", buffering=8192)
        self._lock = threading.Lock()

    def write(self, header: dict, trailing: bytes = b"") -> None:
        line = _encode(header)
        field = _LONG_TEXT.get(header.get("type"))
        if len(line) > MAX_HEADER_BYTES and isinstance(header.get(field), (str, list)):
            value = header[field]
            text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"), ensure_ascii=False)
            text = text.encode()
            # The length takes the field's place among the keys.
            header = {(f"{key}_len" if key == field else key): value for key, value in header.items()}
            header[f"{field}_len"] = len(text)
            line = _encode(header)
            trailing = trailing + text
        with self._lock:
            self._out.write(line + trailing)
            self._out.flush()

    def read(self):
        """The next (header, trailing bytes), or None when the parent closed the stream. A long
        text sent after the trailing bytes is put back in the header."""
        line = self._in.readline(MAX_HEADER_BYTES + 1)
        if not line:
            return None
        header = json.loads(line)
        kind = header.get("type")
        own = header.get(_LENGTH_KEYS.get(kind, ""), None) or 0
        field = _LONG_TEXT.get(kind)
        extra = header.pop(f"{field}_len", None) if field else None
        n = own + (extra or 0)
        trailing = self._in.read(n) if n else b""
        if len(trailing) != n:
            return None
        if extra is not None:
            header[field] = trailing[own:].decode()
            trailing = trailing[:own]
        return header, trailing


def _encode(header: dict) -> bytes:
    return json.dumps(header, separators=(",", ":"), ensure_ascii=False).encode() + b"\n"


def import_path_for_children() -> str:
    """This process's `sys.path` as the JSON text its prefork children take in PATH_VARIABLE:
    relative entries ("" among them) made absolute against the current folder, as a child may
    start elsewhere; entries that are not text are left out. ASCII, so any file name survives."""
    return json.dumps([os.path.abspath(entry) for entry in sys.path if isinstance(entry, str)])


def take_import_path() -> None:
    """Puts the worker's import path first, in its order, followed by what this interpreter adds of
    its own; the variable is taken out of the environment the tasks see."""
    text = os.environ.pop(PATH_VARIABLE, None)
    if not text:
        return
    inherited = [entry for entry in json.loads(text) if isinstance(entry, str)]
    known = set(inherited)
    sys.path[:] = inherited + [entry for entry in sys.path if entry not in known]


def load_app(app_path: str):
    """(task registry, the queue object whose hooks decode payloads, retry filters, the app). A
    `korvel.Korvel` app imported here opens its storage when a job first needs it."""
    if not app_path:
        return {}, None, {}, None
    from korvel import app as app_module

    app_module.open_storage_on_first_use()
    module_name, _, attribute = app_path.partition(":")
    app = getattr(importlib.import_module(module_name), attribute or "app")
    if isinstance(app, dict):
        return app, None, {}, None
    queue_ref = app if hasattr(app, "_deserialize_payload") else None
    return app.registry, queue_ref, getattr(app, "_task_retry_filters", {}), app


class StepRelay:
    """Commits a durable step through the parent and waits for its acknowledgement."""

    def __init__(self, link: Link, lease):
        self._link = link
        self._lease = lease
        self._acks: "queue.Queue[dict]" = queue.Queue()

    def deliver(self, ack: dict) -> None:
        self._acks.put(ack)

    def commit(self, job_id, seq, step_key, kind, wake_at, payload):
        header = {"type": "step_commit", "job_id": job_id, "seq": seq, "step_key": step_key, "kind": kind}
        if wake_at is not None:
            header["wake_at"] = wake_at
        header["payload_len"] = len(payload)
        if self._lease is not None:
            header["lease"] = self._lease
        self._link.write(header, bytes(payload))
        while True:
            ack = self._acks.get()
            if ack.get("job_id") == job_id and ack.get("seq") == seq:
                return ack


class Reporter:
    """Relays a task's progress and log lines to the parent as "progress" and "task_log" frames,
    under the lease of the job they belong to."""

    def __init__(self, link: Link, lease):
        self._link = link
        self._lease = lease

    def _send(self, header: dict, trailing: bytes = b"") -> None:
        if self._lease is not None:
            header["lease"] = self._lease
        self._link.write(header, trailing)

    def update_progress(self, job_id, progress: int) -> None:
        self._send({"type": "progress", "job_id": job_id, "progress": progress})

    def write_task_log(self, job_id, task_name, level, message, extra) -> None:
        trailing = b"" if extra is None else extra.encode("utf-8", "surrogateescape")
        self._send({"type": "task_log", "job_id": job_id, "task_name": task_name, "level": level, "message": message,
                    "extra_len": None if extra is None else len(trailing)}, trailing)


class Child:
    def __init__(self, link: Link, app_path: str):
        self.link = link
        self.registry, self.queue_ref, self.filters, self.app = load_app(app_path)
        if self.queue_ref is not None:
            context.set_queue_ref(self.queue_ref)
        # A worker's child writes progress and log lines to the queue itself (its parent does not
        # forward them); an executor's child relays them to the scheduler.
        self.worker_child = bool(os.environ.get("KORVEL_CLAIM_OWNER"))
        self._engine = None
        self._worker_steps = None
        self.relay_steps = False
        self.frames: "queue.Queue" = queue.Queue()
        self.running = None  # (job id, thread id) while a task runs
        self.running_lock = threading.Lock()
        self.relay = None
        self.snapshot = b""

    def handshake(self) -> None:
        self.link.write({"type": "hello", "executor_id": f"prefork-{os.getpid()}", "sdk": SDK, "version": VERSION,
                         "tasks": sorted(self.registry), "slots": 1, "protocol_version": PROTOCOL_VERSION,
                         "capabilities": ["steps", "lease"]})
        frame = self.link.read()
        if frame is None or frame[0].get("type") != "hello_ack":
            sys.exit(1)
        self.relay_steps = "steps" in (frame[0].get("capabilities") or [])

    def pump(self) -> None:
        """Reader thread: cancels and step acks act at once; jobs and the end go to the main thread."""
        while True:
            try:
                frame = self.link.read()
            except (OSError, ValueError):
                frame = None
            if frame is None:
                self.frames.put(None)
                return
            header, trailing = frame
            kind = header.get("type")
            if kind == "cancel":
                self.cancel(header.get("job_id"))
            elif kind == "step_ack":
                relay = self.relay
                if relay is not None:
                    relay.deliver(header)
            elif kind == "shutdown":
                self.frames.put(None)
                return
            else:
                self.frames.put(frame)

    def cancel(self, job_id) -> None:
        with self.running_lock:
            if self.running is None or self.running[0] != job_id:
                return
            ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(self.running[1]),
                                                       ctypes.py_object(TaskCancelledError))

    def serve(self) -> None:
        threading.Thread(target=self.pump, name="korvel-prefork-frames", daemon=True).start()
        while True:
            frame = self.frames.get()
            if frame is None:
                return
            header, trailing = frame
            if header.get("type") == "job_steps":
                self.snapshot = trailing
            elif header.get("type") == "job":
                line = json.dumps(header, separators=(",", ":"), ensure_ascii=False)
                self.run_job(header, line, trailing, self.snapshot)
                self.snapshot = b""

    @property
    def engine(self):
        """The app's engine (its storage opened now when not yet), or None when the app has none.
        Asked for only as a job runs: the child starts without storage."""
        if self._engine is None and self.app is not None:
            self._engine = getattr(self.app, "engine", None)
        return self._engine

    def steps_for(self, header, line, snapshot):
        if self._worker_steps is None and self.engine is not None:
            self._worker_steps = self.engine.inherited_worker_steps()
        if self._worker_steps is not None:
            return self._worker_steps
        if self.worker_child:
            return None  # a worker's child whose app offers no queue to write steps to
        from korvel import _korvel

        self.relay = StepRelay(self.link, header.get("lease"))
        return _korvel.AttachedSteps(self.relay, line, snapshot, self.relay_steps)

    def run_job(self, header, line, payload, snapshot) -> None:
        job_id, task_name, lease = header["id"], header["task_name"], header.get("lease")
        start = time.monotonic_ns()

        def report(kind, **fields):
            fields["wall_time_ns"] = time.monotonic_ns() - start
            out = {"type": kind, "job_id": job_id}
            trailing = fields.pop("_trailing", b"")
            out.update(fields)
            if lease is not None:
                out["lease"] = lease
            self.link.write(out, trailing)

        try:
            with self.running_lock:
                self.running = (job_id, threading.get_ident())
            try:
                value = self.execute(header, line, payload, snapshot)
            finally:
                with self.running_lock:
                    self.running = None
            result = self.encode(task_name, value)
        except StepSleepSignal as sleep:
            report("slept", task_name=task_name, wake_at=int(sleep.wake_at))
        except TaskCancelledError:
            report("cancelled", task_name=task_name)
        except BaseException as exc:  # every failure of the task is its attempt's outcome
            if isinstance(exc, (SystemExit, KeyboardInterrupt)) and not isinstance(exc, Exception):
                text = f"{type(exc).__name__}: the task tried to end the prefork child"
            else:
                text = task_errors.encode_from_parts(type(exc), exc, exc.__traceback__)
            retry = task_errors.should_retry(exc, self.filters, task_name)
            report("failure", error=text, retry_count=header["retry_count"], max_retries=header["max_retries"],
                   task_name=task_name, should_retry=retry, timed_out=False)
        else:
            report("success", result_len=None if result is None else len(result), task_name=task_name,
                   _trailing=result or b"")
        finally:
            self.relay = None

    def execute(self, header, line, payload, snapshot):
        try:
            # The worker's own lookup: a script's "__main__.<task>" names the one task this child,
            # importing the script by its module name, registered under "<module>.<task>".
            task = _find_task(self.registry, header["task_name"])
        except KeyError:
            raise LookupError(f"task {header['task_name']!r} is not registered in this prefork child") from None
        steps = self.steps_for(header, line, snapshot)
        context._set_context(header["id"], header["task_name"], header["retry_count"], header["queue"],
                             header.get("namespace"), steps, header.get("metadata"))
        context._set_reporter(self.engine if self.worker_child else Reporter(self.link, header.get("lease")))
        try:
            if self.queue_ref is not None:
                decoded = self.queue_ref._deserialize_payload(header["task_name"], payload)
            else:
                decoded = cloudpickle.loads(payload)
            args, kwargs = _split_payload(decoded)
            value = task(*args, **kwargs)
            if asyncio.iscoroutine(value):
                value = asyncio.run(value)
            context._finish_steps()
            return value
        finally:
            context._clear_context()

    def encode(self, task_name, value):
        if value is None:
            return None
        if self.queue_ref is not None:
            return bytes(self.queue_ref._serialize_result(task_name, value))
        return cloudpickle.dumps(value)


def die_with_parent() -> None:
    """Makes this child end with the worker that started it, whatever runs between them (a wrapper
    named by KORVEL_PYTHON that starts python without exec included). The worker hands each child
    the read end of a pipe of its own at the descriptor KORVEL_PREFORK_LIFELINE names and holds the
    only write end, so the pipe ends when the worker does (exit, crash, kill -9) or when its pool is
    done with the child. The kernel then sends this process SIGKILL (the descriptor's I/O signal),
    whatever the task is doing: once the worker is gone, orphan recovery may start the job this
    child runs on another worker, so nothing may run on here. A worker gone before that was armed
    shows as a pipe already ended: the child ends at once, before its hello. Both variables are
    taken out of the environment the tasks see."""
    worker = os.environ.pop(PARENT_VARIABLE, None)
    lifeline = os.environ.pop(LIFELINE_VARIABLE, None)
    if lifeline is None:
        return
    try:
        fd = int(lifeline)
        if not stat.S_ISFIFO(os.fstat(fd).st_mode):
            raise OSError(f"descriptor {fd} is not a pipe")
        os.set_inheritable(fd, False)  # not handed on to what a task starts
        fcntl.fcntl(fd, fcntl.F_SETOWN, os.getpid())
        fcntl.fcntl(fd, _F_SETSIG, signal.SIGKILL)
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) | os.O_ASYNC)
    except (ValueError, OSError) as exc:
        sys.stderr.write(f"korvel.prefork: cannot watch the worker process {worker} that started this child through "
                         f"descriptor {lifeline} ({exc}; does KORVEL_PYTHON close the descriptors it inherits?); "
                         "ending before any job\n")
        sys.exit(1)
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    if poller.poll(0):  # nothing is ever written: readable means the write end is gone
        sys.stderr.write(f"korvel.prefork: the worker process {worker} that started this child is gone; "
                         "ending before any job\n")
        sys.exit(1)


def _leave_to_parent(signum, frame) -> None:
    """SIGINT and SIGTERM sent to the whole process group (Ctrl-C, a service manager's stop) are the
    parent's to act on: it drains and tells this child when to end. A handler, not SIG_IGN, so the
    processes a task starts get the default dispositions back."""


def main(argv=None) -> None:
    die_with_parent()
    # The parent starts this child with both signals blocked; they are set aside before they are let in.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _leave_to_parent)
    signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGINT, signal.SIGTERM))
    argv = sys.argv if argv is None else argv
    app_path = argv[1] if len(argv) > 1 else ""
    # The frame stream moves to descriptors of its own (not inherited by anything the task starts);
    # the task's prints go to standard error and its reads find nothing.
    read_fd, write_fd = os.dup(0), os.dup(1)
    devnull = os.open(os.devnull, os.O_RDONLY)
    os.dup2(devnull, 0)
    os.close(devnull)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    link = Link(read_fd, write_fd)
    try:
        take_import_path()
        child = Child(link, app_path)
    except (Exception, SystemExit) as exc:
        # The worker names this in its start error; the whole traceback goes to standard error.
        traceback.print_exc()
        text = f"could not load the app {app_path!r}: {type(exc).__name__}: {exc}"
        link.write({"type": "start_failed", "error": text[:START_FAILURE_CHARS]})
        sys.exit(1)
    child.handshake()
    child.serve()


if __name__ == "__main__":
    main()
