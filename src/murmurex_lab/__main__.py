"""``python -m murmurex_lab`` runs the ``murmurex`` command."""

import sys

from .cli import main

sys.exit(main())
