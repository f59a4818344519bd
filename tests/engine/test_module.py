import importlib
import re
import shutil
import subprocess
import sys

import pytest

import murmurex

CLASSES = [murmurex.Parameters, murmurex.MT19937, murmurex.Simulation2d]


def make_instance(cls: type) -> object:
    if issubclass(cls, murmurex.Parameters):
        return cls()
    if issubclass(cls, murmurex.MT19937):
        return cls(7)
    return cls(murmurex.Parameters(), murmurex.MT19937(7))


def test_docstring_is_one_sentence_naming_the_back_end():
    doc = murmurex.__doc__
    assert re.fullmatch(r"[A-Z][^.!?\n]*\.", doc), doc
    assert "back end" in doc and "flocking simulation" in doc


def test_module_holds_exactly_the_three_classes_in_registration_order():
    own = [name for name in vars(murmurex) if not (name.startswith("__") and name.endswith("__"))]
    assert own == ["Parameters", "MT19937", "Simulation2d"]


def test_reimport_after_removal_returns_the_same_module():
    first = murmurex
    classes = list(CLASSES)
    del sys.modules["murmurex"]
    try:
        again = importlib.import_module("murmurex")
    finally:
        sys.modules["murmurex"] = first
    assert again is first
    assert [again.Parameters, again.MT19937, again.Simulation2d] == classes


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_extension_exports_only_its_init_function():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", murmurex.__file__],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    symbols = [line.split()[-1] for line in listing.splitlines() if line.strip()]
    assert symbols == ["PyInit_murmurex"]


@pytest.mark.parametrize(
    ("cls", "name", "doc"),
    [
        (murmurex.Parameters, "Parameters",
         "Container for simulation constants and social force coefficients."),
        (murmurex.MT19937, "MT19937", "Mersenne Twister 19937 pseudo-random generator."),
        (murmurex.Simulation2d, "Simulation2d",
         "The 2D simulation engine managing agent states and physics."),
    ],
)
def test_class_lives_in_module_scope(cls, name, doc):
    assert cls.__module__ == "murmurex"
    assert cls.__qualname__ == name
    assert cls.__name__ == name
    assert cls.__doc__ == doc


@pytest.mark.parametrize(
    ("cls", "lines"),
    [
        (murmurex.Parameters, ["__init__(self: murmurex.Parameters) -> None"]),
        (murmurex.MT19937, [
            "__init__(self: murmurex.MT19937, seed: typing.SupportsInt | typing.SupportsIndex)"
            " -> None",
            "",
            "Initialize the generator with a deterministic seed.",
        ]),
        (murmurex.Simulation2d, [
            "__init__(self: murmurex.Simulation2d, params: murmurex.Parameters,"
            " seed: murmurex.MT19937, start_conditions: typing.Annotated["
            'numpy.typing.ArrayLike, numpy.float64, "[m, 4]"] | None = None) -> None',
            "",
            "Constructs the simulation. If start_conditions is None, agents are distributed"
            " randomly.",
        ]),
    ],
)
def test_constructor_signature_and_docstring(cls, lines):
    assert cls.__init__.__doc__.splitlines() == lines


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_instances_refuse_new_attributes(cls):
    instance = make_instance(cls)
    with pytest.raises(AttributeError):
        instance.extra = 1
    assert not hasattr(instance, "__dict__")
    assert not hasattr(instance, "extra")


@pytest.mark.parametrize("cls", CLASSES, ids=lambda cls: cls.__name__)
def test_python_subclass_is_a_working_instance(cls):
    sub = type("Derived" + cls.__name__, (cls,), {"tag": "derived"})
    instance = make_instance(sub)
    assert isinstance(instance, cls)
    assert instance.tag == "derived"


def test_subclasses_work_where_the_base_classes_are_expected():
    class Record(murmurex.Parameters):
        pass

    class Engine(murmurex.MT19937):
        pass

    record = Record()
    record.kN_BIRDS = 4
    derived = murmurex.Simulation2d(record, Engine(42))
    plain = murmurex.Simulation2d(murmurex.Parameters(), murmurex.MT19937(42))
    assert derived.states.shape == (4, 5)
    assert derived.positions.tolist() == plain.positions[:4].tolist()
