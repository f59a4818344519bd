"""Tools to run, record, measure and plot flocks on top of the compiled ``murmurex`` module."""

__version__ = "0.1.0"
