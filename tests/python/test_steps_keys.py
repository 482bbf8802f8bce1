"""Step identities without a session (`derive_step_key`), the step classes and the step errors."""

import pytest

from korvel import _korvel
from korvel.steps import errors


@pytest.mark.parametrize("args, kwargs, expected", [
    (("pay",), {}, "pay#0"),
    (("pay",), {"occurrence": 3}, "pay#3"),
    (("pay", "x"), {"occurrence": 3}, "pay:x"),
    (("pay", "a:b#c"), {}, "pay:a:b#c"),
    (("pay", None, 4294967295), {}, "pay#4294967295"),
    (("a" * 128,), {}, "a" * 128 + "#0"),
    (("pay", "k" * 256), {}, "pay:" + "k" * 256),
])
def test_derive_step_key(args, kwargs, expected):
    assert _korvel.derive_step_key(*args, **kwargs) == expected


@pytest.mark.parametrize("args, message", [
    (("a:b#c",), "config error: step name 'a:b#c' contains '#', which separates a name from its key"),
    (("a:b",), "config error: step name 'a:b' contains ':', which separates a name from its key"),
    (("",), "config error: a step name must not be empty"),
    (("pay", ""), "config error: step 'pay' was given an empty key; omit the key to number it by occurrence"),
    (("\u20ac" * 43,), "config error: step name '" + "\u20ac" * 43 + "' is 129 bytes, over the 128 byte limit"),
    (("n" * 200,), "config error: step name '" + "n" * 48 + "\u2026' is 200 bytes, over the 128 byte limit"),
    (("pay", "k" * 257),
     "config error: key '" + "k" * 48 + "\u2026' of step 'pay' is 257 bytes, over the 256 byte limit"),
])
def test_derive_step_key_refusals_are_step_errors(args, message):
    with pytest.raises(errors.StepError) as raised:
        _korvel.derive_step_key(*args)
    assert type(raised.value) is errors.StepError
    assert str(raised.value) == message
    assert raised.value.should_retry is False


@pytest.mark.parametrize("args, exception, argument", [
    ((b"pay",), TypeError, "name"),
    (("pay", 7), TypeError, "key"),
    (("pay", None, -1), OverflowError, "occurrence"),
    (("pay", "x", 1 << 32), OverflowError, "occurrence"),  # converted even when a key is given
    (("pay", None, "3"), TypeError, "occurrence"),
])
def test_derive_step_key_argument_types(args, exception, argument):
    with pytest.raises(exception) as raised:
        _korvel.derive_step_key(*args)
    assert f"while processing '{argument}'" in raised.value.__notes__


def test_signature_and_doc():
    assert _korvel.derive_step_key.__text_signature__ == "(name, key=None, occurrence=0)"
    assert _korvel.derive_step_key.__doc__.splitlines()[0] == "Derive a step's identity under the core's rules, without a session."


@pytest.mark.parametrize("name, doc", [
    ("StepSession", "One attempt's durable steps."),
    ("StepDecision", "What `begin_run` decided, and the token `commit_run` needs back."),
    ("StepSleepOutcome", "Outcome of a sleep, as the shell sees it."),
    ("WorkerSteps", "The storage handle and execution claim one worker opens its steps under."),
])
def test_step_classes_are_module_classes_without_constructors(name, doc):
    cls = getattr(_korvel, name)
    assert cls.__module__ == "korvel._korvel"
    assert cls.__doc__.splitlines()[0] == doc
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_step_classes_register_after_the_task_config():
    names = _korvel.__all__
    order = ["PyTaskConfig", "StepSession", "StepDecision", "StepSleepOutcome", "WorkerSteps", "derive_step_key"]
    assert [n for n in names if n in order] == order


@pytest.mark.parametrize("cls, retry", [
    (errors.StepError, False),
    (errors.StepSupersededError, False),
    (errors.StepDivergedError, False),
    (errors.StepLimitExceededError, False),
    (errors.StepUnavailableError, True),
])
def test_error_classes(cls, retry):
    assert issubclass(cls, errors.StepError)
    assert cls("m").should_retry is retry
    assert cls("m", should_retry=not retry).should_retry is (not retry)
    assert str(cls("text")) == "text"
