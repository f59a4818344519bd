"""The live view: a flock stepped on its own thread (``flock``), the frames and messages it
exchanges with the page (``protocol``), and the server that carries them (``server``).

Imported by the ``murmurex view`` command; the view uses the library and never the command line.
"""

from __future__ import annotations

# A view is one person's window on a flock: a few tabs are plenty, and each open page may hold a
# frame in its socket's buffer.
DEFAULT_MAX_PAGES = 8
