from collections.abc import Callable

import pytest

import murmurex


@pytest.fixture
def params() -> Callable[..., murmurex.Parameters]:
    """Factory for a `Parameters` record with the given fields changed from their defaults."""

    def make(**fields: float) -> murmurex.Parameters:
        record = murmurex.Parameters()
        for name, value in fields.items():
            setattr(record, name, value)
        return record

    return make
