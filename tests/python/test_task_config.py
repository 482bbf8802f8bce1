"""PyTaskConfig: the per-task configuration record."""

import inspect
import math

import pytest

from korvel import _korvel
from korvel._korvel import PyTaskConfig

FIELDS = [
    "name", "max_retries", "retry_backoff", "timeout", "priority", "rate_limit", "queue",
    "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown", "retry_delays",
    "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess",
]
OPTIONAL = [
    "rate_limit", "circuit_breaker_threshold", "circuit_breaker_window", "circuit_breaker_cooldown",
    "retry_delays", "max_retry_delay", "max_concurrent", "circuit_breaker_half_open_probes",
    "circuit_breaker_half_open_success_rate", "max_in_flight_per_task", "retry_budget", "on_excess",
]
SAMPLE = dict(
    name="send_email", max_retries=5, retry_backoff=0.5, timeout=60, priority=-3, rate_limit="100/m",
    queue="emails", circuit_breaker_threshold=4, circuit_breaker_window=30, circuit_breaker_cooldown=120,
    retry_delays=[1.0, 5.0], max_retry_delay=600, max_concurrent=8, circuit_breaker_half_open_probes=2,
    circuit_breaker_half_open_success_rate=0.75, max_in_flight_per_task=3, retry_budget="10/s",
    on_excess="drop",
)


def fields_of(config):
    return {name: getattr(config, name) for name in FIELDS}


def test_a_name_alone_gives_the_defaults_and_twelve_absent_fields():
    config = PyTaskConfig("t")
    values = fields_of(config)
    assert {k: values[k] for k in FIELDS if k not in OPTIONAL} == {
        "name": "t", "max_retries": 3, "retry_backoff": 1.0, "timeout": 300, "priority": 0, "queue": "default",
    }
    assert type(config.retry_backoff) is float
    assert len(OPTIONAL) == 12 and len(FIELDS) == 18
    assert all(values[k] is None for k in OPTIONAL)


def test_positional_and_keyword_construction_agree():
    by_keyword = PyTaskConfig(**SAMPLE)
    by_position = PyTaskConfig(*[SAMPLE[name] for name in FIELDS])
    assert fields_of(by_keyword) == fields_of(by_position) == SAMPLE


@pytest.mark.parametrize(
    "kwargs, error, message, note",
    [
        ({"name": "t", "queue": None}, TypeError, "'NoneType' object is not an instance of 'str'", "queue"),
        ({"name": None}, TypeError, "'NoneType' object is not an instance of 'str'", "name"),
        ({"name": "t", "retry_delays": "1,2"}, TypeError, "Can't extract `str` to `Vec`", "retry_delays"),
        ({"name": "t", "retry_delays": [1, "x"]}, TypeError, "'str' object is not an instance of 'float'",
         "retry_delays"),
        ({"name": "t", "max_retries": 2**31}, OverflowError, None, "max_retries"),
        ({"name": "t", "timeout": 2**63}, OverflowError, None, "timeout"),
        ({"name": "t", "max_concurrent": 1.0}, TypeError, "'float' object is not an instance of 'int'",
         "max_concurrent"),
        ({"name": "t", "retry_backoff": "1"}, TypeError, "'str' object is not an instance of 'float'",
         "retry_backoff"),
        ({"name": "t", "on_excess": 1}, TypeError, "'int' object is not an instance of 'str'", "on_excess"),
    ],
)
def test_conversion_failures_name_the_parameter(kwargs, error, message, note):
    with pytest.raises(error) as raised:
        PyTaskConfig(**kwargs)
    if message is not None:
        assert str(raised.value) == message
    assert raised.value.__notes__ == [f"while processing '{note}'"]


def test_the_first_failing_argument_in_parameter_order_is_reported():
    with pytest.raises(TypeError) as raised:
        PyTaskConfig("t", on_excess=1, max_retries="x")
    assert raised.value.__notes__ == ["while processing 'max_retries'"]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "PyTaskConfig.__new__() missing 1 required positional argument: 'name'"),
        (tuple(range(19)), {},
         "PyTaskConfig.__new__() takes from 1 to 18 positional arguments but 19 were given"),
        (("t",), {"name": "u"}, "PyTaskConfig.__new__() got multiple values for argument 'name'"),
        (("t",), {"retries": 1}, "PyTaskConfig.__new__() got an unexpected keyword argument 'retries'"),
    ],
)
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError) as raised:
        PyTaskConfig(*args, **kwargs)
    assert str(raised.value) == message


def test_values_are_stored_without_checks_beyond_types():
    config = PyTaskConfig("", max_retries=-1, timeout=0, rate_limit="not a rate", on_excess="explode",
                          max_in_flight_per_task=0, circuit_breaker_half_open_success_rate=1.5)
    assert (config.name, config.max_retries, config.timeout) == ("", -1, 0)
    assert (config.rate_limit, config.on_excess, config.max_in_flight_per_task) == ("not a rate", "explode", 0)
    assert config.circuit_breaker_half_open_success_rate == 1.5
    assert PyTaskConfig("t", timeout=2**31).timeout == 2**31
    assert PyTaskConfig("t", rate_limit=None).rate_limit is None


def test_numbers_convert_to_the_field_types():
    config = PyTaskConfig("t", retry_backoff=2, retry_delays=(1, 2.5), circuit_breaker_half_open_success_rate=1)
    assert config.retry_backoff == 2.0 and type(config.retry_backoff) is float
    assert config.retry_delays == [1.0, 2.5] and all(type(d) is float for d in config.retry_delays)
    assert type(config.circuit_breaker_half_open_success_rate) is float


@pytest.mark.parametrize("rate", [math.nan, math.inf, -math.inf])
def test_a_non_finite_half_open_success_rate_is_refused(rate):
    with pytest.raises(ValueError, match="circuit_breaker_half_open_success_rate must be a finite number"):
        PyTaskConfig("t", circuit_breaker_half_open_success_rate=rate)
    config = PyTaskConfig("t", circuit_breaker_half_open_success_rate=0.9)
    with pytest.raises(ValueError):
        config.circuit_breaker_half_open_success_rate = rate
    assert config.circuit_breaker_half_open_success_rate == 0.9


def test_attributes_are_writable_with_the_constructor_conversions():
    config = PyTaskConfig("t")
    for name, value in SAMPLE.items():
        setattr(config, name, value)
    assert fields_of(config) == SAMPLE

    config.max_concurrent = None
    assert config.max_concurrent is None
    config.retry_delays = (3,)
    assert config.retry_delays == [3.0]


def test_a_failed_write_keeps_the_old_value_and_leaves_the_record_usable():
    config = PyTaskConfig("t", max_retries=4)
    with pytest.raises(TypeError) as raised:
        config.name = None
    assert raised.value.__notes__ == ["while processing 'name'"]
    with pytest.raises(OverflowError):
        config.max_retries = 2**31
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        config.retry_delays = "1"
    assert (config.name, config.max_retries, config.retry_delays) == ("t", 4, None)
    config.name = "u"
    assert config.name == "u"
    with pytest.raises(AttributeError):
        del config.name
    with pytest.raises(AttributeError):
        config.unknown = 1


def test_reads_return_new_lists():
    config = PyTaskConfig("t", retry_delays=[1.0])
    config.retry_delays.append(2.0)
    assert config.retry_delays == [1.0]
    assert config.retry_delays is not config.retry_delays


def test_class_object_and_signature():
    assert PyTaskConfig.__module__ == "builtins"
    assert PyTaskConfig.__doc__ == "Task configuration exposed to Python."
    assert PyTaskConfig.__text_signature__.startswith("(name, max_retries=3, retry_backoff=1.0, timeout=300,")
    parameters = inspect.signature(PyTaskConfig).parameters
    assert list(parameters) == FIELDS
    assert parameters["queue"].default is Ellipsis
    assert parameters["name"].default is inspect.Parameter.empty
    assert [n for n, v in vars(PyTaskConfig).items() if type(v).__name__ == "getset_descriptor"] == FIELDS
    assert '"100/m"' in PyTaskConfig.retry_budget.__doc__
    assert '"defer"' in PyTaskConfig.on_excess.__doc__ and '"drop"' in PyTaskConfig.on_excess.__doc__
    assert repr(PyTaskConfig("t")).startswith("<builtins.PyTaskConfig object at 0x")
    with pytest.raises(TypeError):
        type("Mine", (PyTaskConfig,), {})
    assert _korvel.PyTaskConfig is PyTaskConfig
