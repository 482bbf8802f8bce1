"""Fixtures shared by the queue tests: a migrated SQLite file and a queue on it."""

import pytest

from korvel import _korvel


@pytest.fixture
def db(tmp_path):
    path = str(tmp_path / "q.db")
    _korvel.RiDevuz(path)
    return path


@pytest.fixture
def queue(db):
    return _korvel.RiDevuz(db)
