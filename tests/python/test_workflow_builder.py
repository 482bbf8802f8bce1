"""PyWorkflowBuilder and the workflow record classes as Python sees them (no storage involved)."""

import json

import pytest

from korvel import _korvel


def built(*steps):
    b = _korvel.PyWorkflowBuilder()
    for name, kwargs in steps:
        b.add_step(name, "t", **kwargs)
    return b


def test_empty_builder():
    b = _korvel.PyWorkflowBuilder()
    assert b.step_count() == 0
    assert b.step_names() == []
    assert b.serialize() == (b'{\n  "nodes": [],\n  "edges": []\n}', "{}")


def test_steps_serialize_to_the_dag_and_compact_metadata():
    b = built(("a", {}), ("b", {"after": ("a",), "priority": -5, "timeout_ms": 0, "queue": None}))
    dag, meta = b.serialize()
    assert dag == (b'{\n  "nodes": [\n    {\n      "name": "a"\n    },\n    {\n      "name": "b"\n    }\n  ],\n'
                   b'  "edges": [\n    {\n      "from": "a",\n      "to": "b",\n      "weight": 1.0\n    }\n  ]\n}')
    assert json.loads(meta) == {"a": {"task_name": "t"}, "b": {"task_name": "t", "priority": -5, "timeout_ms": 0}}
    assert "null" not in meta and " " not in meta
    assert b.serialize() == (dag, meta)
    assert b.step_names() == ["a", "b"] and b.step_count() == 2


def test_every_option_reaches_the_metadata_and_a_repeated_predecessor_gives_two_edges():
    b = built(("", {}))
    b.add_step("s", "", after=["", ""], queue="q", max_retries=2, timeout_ms=2**63 - 1, priority=-(2**31),
               args_template="A", kwargs_template="K", fan_out="F", fan_in="I", condition="C")
    dag, meta = b.serialize()
    assert json.loads(dag)["edges"] == [{"from": "", "to": "s", "weight": 1.0}] * 2
    assert json.loads(meta)["s"] == {"task_name": "", "queue": "q", "args_template": "A", "kwargs_template": "K",
                                     "max_retries": 2, "timeout_ms": 2**63 - 1, "priority": -(2**31),
                                     "fan_out": "F", "fan_in": "I", "condition": "C"}


@pytest.mark.parametrize("name, after, message", [
    ("c", ["x"], "add_edge failed: Node not found: x"),
    ("c", ["a", "x"], "add_edge failed: Node not found: x"),
    ("c", ["c"], "add_edge failed: Cycle detected: Edge c -> c would create a cycle: c"),
    ("a", ["x"], "add_node failed: Duplicate node: a"),
])
def test_refused_step_leaves_the_builder_as_it_was(name, after, message):
    b = built(("a", {}))
    before = b.serialize()
    with pytest.raises(ValueError) as e:
        b.add_step(name, "t", after=after)
    assert str(e.value) == message
    assert b.serialize() == before and b.step_names() == ["a"]
    b.add_step("c", "t")  # the refused name stays free
    assert b.step_names() == ["a", "c"]


@pytest.mark.parametrize("kwargs, error", [
    ({"after": "a"}, TypeError),
    ({"after": 5}, TypeError),
    ({"after": ["a", 1]}, TypeError),
    ({"max_retries": 2**31}, OverflowError),
    ({"priority": -(2**31) - 1}, OverflowError),
    ({"timeout_ms": 2**63}, OverflowError),
    ({"queue": 1}, TypeError),
    ({"task_name": None}, TypeError),
])
def test_bad_arguments_change_nothing(kwargs, error):
    b = built(("a", {}))
    args = {"name": "b", "task_name": "t", **kwargs}
    with pytest.raises(error):
        b.add_step(**args)
    assert b.step_names() == ["a"]


def test_builder_signatures():
    assert _korvel.PyWorkflowBuilder.__text_signature__ == "()"
    assert _korvel.PyWorkflowBuilder.__doc__.startswith("Builder for a workflow DAG.")
    assert _korvel.PyWorkflowBuilder.add_step.__text_signature__ == (
        "($self, name, task_name, after=None, queue=None, max_retries=None, timeout_ms=None, priority=None, "
        "args_template=None, kwargs_template=None, fan_out=None, fan_in=None, condition=None)")
    with pytest.raises(TypeError):
        _korvel.PyWorkflowBuilder(1)


@pytest.mark.parametrize("name", ["PyWorkflowHandle", "PyWorkflowRun", "PyWorkflowRunNode", "PyWorkflowRunStatus"])
def test_record_classes_cannot_be_made_from_python(name):
    cls = getattr(_korvel, name)
    with pytest.raises(TypeError):
        cls()
    assert cls.__module__ == "builtins"
    assert cls.__doc__
