"""The benchmark's Numba peer is the same model as the engine, bit for bit.

Only the agreement is tested here; the benchmark itself runs on demand
(`make bench`), never as a test.
"""

import sys
from pathlib import Path

import pytest

pytest.importorskip("numba")
# Appended, not prepended: the benchmark folder must not shadow any other module.
sys.path.append(str(Path(__file__).resolve().parent.parent / "bench"))
import numba_peer  # noqa: E402


@pytest.mark.parametrize("method", ["brute", "grid"])
@pytest.mark.parametrize("n", [100, 300])
def test_numba_peer_matches_engine_bit_for_bit(n, method):
    assert numba_peer.agreement(n, steps=20, method=method) == 0


def test_agreement_sees_a_one_ulp_change_of_the_model():
    # Attraction one ulp stronger in the peer only: the check must notice.
    assert numba_peer.agreement(100, steps=20, method="grid", att=0.010000000000000002) > 0


def test_unknown_search_method_is_refused():
    with pytest.raises(ValueError, match="method"):
        numba_peer.agreement(100, method="tree")
