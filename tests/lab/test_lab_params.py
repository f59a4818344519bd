"""Parameter records built, copied and parsed by field name."""

import numpy as np
import pytest

import murmurex
from murmurex_lab.core.parameters import (
    FIELDS,
    check_safe,
    make_parameters,
    parameters_to_dict,
    parse_assignment,
)

REGISTRATION_ORDER = (
    "kN_BIRDS", "kM", "kDELAY", "kPT", "kPD", "kRT", "kREP", "kALI", "kATT", "kTIMESTEP",
    "kROUNDS", "kPROBABILITY", "kBOX_SIZE", "kEPSILON", "kBUFFER_CYCLES",
)


def test_fields_follow_the_module_registration_order():
    assert FIELDS == REGISTRATION_ORDER


def test_no_params_gives_the_module_defaults():
    assert parameters_to_dict(make_parameters(None)) == parameters_to_dict(murmurex.Parameters())


def test_a_record_is_copied_not_shared():
    original = murmurex.Parameters()
    original.kM = 4
    original.kBOX_SIZE = 0.1
    copy = make_parameters(original)
    assert copy is not original
    assert parameters_to_dict(copy) == parameters_to_dict(original)
    copy.kM = 9
    assert original.kM == 4


def test_mapping_overrides_only_the_named_fields():
    record = make_parameters({"kN_BIRDS": np.int64(50), "kDELAY": 1, "kBOX_SIZE": 0.1})
    expected = parameters_to_dict(murmurex.Parameters())
    # kBOX_SIZE is single precision in the record.
    expected.update(kN_BIRDS=50, kDELAY=1.0, kBOX_SIZE=float(np.float32(0.1)))
    assert parameters_to_dict(record) == expected
    assert type(record.kDELAY) is float


def test_dict_round_trip_is_exact():
    record = make_parameters({"kBOX_SIZE": 0.1, "kPROBABILITY": 1e-7, "kROUNDS": 5})
    assert parameters_to_dict(make_parameters(parameters_to_dict(record))) == parameters_to_dict(record)


def test_unknown_field_lists_the_valid_names():
    with pytest.raises(ValueError, match="unknown parameter 'kSPEED'") as info:
        make_parameters({"kSPEED": 3.0})
    assert all(name in str(info.value) for name in FIELDS)


@pytest.mark.parametrize(
    ("field", "value", "error"),
    [
        ("kM", 7.0, TypeError),  # integer fields refuse floats, even integral ones
        ("kM", "7", TypeError),
        ("kM", True, TypeError),
        ("kDELAY", "0.1", TypeError),
        ("kDELAY", None, TypeError),
        ("kN_BIRDS", 2**31, ValueError),
        ("kROUNDS", -(2**31) - 1, ValueError),
    ],
)
def test_wrong_values_name_the_field(field, value, error):
    with pytest.raises(error, match=field):
        make_parameters({field: value})


def test_something_else_than_a_record_or_mapping_is_refused():
    with pytest.raises(TypeError, match="params must be"):
        make_parameters([("kM", 3)])


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("kM=7", ("kM", 7)),
        (" kN_BIRDS = 300 ", ("kN_BIRDS", 300)),
        ("kDELAY=0.25", ("kDELAY", 0.25)),
        ("kDELAY=1", ("kDELAY", 1.0)),
        ("kPROBABILITY=2e-4", ("kPROBABILITY", 0.0002)),
    ],
)
def test_assignment_is_parsed_by_the_field_kind(text, expected):
    name, value = parse_assignment(text)
    assert (name, value) == expected
    assert type(value) is type(expected[1])


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ("kM=7.5", "kM expects an integer, got '7.5'"),
        ("kDELAY=fast", "kDELAY expects a number, got 'fast'"),
        ("kDELAY=nan", "kDELAY must be a number"),
        ("kM", "expected FIELD=VALUE"),
        ("=3", "expected FIELD=VALUE"),
        ("kFOO=1", "unknown parameter 'kFOO'"),
        ("kN_BIRDS=3000000000", "32-bit"),
    ],
)
def test_bad_assignment_gives_one_line(text, message):
    with pytest.raises(ValueError) as info:
        parse_assignment(text)
    assert message in str(info.value)
    assert "\n" not in str(info.value)


@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"kN_BIRDS": 10, "kM": 10}, "kM must be between 1 and 9"),
        ({"kM": 0}, "kM must be between 1 and 199"),
        ({"kTIMESTEP": 0.0}, "kTIMESTEP"),
        ({"kBUFFER_CYCLES": 2}, "kBUFFER_CYCLES"),
    ],
)
def test_unsafe_sets_are_refused_before_any_step(fields, message):
    with pytest.raises(ValueError, match=message):
        check_safe(make_parameters(fields))


SPANS = "kDELAY must be at least kTIMESTEP (0.1) so that the delay spans a whole step"


# Each set is wrong in its first field only; the fields after it are out of range merely
# because of it, and the message must not blame them.
@pytest.mark.parametrize(
    ("fields", "message"),
    [
        ({"kN_BIRDS": -5}, "kN_BIRDS must be between 2 and 2147483647, got -5"),
        ({"kN_BIRDS": 1}, "kN_BIRDS must be between 2 and 2147483647, got 1"),
        ({"kN_BIRDS": 0, "kTIMESTEP": -1.0}, "kN_BIRDS must be between 2"),
        ({"kTIMESTEP": float("inf")}, "kTIMESTEP must be a finite number greater than 0, got inf"),
        ({"kTIMESTEP": -0.1}, "kTIMESTEP must be a finite number greater than 0, got -0.1"),
        ({"kDELAY": 0.0}, f"{SPANS}, got 0.0"),
        ({"kDELAY": 1e-300}, f"{SPANS}, got 1e-300"),
        ({"kDELAY": float("inf")}, "kDELAY must be a finite number, got inf"),
        ({"kDELAY": float("nan")}, "kDELAY must be a finite number, got nan"),
        ({"kDELAY": 1e300}, "kDELAY / kTIMESTEP must be below 2147483647"),
        ({"kDELAY": 0.3, "kBUFFER_CYCLES": 3},
         "kBUFFER_CYCLES must be between 1 and 2 (trunc(kDELAY / kTIMESTEP)), got 3"),
        ({"kBUFFER_CYCLES": 0, "kM": 500}, "kBUFFER_CYCLES must be between 1 and 1"),
        ({"kN_BIRDS": 5, "kM": 5}, "kM must be between 1 and 4 (kN_BIRDS - 1), got 5"),
    ],
)
def test_the_message_names_the_first_field_that_is_wrong(fields, message):
    with pytest.raises(ValueError) as info:
        check_safe(make_parameters(fields))
    assert str(info.value).startswith(message)


def test_the_largest_history_still_passes():
    # trunc(kDELAY / kTIMESTEP) = 2**31 - 2 is the largest capacity the engine can size.
    check_safe(make_parameters({"kDELAY": 2147483646.5, "kTIMESTEP": 1.0}))
