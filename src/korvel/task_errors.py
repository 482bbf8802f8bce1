"""The stored text of a failed attempt."""

import traceback


def encode_from_parts(exc_type, exc, tb) -> str:
    """The exception's display line, then its traceback when it has one."""
    head = "".join(traceback.format_exception_only(exc_type, exc)).rstrip("\n")
    if tb is None:
        return head
    return head + "\n\n" + "".join(traceback.format_exception(exc_type, exc, tb)).rstrip("\n")
