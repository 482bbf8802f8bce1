"""korvel: a task queue and workflow library for Python with a native engine."""

__version__ = "0.1.0"

from korvel.app import Korvel, Task  # noqa: E402

__all__ = ["Korvel", "Task", "__version__"]
