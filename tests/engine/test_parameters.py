import math

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import murmurex

# Registration order, default and docstring of every Python-visible field.
FIELDS = {
    "kN_BIRDS": (200, "Total number of agents (birds) in the simulation."),
    "kM": (7, "Number of nearest topological neighbors each agent interacts with."),
    "kDELAY": (0.1, "Reaction time delay (delta) in the differential equations."),
    "kPT": (700.0, "Persistence Time: Max time an agent remains a leader."),
    "kPD": (400.0, "Persistence Distance: Max distance from neighbors before losing leadership."),
    "kRT": (800.0, "Refractory Time: Cooldown period before an agent can become a leader again."),
    "kREP": (2.5, "Repulsion force coefficient (collision avoidance)."),
    "kALI": (3.0, "Alignment force coefficient (velocity matching)."),
    "kATT": (0.01, "Attraction force coefficient (flock cohesion)."),
    "kTIMESTEP": (0.1, "Integration timestep (dt)."),
    "kROUNDS": (2147483647, "Number of simulation steps to run."),
    "kPROBABILITY": (
        0.0002, "Probability per step for a follower to trigger a turn (become leader)."),
    "kBOX_SIZE": (200.0, "Size of the initial distribution area."),
    "kEPSILON": (0.001, "Small constant to prevent division by zero in force calculations."),
    "kBUFFER_CYCLES": (1, "History buffer size required to handle the time delay."),
}
DEFAULTS = {name: default for name, (default, _) in FIELDS.items()}
INT_FIELDS = [name for name, default in DEFAULTS.items() if type(default) is int]
DOUBLE_FIELDS = [
    name for name, default in DEFAULTS.items() if type(default) is float and name != "kBOX_SIZE"
]
NAN = float("nan")
INF = float("inf")


class Index:
    def __init__(self, value: int) -> None:
        self.value = value

    def __index__(self) -> int:
        return self.value

    # A stable test id: the default names a memory address, which differs between processes.
    def __repr__(self) -> str:
        return f"Index({self.value})"


class Real:
    def __init__(self, value: float) -> None:
        self.value = value

    def __float__(self) -> float:
        return self.value

    def __repr__(self) -> str:
        return f"Real({self.value})"


def read_all(record: murmurex.Parameters) -> dict[str, object]:
    return {name: getattr(record, name) for name in FIELDS}


def test_properties_are_the_fifteen_fields_in_registration_order():
    props = [name for name, attr in vars(murmurex.Parameters).items() if isinstance(attr, property)]
    assert props == list(FIELDS)


def test_fresh_record_reads_the_defaults():
    values = read_all(murmurex.Parameters())
    assert values == DEFAULTS
    assert {name: type(value) for name, value in values.items()} == {
        name: type(default) for name, default in DEFAULTS.items()
    }


def test_property_docstrings():
    docs = {name: getattr(murmurex.Parameters, name).__doc__ for name in FIELDS}
    assert docs == {name: doc for name, (_, doc) in FIELDS.items()}


@pytest.mark.parametrize("name", list(FIELDS))
def test_property_signatures(name):
    prop = getattr(murmurex.Parameters, name)
    kind = "Int" if name in INT_FIELDS else "Float"
    result = "int" if name in INT_FIELDS else "float"
    assert prop.fget.__doc__.splitlines()[0] == f"(self: murmurex.Parameters) -> {result}"
    assert prop.fset.__doc__.splitlines()[0] == (
        f"(self: murmurex.Parameters, arg0: typing.Supports{kind} | typing.SupportsIndex) -> None"
    )


def conversion_cases():
    int_cases = [
        (5, 5),
        (Index(9), 9),
        (np.int64(11), 11),
        (-5, -5),
        (0, 0),
        (2147483647, 2147483647),
        (-2147483648, -2147483648),
        (3.0, TypeError),
        (np.float64(3.0), TypeError),
        (None, TypeError),
        ("3", TypeError),
        (2**31, TypeError),
        (-(2**31) - 1, TypeError),
    ]
    double_cases = [
        (0.1, 0.1),
        (1, 1.0),
        (Index(7), 7.0),
        (Real(2.5), 2.5),
        (np.float32(0.5), 0.5),
        (1e300, 1e300),
        (-0.0, -0.0),
        (NAN, NAN),
        (INF, INF),
        (-INF, -INF),
        (None, TypeError),
        ("1.0", TypeError),
    ]
    # Stored in single precision, widened exactly on read.
    box_cases = [
        (0.1, 0.10000000149011612),
        (200.5, 200.5),
        (1, 1.0),
        (Real(0.1), 0.10000000149011612),
        (1e300, INF),
        (-1e300, -INF),
        (NAN, NAN),
        (None, TypeError),
    ]
    for name in INT_FIELDS:
        for value, expected in int_cases:
            yield pytest.param(name, value, expected, id=f"{name}-{value!r}")
    for name in DOUBLE_FIELDS:
        for value, expected in double_cases:
            yield pytest.param(name, value, expected, id=f"{name}-{value!r}")
    for value, expected in box_cases:
        yield pytest.param("kBOX_SIZE", value, expected, id=f"kBOX_SIZE-{value!r}")


@pytest.mark.parametrize(("name", "value", "expected"), list(conversion_cases()))
def test_assignment_converts_or_refuses(name, value, expected):
    record = murmurex.Parameters()
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(record, name, value)
        assert read_all(record) == DEFAULTS
        return
    setattr(record, name, value)
    got = getattr(record, name)
    assert type(got) is type(DEFAULTS[name])
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == expected
        assert math.copysign(1.0, got) == math.copysign(1.0, expected)


@pytest.mark.parametrize("name", list(FIELDS))
def test_assignment_touches_only_its_own_field(name):
    record = murmurex.Parameters()
    new_value = 3 if name in INT_FIELDS else 0.25
    setattr(record, name, new_value)
    assert read_all(record) == {**DEFAULTS, name: new_value}


def test_records_do_not_share_storage():
    first, second = murmurex.Parameters(), murmurex.Parameters()
    first.kN_BIRDS = 12
    first.kBOX_SIZE = 3.5
    assert read_all(second) == DEFAULTS


@given(st.floats(allow_nan=False))
def test_box_size_rounds_to_nearest_single(value):
    record = murmurex.Parameters()
    record.kBOX_SIZE = value
    with np.errstate(over="ignore"):
        expected = float(np.float32(value))
    assert record.kBOX_SIZE == expected


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((1,), {}), ((None,), {}), ((murmurex.Parameters(),), {}), ((), {"kN_BIRDS": 3})],
    ids=["int", "None", "record", "keyword"],
)
def test_parameters_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        murmurex.Parameters(*args, **kwargs)


@pytest.mark.parametrize(
    ("args", "kwargs", "accepted"),
    [
        ((0,), {}, True),
        ((4294967295,), {}, True),
        ((), {"seed": 42}, True),
        ((Index(42),), {}, True),
        ((-1,), {}, False),
        ((2**32,), {}, False),
        ((1.5,), {}, False),
        ((None,), {}, False),
        (("42",), {}, False),
        ((), {}, False),
        ((1, 2), {}, False),
        ((), {"value": 42}, False),
    ],
    ids=["0", "2**32-1", "keyword", "index", "-1", "2**32", "1.5", "None", "str", "missing",
         "two", "wrong-keyword"],
)
def test_mt19937_seed_conversion(args, kwargs, accepted):
    if accepted:
        assert isinstance(murmurex.MT19937(*args, **kwargs), murmurex.MT19937)
    else:
        with pytest.raises(TypeError):
            murmurex.MT19937(*args, **kwargs)


def test_mt19937_exposes_no_drawing_or_reseeding():
    public = [name for name in dir(murmurex.MT19937) if not name.startswith("_")]
    assert public == []
