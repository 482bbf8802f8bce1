"""korvel: a task queue and workflow library for Python with a native engine."""

__version__ = "0.1.0"
