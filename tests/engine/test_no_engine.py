"""Instances that hold no native object are refused with TypeError, never dereferenced."""

import pytest

import murmurex

P, M, S = murmurex.Parameters, murmurex.MT19937, murmurex.Simulation2d


def _skipping_subclass(cls):
    # A subclass whose __init__ never reaches the base constructor. The binding layer
    # refuses to finish constructing it, so the hollow object is made with __new__.
    sub = type(f"Hollow{cls.__name__}", (cls,), {"__init__": lambda self, *a, **k: None})
    return sub.__new__(sub)


HOLLOW = {
    "None": lambda cls: None,
    "__new__": lambda cls: cls.__new__(cls),
    "subclass-without-super-init": _skipping_subclass,
}

FIELDS = [name for name, attr in vars(P).items() if isinstance(attr, property)]
VIEWS = ["states", "positions", "velocities", "status", "timers"]

# (class, how the member is used on `self`)
MEMBERS = (
    [(P, f"get {name}", lambda self, n=name: getattr(P, n).fget(self)) for name in FIELDS]
    + [(P, f"set {name}", lambda self, n=name: getattr(P, n).fset(self, 1)) for name in FIELDS]
    + [(S, f"get {name}", lambda self, n=name: getattr(S, n).fget(self)) for name in VIEWS]
    + [
        (S, "update", lambda self: S.update(self)),
        (S, "debug_tree", lambda self: S.debug_tree(self, -1)),
        (S, "advance", lambda self: S.advance(self, 1)),
    ]
)


@pytest.mark.parametrize("hollow", HOLLOW.values(), ids=HOLLOW.keys())
@pytest.mark.parametrize(("cls", "label", "use"), MEMBERS, ids=[f"{c.__name__}.{l}" for c, l, _ in MEMBERS])
def test_members_refuse_an_instance_without_engine(cls, label, use, hollow):
    with pytest.raises(TypeError):
        use(hollow(cls))


@pytest.mark.parametrize("hollow", HOLLOW.values(), ids=HOLLOW.keys())
@pytest.mark.parametrize("slot", ["params", "seed"])
def test_constructor_refuses_hollow_arguments(slot, hollow):
    args = {"params": P(), "seed": M(1)}
    args[slot] = hollow(P if slot == "params" else M)
    with pytest.raises(TypeError, match="incompatible"):
        S(**args)


def test_hollow_simulation_views_do_not_expose_memory():
    hollow = S.__new__(S)
    for name in VIEWS:
        with pytest.raises(TypeError):
            getattr(hollow, name)
