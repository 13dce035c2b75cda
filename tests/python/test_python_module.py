"""Import of the module: what it holds, in which order, and that it starts nothing."""
import os
import subprocess
import sys
import textwrap

import pytest

import lumo_voice

# The 27 classes, in their fixed order.
EXPECTED_CLASSES = [
    "LumoConnectionPool",
    "LumoRoom",
    "LumoConnectionStats",
    "LumoDatagram",
    "LumoDatagramStream",
    "LumoRpcStream",
    "LumoSocket",
    "LumoSocketInfo",
    "LumoSocketMessage",
    "LumoSocketStream",
    "LumoSocketType",
    "LumoEncoder",
    "LumoDecoder",
    "LumoAudioEncoderConfig",
    "LumoAudioDecoderConfig",
    "LumoPosition",
    "LumoPipeline",
    "LumoVadConfig",
    "LumoVadSensitivity",
    "LumoApmConfig",
    "LumoNoiseSuppressionLevel",
    "LumoGainControllerVersion",
    "LumoViConfig",
    "LumoEffectType",
    "LumoTokenGenerator",
    "LumoCipher",
    "LumoCryptoPeerStatus",
]

# Classes that Python can call; every other class is made by the module only.
CONSTRUCTIBLE = {
    "LumoConnectionPool", "LumoEncoder", "LumoDecoder", "LumoAudioEncoderConfig", "LumoAudioDecoderConfig",
    "LumoVadConfig", "LumoVadSensitivity", "LumoApmConfig", "LumoViConfig", "LumoCipher",
}


def test_all_lists_error_classes_and_version_in_order():
    assert lumo_voice.__all__ == ["LumoError"] + EXPECTED_CLASSES + ["__version__"]
    assert lumo_voice.__version__ == "2.0.0"
    assert isinstance(lumo_voice.__version__, str)


def test_error_names_and_base():
    err = lumo_voice.LumoError
    assert err.__name__ == "PyLumoError"
    assert err.__module__ == "lumo_voice"
    assert issubclass(err, Exception)
    e = err("boom")
    assert str(e) == "boom"
    assert e.args == ("boom",)


@pytest.mark.parametrize("name", EXPECTED_CLASSES)
def test_class_shape(name):
    cls = getattr(lumo_voice, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == name
    assert cls.__qualname__ == name
    assert repr(cls) == f"<class 'builtins.{name}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    if name not in CONSTRUCTIBLE:
        with pytest.raises(TypeError):
            cls()


@pytest.mark.parametrize("name", sorted(CONSTRUCTIBLE & set(EXPECTED_CLASSES)))
def test_constructors_carry_their_signature(name):
    cls = getattr(lumo_voice, name)
    assert cls.__text_signature__.startswith("(")
    assert not cls.__doc__.startswith(name + "(")


def test_import_starts_no_thread_and_opens_no_file():
    code = textwrap.dedent(
        """
        import os
        def tasks():
            return len(os.listdir('/proc/self/task'))
        def fds():
            return sorted(os.listdir('/proc/self/fd'))
        before_t, before_f = tasks(), fds()
        import lumo_voice
        after_t, after_f = tasks(), fds()
        print(before_t, after_t, len(before_f), len(after_f))
        """
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ, check=True)
    before_t, after_t, before_f, after_f = map(int, out.stdout.split())
    assert after_t == before_t
    assert after_f == before_f


def test_module_doc():
    assert lumo_voice.__doc__.startswith("LUMO Python module.\n\n")
    assert "LumoConnectionPool" in lumo_voice.__doc__
