"""The binding layer: module registration, argument binding texts, conversions, the log bridge."""

import inspect
import json
import os
import subprocess
import sys
import textwrap

import pytest

from korvel import _korvel

import native_hooks

HERE = os.path.dirname(os.path.abspath(__file__))

# Every name the module registers, in registration order; classes arrive with their members.
REGISTRATION_ORDER = [
    "_init_native_logging", "reserved_setting_prefixes", "WORKER_PROTOCOL_VERSION", "CAP_STEPS",
    "CAP_LEASE", "RiDevuz", "PyJob", "PyTaskConfig", "StepSession", "StepDecision", "StepSleepOutcome",
    "WorkerSteps", "AttachedSteps", "derive_step_key", "Executor", "PyResultSender", "PyJobPermit",
    "PyWorkflowBuilder", "PyWorkflowHandle", "PyWorkflowRunStatus", "PyWorkflowRun", "PyWorkflowRunNode",
]

RESERVED_PREFIXES = [
    "auth:", "contract:", "middleware:disabled:", "quota:", "retention:", "korvel.webhooks", "webhook:",
    "webhooks:",
]


# ---- Registration

def test_all_lists_the_registered_names_in_registration_order():
    names = _korvel.__all__
    assert names == REGISTRATION_ORDER
    for name in names:
        assert hasattr(_korvel, name), name


def test_constants():
    assert _korvel.WORKER_PROTOCOL_VERSION == 1
    assert type(_korvel.WORKER_PROTOCOL_VERSION) is int
    assert _korvel.CAP_STEPS == "steps"
    assert _korvel.CAP_LEASE == "lease"


def test_reserved_setting_prefixes_returns_a_fresh_complete_list():
    first = _korvel.reserved_setting_prefixes()
    assert first == RESERVED_PREFIXES
    first.append("mine:")
    first[0] = "changed"
    assert _korvel.reserved_setting_prefixes() == RESERVED_PREFIXES


def test_module_functions_carry_text_signatures_and_docs():
    assert str(inspect.signature(_korvel.reserved_setting_prefixes)) == "()"
    assert str(inspect.signature(_korvel._init_native_logging)) == "()"
    assert _korvel.reserved_setting_prefixes.__doc__ == (
        "Settings-key prefixes the dashboard's generic KV surface must hide. Sourced\n"
        "from the core so every shell hides the same keys.")
    assert "korvel.log_config.configure()" in _korvel._init_native_logging.__doc__
    assert _korvel.reserved_setting_prefixes.__module__ == "korvel._korvel"


def test_no_argument_functions_refuse_arguments_before_native_code():
    with pytest.raises(TypeError):
        _korvel.reserved_setting_prefixes(1)
    with pytest.raises(TypeError):
        _korvel._init_native_logging(x=1)


# ---- Argument binding

GET_JOB = ("RiDevuz.get_job()", ["job_id"], 1)
ENQUEUE = ("RiDevuz.enqueue()", ["task_name", "payload", "queue", "priority"], 2)
READ_TOPIC = ("RiDevuz.read_topic_messages()", ["topic", "subscription_name", "limit"], 3)
LIST_ARCHIVED = ("RiDevuz.list_archived()", ["limit", "after"], 0)
DERIVE = ("derive_step_key()", ["name", "key", "occurrence"], 1)
NO_PARAMS = ("PyWorkflowBuilder.__new__()", [], 0)


@pytest.mark.parametrize(
    "member, args, kwargs, message",
    [
        (GET_JOB, (), {}, "RiDevuz.get_job() missing 1 required positional argument: 'job_id'"),
        (ENQUEUE, (), {},
         "RiDevuz.enqueue() missing 2 required positional arguments: 'task_name' and 'payload'"),
        (READ_TOPIC, (), {}, "RiDevuz.read_topic_messages() missing 3 required positional arguments: "
                             "'topic', 'subscription_name', and 'limit'"),
        (READ_TOPIC, (), {"subscription_name": "s"},
         "RiDevuz.read_topic_messages() missing 2 required positional arguments: 'topic' and 'limit'"),
        (DERIVE, (), {"key": "k"}, "derive_step_key() missing 1 required positional argument: 'name'"),
        (GET_JOB, ("a", "b"), {}, "RiDevuz.get_job() takes 1 positional arguments but 2 were given"),
        (NO_PARAMS, (1,), {}, "PyWorkflowBuilder.__new__() takes 0 positional arguments but 1 was given"),
        (LIST_ARCHIVED, (1, 2, 3), {},
         "RiDevuz.list_archived() takes from 0 to 2 positional arguments but 3 were given"),
        (ENQUEUE, ("t", "p", "q", 1, 2), {},
         "RiDevuz.enqueue() takes from 2 to 4 positional arguments but 5 were given"),
        (GET_JOB, (), {"job_id": "a", "job": "b"}, "RiDevuz.get_job() got an unexpected keyword argument 'job'"),
        (GET_JOB, ("a",), {"job_id": "b"}, "RiDevuz.get_job() got multiple values for argument 'job_id'"),
        # The first offending keyword ends the binding.
        (ENQUEUE, ("t",), {"nope": 1, "task_name": "x"},
         "RiDevuz.enqueue() got an unexpected keyword argument 'nope'"),
        (ENQUEUE, ("t",), {"task_name": "x", "nope": 1},
         "RiDevuz.enqueue() got multiple values for argument 'task_name'"),
        # Too many positional arguments is reported before any keyword.
        (GET_JOB, ("a", "b"), {"job": 1}, "RiDevuz.get_job() takes 1 positional arguments but 2 were given"),
    ],
)
def test_binding_errors(member, args, kwargs, message):
    bind = native_hooks.binder(*member)
    with pytest.raises(TypeError) as raised:
        bind(*args, **kwargs)
    assert str(raised.value) == message


def test_positional_and_keyword_forms_bind_the_same_slots():
    bind = native_hooks.binder("RiDevuz.list_jobs()", ["status", "queue", "task_name", "limit"], 0)
    assert bind(None, None, None, 5) == {"status": None, "queue": None, "task_name": None, "limit": 5}
    assert bind(limit=5) == {"limit": 5}
    assert bind("a", limit=5, queue="q") == {"status": "a", "queue": "q", "limit": 5}
    assert bind() == {}


# ---- Conversions

class Index:
    def __index__(self):
        return 7


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("str", "h\u00e9llo \u2713", "h\u00e9llo \u2713"),
        ("str", "", ""),
        ("i32", 2**31 - 1, 2**31 - 1),
        ("i32", -2**31, -2**31),
        ("i32", True, 1),
        ("i32", Index(), 7),
        ("i64", 2**63 - 1, 2**63 - 1),
        ("i64", -2**63, -2**63),
        ("u32", 2**32 - 1, 2**32 - 1),
        ("u64", 2**64 - 1, 2**64 - 1),
        ("f64", 2.5, 2.5),
        ("f64", 3, 3.0),
        ("bool", True, True),
        ("bool", False, False),
        ("bytes", b"\x00\xff", b"\x00\xff"),
        ("bytes", bytearray(b"ab"), b"ab"),
        ("bytes", [1, 2], b"\x01\x02"),
        ("optional_i64", None, None),
        ("optional_i64", 5, 5),
        ("list_str", ("a", "b"), ["a", "b"]),
        ("list_str", [], []),
        ("list_bytes", [b"a", b""], [b"a", b""]),
    ],
)
def test_conversions_round_trip(kind, value, expected):
    result = native_hooks.round_trip(kind, value)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "kind, value, error, message",
    [
        ("str", 123, TypeError, "'int' object is not an instance of 'str'"),
        ("str", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("i32", 1.5, TypeError, "'float' object is not an instance of 'int'"),
        ("i32", "1", TypeError, "'str' object is not an instance of 'int'"),
        ("i32", 2**31, OverflowError, None),
        ("i32", -2**31 - 1, OverflowError, None),
        ("i64", 2**63, OverflowError, None),
        ("u32", 2**32, OverflowError, None),
        ("u32", -1, OverflowError, None),
        ("u64", 2**64, OverflowError, None),
        ("u64", -1, OverflowError, None),
        ("f64", "1.0", TypeError, "'str' object is not an instance of 'float'"),
        ("f64", None, TypeError, "'NoneType' object is not an instance of 'float'"),
        ("bool", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("bytes", "ab", TypeError, "Can't extract `str` to `Vec`"),
        ("bytes", [256], OverflowError, None),
        ("optional_i64", "x", TypeError, "'str' object is not an instance of 'int'"),
        ("list_str", "ab", TypeError, "Can't extract `str` to `Vec`"),
        ("list_str", 5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ("list_str", ["a", 1], TypeError, "'int' object is not an instance of 'str'"),
    ],
)
def test_conversion_failures_raise_with_the_parameter_note(kind, value, error, message):
    with pytest.raises(error) as raised:
        native_hooks.round_trip(kind, value)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == ["while processing 'value'"]


def test_unencodable_text_raises_unicode_encode_error():
    with pytest.raises(UnicodeEncodeError) as raised:
        native_hooks.round_trip("str", "\ud800")
    assert raised.value.__notes__ == ["while processing 'value'"]


# ---- Log bridge (each case in its own interpreter: the bridge is installed once per process)

def run_python(code):
    prologue = f"import sys; sys.path.insert(0, {HERE!r})\n"
    out = subprocess.run([sys.executable, "-c", prologue + textwrap.dedent(code)], capture_output=True,
                         text=True, cwd=HERE, timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


CAPTURE = """
    import json, logging
    from korvel import _korvel
    import native_hooks

    seen = []

    class Capture(logging.Handler):
        def emit(self, record):
            seen.append({"name": record.name, "level": record.levelno, "message": record.getMessage(),
                         "args": list(record.args), "exc_info": record.exc_info is not None,
                         "file": record.pathname})

    def capture(name, level=1):
        logger = logging.getLogger(name)
        logger.setLevel(level)
        logger.addHandler(Capture())
        logger.propagate = False
        return logger
"""


def test_records_reach_python_logging_only_after_init_and_once_each():
    result = run_python(CAPTURE + """
    capture("korvel_core.storage")
    native_hooks.emit_log("error", "korvel_core::storage", "before")
    before = list(seen)
    returns = [_korvel._init_native_logging(), _korvel._init_native_logging()]
    native_hooks.emit_log("error", "korvel_core::storage", "disk full: 100% used")
    print(json.dumps({"before": before, "returns": returns, "after": seen}))
    """)
    assert result["before"] == []
    assert result["returns"] == [None, None]
    [record] = result["after"]
    assert record["name"] == "korvel_core.storage"
    assert record["level"] == 40
    assert record["message"] == "disk full: 100% used"
    assert record["args"] == []
    assert record["exc_info"] is False
    assert record["file"].endswith("test_support.cc")


def test_levels_map_to_python_numbers_and_trace_never_arrives():
    result = run_python(CAPTURE + """
    capture("korvel_core.scheduler.poller", level=1)
    _korvel._init_native_logging()
    for level in ["error", "warn", "info", "debug", "trace"]:
        native_hooks.emit_log(level, "korvel_core::scheduler::poller", level)
    print(json.dumps([(r["name"], r["level"], r["message"]) for r in seen]))
    """)
    assert result == [
        ["korvel_core.scheduler.poller", 40, "error"],
        ["korvel_core.scheduler.poller", 30, "warn"],
        ["korvel_core.scheduler.poller", 20, "info"],
        ["korvel_core.scheduler.poller", 10, "debug"],
    ]


def test_records_from_native_threads_reach_python():
    result = run_python(CAPTURE + """
    capture("_korvel.prefork")
    _korvel._init_native_logging()
    for i in range(3):
        native_hooks.emit_log("warn", "_korvel::prefork", f"[korvel] child {i} exited", on_new_thread=True)
    print(json.dumps([r["message"] for r in seen]))
    """)
    assert result == ["[korvel] child 0 exited", "[korvel] child 1 exited", "[korvel] child 2 exited"]


def test_first_record_of_a_target_fixes_its_most_detailed_level_until_initialized_again():
    result = run_python(CAPTURE + """
    logger = capture("korvel_core.quota", level=logging.WARNING)
    _korvel._init_native_logging()
    native_hooks.emit_log("warn", "korvel_core::quota", "first")
    logger.setLevel(logging.DEBUG)
    native_hooks.emit_log("info", "korvel_core::quota", "info after lowering")
    native_hooks.emit_log("warn", "korvel_core::quota", "warn after lowering")
    logger.setLevel(logging.ERROR)
    native_hooks.emit_log("warn", "korvel_core::quota", "warn after raising")
    native_hooks.emit_log("error", "korvel_core::quota", "error after raising")
    # Initializing again learns the levels again.
    logger.setLevel(logging.DEBUG)
    _korvel._init_native_logging()
    native_hooks.emit_log("info", "korvel_core::quota", "info after initializing again")
    print(json.dumps([r["message"] for r in seen]))
    """)
    assert result == ["first", "warn after lowering", "error after raising", "info after initializing again"]


def test_a_python_error_while_forwarding_drops_that_record_only():
    result = run_python(CAPTURE + """
    logger = capture("korvel_core.flaky")
    _korvel._init_native_logging()

    def refuse(record):
        if record.getMessage() == "bad":
            raise RuntimeError("filter failed")
        return True

    logger.addFilter(refuse)
    native_hooks.emit_log("error", "korvel_core::flaky", "bad")
    native_hooks.emit_log("error", "korvel_core::flaky", "good")
    print(json.dumps([r["message"] for r in seen]))
    """)
    assert result == ["good"]


def test_records_stop_reaching_python_once_the_interpreter_exits():
    result = run_python(CAPTURE + """
    import atexit
    capture("korvel_core.exit")
    _korvel._init_native_logging()
    native_hooks.emit_log("error", "korvel_core::exit", "while running")
    atexit._run_exitfuncs()
    native_hooks.emit_log("error", "korvel_core::exit", "after exit functions", on_new_thread=True)
    native_hooks.emit_log("error", "korvel_core::exit", "after exit functions")
    print(json.dumps([r["message"] for r in seen]))
    """)
    assert result == ["while running"]
