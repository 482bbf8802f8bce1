"""Durable-step tasks that no retry can get past, as a registry for the native pool and as the app
prefork children import ("steps_app:app"). STEPS_APP_STORE holds the constructor keywords (JSON) of
the store the children open for their steps; each task appends what it ran, one line per run, to
the file STEPS_APP_RUNS names."""

import json
import os

from korvel import _korvel, context, steps


def _ran(what):
    with open(os.environ["STEPS_APP_RUNS"], "a") as runs:
        runs.write(f"{what}\n")


def over_the_limit():
    """Its step's result is over the job's step bytes limit."""
    _ran(f"attempt {context.current().retry_count}")
    steps.current().run("big", lambda: _ran("big") or "x" * 300_000)


def diverges():
    """The first attempt records step "a" and fails; the next ones meet step "b" where "a" is."""
    _ran(f"attempt {context.current().retry_count}")
    s = steps.current()
    if context.current().retry_count == 0:
        s.run("a", lambda: _ran("a"))
        raise RuntimeError("the first attempt fails after step a")
    s.run("b", lambda: _ran("b"))


async def over_the_limit_async():
    over_the_limit()


async def diverges_async():
    diverges()


over_the_limit_async._korvel_is_async = True
diverges_async._korvel_is_async = True


class App:
    registry = {f.__name__: f for f in (over_the_limit, diverges)}

    def __init__(self):
        store = os.environ.get("STEPS_APP_STORE")
        self.engine = _korvel.RiDevuz(**json.loads(store)) if store else None


app = App()
