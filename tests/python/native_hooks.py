"""ctypes access to the extension's test entry points (python/test_support.cc)."""

import ctypes
import json

from korvel import _korvel

_with_lock = ctypes.PyDLL(_korvel.__file__)
# Called without the interpreter lock, as an engine thread would log.
_without_lock = ctypes.CDLL(_korvel.__file__)

_job_from_json = _with_lock.korvel_test_job_from_json
_job_from_json.restype = ctypes.py_object
_job_from_json.argtypes = [ctypes.py_object, ctypes.c_char_p]

_binder = _with_lock.korvel_test_binder
_binder.restype = ctypes.py_object
_binder.argtypes = [ctypes.c_char_p, ctypes.py_object, ctypes.c_int]

_round_trip = _with_lock.korvel_test_round_trip
_round_trip.restype = ctypes.py_object
_round_trip.argtypes = [ctypes.c_char_p, ctypes.py_object]

_emit_log = _without_lock.korvel_test_emit_log
_emit_log_holding_lock = _with_lock.korvel_test_emit_log
for _emit in (_emit_log, _emit_log_holding_lock):
    _emit.restype = None
    _emit.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_int]

_wait_for_forwarded = _without_lock.korvel_test_wait_for_forwarded_logs
_wait_for_forwarded.restype = None
_wait_for_forwarded.argtypes = []

LEVELS = {"error": 1, "warn": 2, "info": 3, "debug": 4, "trace": 5}

JOB_DOCUMENT = {
    "id": "0190a0b2-7c1e-7000-8000-000000000001",
    "queue": "default",
    "task_name": "send_email",
    "payload": [128, 4, 149],
    "status": "Pending",
    "priority": 0,
    "created_at": 1700000000000,
    "scheduled_at": 1700000000500,
    "started_at": None,
    "completed_at": None,
    "retry_count": 0,
    "max_retries": 3,
    "result": None,
    "error": None,
    "timeout_ms": 300000,
    "unique_key": None,
    "progress": None,
    "metadata": None,
    "notes": None,
    "cancel_requested": False,
    "expires_at": None,
    "result_ttl_ms": None,
    "namespace": None,
    "has_deps": False,
    "debounce_key": None,
    "enqueued_by": None,
}


def job(**fields):
    """A PyJob built by the engine's wrapper from a stored job document with `fields` changed."""
    document = dict(JOB_DOCUMENT, **fields)
    return _job_from_json(_korvel, json.dumps(document).encode())


def binder(member, names, required):
    """A callable binding its arguments as a member with these parameters; returns the bound dict."""
    return _binder(member.encode(), list(names), required)


def round_trip(kind, value):
    """`value` converted to the engine type `kind` and back to Python."""
    return _round_trip(kind.encode(), value)


def emit_log(level, target, message, on_new_thread=False, holding_lock=False):
    """Writes one engine log record, from a native thread when asked, with the calling thread
    keeping the interpreter lock when asked. Without the lock it returns once the record reached
    Python or was dropped."""
    emit = _emit_log_holding_lock if holding_lock else _emit_log
    emit(LEVELS[level], target.encode(), message.encode(), int(on_new_thread))


def wait_for_forwarded_logs():
    """Waits, without the interpreter lock, until records queued for the forwarder were handled."""
    _wait_for_forwarded()
