"""The type stub beside the built module (lumo_voice.pyi, generated from the type
declarations): it describes everything the module exposes at run time, mypy's stubtest finds
nothing to report against the module, and the examples pass mypy --strict with it."""
import ast
import inspect
import os
import subprocess
import sys
import types

import pytest

import lumo_voice

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("LUMO_SOURCE_DIR", os.path.join(HERE, "..", ".."))
MODULE_DIR = os.path.dirname(os.path.abspath(lumo_voice.__file__))
STUB = os.path.join(MODULE_DIR, "lumo_voice.pyi")
ALLOWLIST = os.path.join(HERE, "stubtest_allowlist.txt")

# The stub is generated and checked in the release build; the sanitizer build has none.
pytestmark = pytest.mark.skipif("LUMO_SANITIZE" in os.environ, reason="the release build checks the stub")

# Special methods that a class defines through slots and the stub declares. The rich
# comparison slot also shows the four ordering methods, which always give NotImplemented and
# are left out of the stub on purpose.
SPECIALS = {"__repr__", "__int__", "__eq__", "__ne__", "__aiter__", "__anext__"}


def load_stub():
    with open(STUB, encoding="utf-8") as f:
        return ast.parse(f.read(), STUB)


def stub_classes(tree):
    return {node.name: node for node in tree.body if isinstance(node, ast.ClassDef)}


def stub_attributes(tree):
    return {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}


def class_body(node):
    """Functions (the last definition of a name wins: a property's setter follows its
    getter), annotated attributes and commented-out members of a stub class."""
    functions, attributes = {}, set()
    for item in node.body:
        if isinstance(item, ast.FunctionDef):
            functions.setdefault(item.name, item)
        elif isinstance(item, ast.AnnAssign):
            attributes.add(item.target.id)
    return functions, attributes


def is_property(fn):
    return any(isinstance(d, ast.Name) and d.id == "property" for d in fn.decorator_list)


def is_static(fn):
    return any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in fn.decorator_list)


def stub_params(fn):
    """(name, has default) of each parameter after self/cls, and whether all are typed."""
    args = fn.args.posonlyargs + fn.args.args
    defaults = [False] * (len(args) - len(fn.args.defaults)) + [True] * len(fn.args.defaults)
    pairs = list(zip(args, defaults))
    if pairs and pairs[0][0].arg in ("self", "cls"):
        pairs = pairs[1:]
    typed = all(a.annotation is not None for a, _ in pairs) and fn.returns is not None
    return [(a.arg, d) for a, d in pairs], typed


def runtime_params(obj, bound):
    params = list(inspect.signature(obj).parameters.values())
    if bound:
        params = params[1:]
    return [(p.name, p.default is not inspect.Parameter.empty) for p in params]


def runtime_members(cls):
    """What a class defines, by name: "member" (an enumeration member), "special" (a slot
    method the stub declares), "static", "method" or "property". Interpreter-provided
    attributes (__doc__, __new__, __weakref__, the ordering slots of the comparison,
    __hash__) are left out."""
    members = {}
    for key, value in vars(cls).items():
        if key in ("__new__", "__weakref__", "__dict__"):
            continue
        if isinstance(value, cls):
            members[key] = "member"
        elif key in SPECIALS:
            members[key] = "special"
        elif isinstance(value, staticmethod):
            members[key] = "static"
        elif inspect.isdatadescriptor(value):
            members[key] = "property"
        elif type(value).__name__ in ("method_descriptor", "function"):
            members[key] = "method"
    return members


def missing_records(module, tree):
    """What the module exposes at run time that the stub does not describe, or describes
    differently (names, parameters, static or not), plus untyped stub entries."""
    problems = []
    classes, attributes = stub_classes(tree), stub_attributes(tree)
    for name in module.__all__:
        obj = getattr(module, name)
        if not isinstance(obj, type):
            if name not in attributes:
                problems.append(f"{name}: module attribute without a record")
            continue
        node = classes.get(name)
        if node is None:
            problems.append(f"{name}: class without a record")
            continue
        functions, annotated = class_body(node)
        for fn in functions.values():
            if not stub_params(fn)[1]:
                problems.append(f"{name}.{fn.name}: untyped in the stub")
        if getattr(obj, "__text_signature__", None):
            fn = functions.get("__new__")
            if fn is None:
                problems.append(f"{name}: constructor without a record")
            elif stub_params(fn)[0] != runtime_params(obj, bound=False):
                problems.append(f"{name}: constructor arguments differ from the record")
        elif "__new__" in functions:
            problems.append(f"{name}: constructor recorded, but the class has none")
        members = runtime_members(obj)
        for key, kind in members.items():
            fn = functions.get(key)
            if kind == "member":
                # A member whose name Python source cannot spell ("None") is a comment.
                if key not in annotated and key != "None":
                    problems.append(f"{name}.{key}: member without a record")
            elif fn is None:
                problems.append(f"{name}.{key}: {kind} without a record")
            elif (kind == "property") != is_property(fn) or (kind == "static") != is_static(fn):
                problems.append(f"{name}.{key}: recorded as another kind of member")
            elif kind in ("method", "static"):
                if stub_params(fn)[0] != runtime_params(getattr(obj, key), bound=kind == "method"):
                    problems.append(f"{name}.{key}: arguments differ from the record")
        for fn_name in functions:
            if fn_name != "__new__" and fn_name not in members:
                problems.append(f"{name}.{fn_name}: recorded, but the class has no such member")
    for name in classes:
        if name not in module.__all__:
            problems.append(f"{name}: recorded, but the module has no such class")
    return problems


def test_the_stub_lies_beside_the_module():
    assert os.path.isfile(STUB)
    tree = load_stub()
    assert ast.get_docstring(tree) == lumo_voice.__doc__.strip()


def test_every_class_member_and_argument_has_a_decl():
    assert missing_records(lumo_voice, load_stub()) == []


def fake_module(extra_classes=(), replace=None):
    """A stand-in for the module: the real one's attributes, plus extra classes, with one
    class optionally replaced."""
    fake = types.ModuleType("lumo_voice")
    names = list(lumo_voice.__all__)
    for name in names:
        setattr(fake, name, getattr(lumo_voice, name))
    for cls in extra_classes:
        setattr(fake, cls.__name__, cls)
        names.insert(-1, cls.__name__)
    if replace is not None:
        setattr(fake, replace.__name__, replace)
    fake.__all__ = names
    return fake


def test_a_class_added_without_records_is_flagged():
    class LumoNewThing:
        def poke(self, strength):
            return strength

    problems = missing_records(fake_module(extra_classes=[LumoNewThing]), load_stub())
    assert problems == ["LumoNewThing: class without a record"]


def test_a_method_or_argument_added_without_records_is_flagged():
    class LumoTokenGenerator:
        """Stands in for the real class, with one method more and one argument more."""

        access_key = key_id = public_key = property(lambda self: "")
        from_access_key = staticmethod(lambda access_key: None)
        generate = staticmethod(lambda: None)

        def sign(self, payload, expires):
            return payload

        def rotate(self):
            return None

    problems = missing_records(fake_module(replace=LumoTokenGenerator), load_stub())
    assert "LumoTokenGenerator.sign: arguments differ from the record" in problems
    assert "LumoTokenGenerator.rotate: method without a record" in problems


def test_declared_types_quoted_for_the_cipher_and_the_pool():
    classes = stub_classes(load_stub())
    cipher, _ = class_body(classes["LumoCipher"])
    new = cipher["__new__"]
    assert ast.unparse(new.args.args[1].annotation) == "typing.Optional[typing.Any]"
    assert ast.unparse(new.args.defaults[0]) == "None"
    assert ast.unparse(cipher["peer_status"].returns) == "LumoCryptoPeerStatus"
    assert "password: Optional password as string or bytes. If None, encryption\n" \
           "        is disabled until set_password() is called." in ast.get_docstring(new)
    pool, _ = class_body(classes["LumoConnectionPool"])
    assert ast.unparse(pool["__aenter__"].returns) == "typing.Awaitable[LumoConnectionPool]"
    assert ast.unparse(pool["__aexit__"].returns) == "typing.Awaitable[builtins.bool]"
    assert ast.get_docstring(pool["__new__"]) == "Create a new connection pool with its own runtime thread."
    assert ast.unparse(classes["LumoError"].bases[0]) == "builtins.Exception"


def member_docs(node):
    """Each annotated class attribute with the string statement that follows it."""
    docs = {}
    for item, after in zip(node.body, node.body[1:]):
        if isinstance(item, ast.AnnAssign) and isinstance(after, ast.Expr):
            docs[item.target.id] = after.value.value
    return docs


def test_enumerations_are_final_with_their_members_documented():
    classes = stub_classes(load_stub())
    socket_type = classes["LumoSocketType"]
    assert [ast.unparse(d) for d in socket_type.decorator_list] == ["typing.final"]
    assert member_docs(socket_type) == {
        "Reliable": "Ordered and retransmitted, carried over a QUIC stream",
        "Unreliable": "Fire and forget, carried in datagrams",
    }
    assert member_docs(classes["LumoCryptoPeerStatus"]) == {
        "PasswordMismatch": "Peer is using a different password",
        "Unknown": "Encryption status not yet determined",
        "Unencrypted": "Peer is not using encryption",
        "Encrypted": "Peer is using the same password (secure)",
    }
    # Classes Python cannot subclass are final; the exception is not.
    for name, node in classes.items():
        final = [ast.unparse(d) for d in node.decorator_list] == ["typing.final"]
        assert final == (name != "LumoError"), name


def run_mypy_tool(args, tmp_path):
    env = dict(os.environ, MYPYPATH=MODULE_DIR)
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env, capture_output=True, text=True,
                          timeout=300)


def test_stubtest_finds_nothing_against_the_module(tmp_path):
    result = run_mypy_tool(["mypy.stubtest", "lumo_voice", "--allowlist", ALLOWLIST], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_examples_pass_strict_mypy_with_the_stub(tmp_path):
    examples = os.path.join(SOURCE_DIR, "examples")
    result = run_mypy_tool(["mypy", "--strict", "--cache-dir", os.devnull, examples], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
