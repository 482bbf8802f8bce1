"""The stored text of a failed attempt, and whether another attempt may follow it."""

import traceback

from korvel.steps.errors import StepError


def encode_from_parts(exc_type, exc, tb) -> str:
    """The exception's display line, then its traceback when it has one."""
    head = "".join(traceback.format_exception_only(exc_type, exc)).rstrip("\n")
    if tb is None:
        return head
    return head + "\n\n" + "".join(traceback.format_exception(exc_type, exc, tb)).rstrip("\n")


def should_retry(exc, filters, task_name) -> bool:
    """The retry verdict of a failed attempt, the same on every pool. The exception's own
    ``korvel_should_retry`` (a bool) decides; a step error whose ``should_retry`` is false ends the
    job, since no attempt can get past it; otherwise the task's retry filters (``filters``: task
    name -> {"dont_retry_on": [...], "retry_on": [...]}) decide, and without an entry the attempt
    may be retried."""
    own = _attribute(exc, "korvel_should_retry")
    if isinstance(own, bool):
        return own
    if isinstance(exc, StepError) and _attribute(exc, "should_retry") is False:
        return False
    entry = filters.get(task_name) if isinstance(filters, dict) else None
    if not isinstance(entry, dict):
        return True

    def matches(classes):
        for cls in tuple(classes):  # a class's __subclasscheck__ may change the list
            try:
                if issubclass(type(exc), cls):
                    return True
            except Exception:  # not a class: no match
                pass
        return False

    dont = entry.get("dont_retry_on")
    if isinstance(dont, list) and matches(dont):
        return False
    only = entry.get("retry_on")
    if isinstance(only, list) and only:
        return matches(only)
    return True


def _attribute(exc, name):
    """The exception's attribute `name`; None when it has none or reading it raises."""
    try:
        return getattr(exc, name, None)
    except Exception:
        return None
