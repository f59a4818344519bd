"""The ``murmurex sweep`` command and the picture of a saved sweep (placeholder, filled by the sweep work)."""
