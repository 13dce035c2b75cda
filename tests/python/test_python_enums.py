"""The enumeration protocol shared by the five enumeration classes."""
import pytest

import lumo_voice as lv

ENUMS = {
    "LumoSocketType": [("Reliable", 0), ("Unreliable", 1)],
    "LumoEffectType": [("Vad", 0), ("Apm", 1), ("Vi", 2), ("Custom", 3)],
    "LumoGainControllerVersion": [("None", 0), ("V1", 1), ("V2", 2)],
    "LumoNoiseSuppressionLevel": [("None", 0), ("Low", 1), ("Moderate", 2), ("High", 3), ("VeryHigh", 4)],
    "LumoCryptoPeerStatus": [("PasswordMismatch", -1), ("Unknown", 0), ("Unencrypted", 1), ("Encrypted", 2)],
}

CASES = [(cls, member, value) for cls, members in ENUMS.items() for member, value in members]


@pytest.mark.parametrize("cls_name,member,value", CASES)
def test_member_repr_int_and_equality(cls_name, member, value):
    cls = getattr(lv, cls_name)
    m = getattr(cls, member)
    assert repr(m) == f"{cls_name}.{member}"
    assert int(m) == value
    assert m == value and not (m != value)
    assert m != value + 1 and not (m == value + 1)
    assert value == m  # reflected
    assert m == m
    assert getattr(cls, member) is m  # one object per member
    assert type(m) is cls


@pytest.mark.parametrize("cls_name", list(ENUMS))
def test_members_are_distinct_and_unhashable(cls_name):
    cls = getattr(lv, cls_name)
    members = [getattr(cls, name) for name, _ in ENUMS[cls_name]]
    for i, a in enumerate(members):
        for j, b in enumerate(members):
            assert (a == b) == (i == j)
        with pytest.raises(TypeError):
            hash(a)
        with pytest.raises(TypeError):
            {a}


def test_cross_class_and_ordering():
    rel = lv.LumoSocketType.Reliable
    vad = lv.LumoEffectType.Vad
    # Same integer value, different classes: both sides decline, identity decides.
    assert rel != vad
    assert not (rel == vad)
    for op in (lambda a, b: a < b, lambda a, b: a <= b, lambda a, b: a > b, lambda a, b: a >= b):
        with pytest.raises(TypeError):
            op(rel, 1)
        with pytest.raises(TypeError):
            op(rel, lv.LumoSocketType.Unreliable)
    assert rel != "Reliable"
    assert rel != 0.5
    assert rel != None  # noqa: E711


def test_member_is_not_an_index():
    with pytest.raises(TypeError):
        [1, 2][lv.LumoSocketType.Unreliable]


def test_none_members_reachable_through_getattr():
    assert int(getattr(lv.LumoGainControllerVersion, "None")) == 0
    assert int(getattr(lv.LumoNoiseSuppressionLevel, "None")) == 0
