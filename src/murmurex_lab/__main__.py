"""``python -m murmurex_lab`` runs the ``murmurex`` command, naming a missing extra first."""

import sys

from ._entry import main

sys.exit(main())
