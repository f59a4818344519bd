"""The ``murmurex`` command."""

import sys


def main(argv: list[str] | None = None) -> int:
    import murmurex

    print(murmurex.Parameters().kROUNDS)
    return 0


if __name__ == "__main__":
    sys.exit(main())
