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


def test_a_lumo_error_pickles_as_itself():
    import pickle
    e = lumo_voice.LumoError("connection pool has been shut down")
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        back = pickle.loads(pickle.dumps(e, protocol))
        assert type(back) is lumo_voice.LumoError
        assert back.args == e.args
    # The name pickle looks the type up by is not an export of its own.
    assert lumo_voice.PyLumoError is lumo_voice.LumoError
    assert "PyLumoError" not in lumo_voice.__all__


# A job that raises LumoError in a worker process, and the parent that runs it: the error
# comes back through concurrent.futures and multiprocessing as LumoError with its message.
CROSS_PROCESS = textwrap.dedent(
    """
    import concurrent.futures, multiprocessing, sys
    from lumo_voice import LumoError, LumoTokenGenerator

    def job(key):
        LumoTokenGenerator.from_access_key(key)

    if __name__ == "__main__":
        method = sys.argv[1]
        context = multiprocessing.get_context(method)
        with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as executor:
            try:
                executor.submit(job, "x").result(timeout=60)
            except LumoError as e:
                print("executor", type(e).__name__, e.args)
        with context.Pool(1) as pool:
            try:
                pool.apply(job, ("x",))
            except LumoError as e:
                print("pool", type(e).__name__, e.args)
    """
)


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_a_lumo_error_raised_in_a_worker_process_reaches_the_parent(tmp_path, method):
    program = tmp_path / "cross_process.py"
    program.write_text(CROSS_PROCESS)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(lumo_voice.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, str(program), method], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    try:
        lumo_voice.LumoTokenGenerator.from_access_key("x")
    except lumo_voice.LumoError as e:
        message = e.args
    assert done.stdout.splitlines() == [f"executor PyLumoError {message}", f"pool PyLumoError {message}"], \
        done.stdout + done.stderr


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
