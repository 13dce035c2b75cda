import lumo_voice


def test_version():
    assert lumo_voice.__version__ == "2.0.0"


def test_error_names_and_base():
    err = lumo_voice.LumoError
    assert err.__name__ == "PyLumoError"
    assert err.__module__ == "lumo_voice"
    assert err.__qualname__ == "PyLumoError"
    assert issubclass(err, Exception)
    assert str(err("boom")) == "boom"
