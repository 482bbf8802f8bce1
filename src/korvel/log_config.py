"""Logging set-up: engine records reach Python's `logging` once `configure()` has run."""

import logging
from typing import Optional

from korvel import _korvel


def configure(level: Optional[int] = None) -> None:
    """Route the engine's log records to `logging` (loggers named after their targets, such as
    "_korvel.py_queue.worker"); with `level`, also give the root logger a handler at that level."""
    if level is not None:
        logging.basicConfig(level=level, format="%(asctime)s %(levelname)s %(name)s: %(message)s")
    _korvel._init_native_logging()
