"""The `Korvel` app object: declaring tasks, and the database it opens by default."""

import os

import pytest

from korvel import Korvel, Task

from worker_support import job


def test_tasks_are_declared_bare_or_with_options_that_reach_their_jobs(tmp_path):
    app = Korvel(str(tmp_path / "app.db"))

    @app.task
    def bare():
        return 1

    @app.task(name="timed", timeout=7, max_retries=1)
    def timed():
        return 2

    assert isinstance(bare, Task) and bare() == 1
    assert app.registry[bare.name] is bare.fn
    stored = job(str(tmp_path / "app.db"), timed.enqueue().id)
    assert (stored["timeout_ms"], stored["max_retries"]) == (7000, 1)
    with pytest.raises(TypeError, match="task name must be a str, not int"):
        app.task(5)


def test_the_default_database_in_a_folder_without_its_folder_names_it(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(RuntimeError, match=r'its folder "\.korvel" does not exist'):
        Korvel()
    assert not os.path.exists(tmp_path / ".korvel")
