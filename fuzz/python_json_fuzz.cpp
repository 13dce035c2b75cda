// An RPC message's JSON text as Python objects (the reading rpcs() uses, lumo::py::read_json),
// inside an embedded interpreter, checked against Python's own json.loads with the reading's
// known differences written out as the rule (expect() below), both ways: a text is refused
// exactly when the rule refuses it, and an accepted text gives the same objects, of the same
// types all the way down, with dict keys in the same order.
//
// The rule, from json.loads of the text decoded as UTF-8 (strictly; bytes that are not UTF-8
// are refused):
// - refused as well: NaN, Infinity and -Infinity (json.loads takes them), a number whose float
//   is infinite (1e400), a string or member name holding a lone surrogate (json.loads keeps the
//   escape \ud800 as it is), and more than 127 arrays and objects nested in one another, all
//   of them also in a member that a repeated name later replaces;
// - an integer from -2^63 to 2^64-1 is an int; every other integer, and -0, is the float of
//   its text; every number with a fraction or an exponent is a float;
// - a dict has its keys in the order of their UTF-8 bytes, a repeated key with its last value.
//
// The interpreter is started at the first input and never finalised. Leak checking is off in
// this program: the interpreter keeps its caches and interned objects alive until exit, which
// the leak checker (and libFuzzer's per-input leak check) would report.

#include <Python.h>

#include <cstdio>
#include <string>

#include "fuzz_support.hpp"
#include "pyobject/json.hpp"

extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

namespace {

const char* const kRule = R"PY(
import json, math

REFUSED = object()
LIMIT = 127

def _constant(name):
    raise ValueError("not JSON: " + name)

def _int(text):
    if text != "-0" and len(text) <= 21:
        v = int(text)
        if -2**63 <= v < 2**64:
            return v
    return float(text)

class _Pairs(list):
    """An object's members in the order of the text, a repeated name kept."""

def _fits(v, depth):
    if isinstance(v, float):
        return math.isfinite(v)
    if isinstance(v, str):
        return not any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, _Pairs):
        return depth < LIMIT and all(_fits(k, depth) and _fits(x, depth + 1) for k, x in v)
    if isinstance(v, list):
        return depth < LIMIT and all(_fits(x, depth + 1) for x in v)
    return True

def _final(v):
    if isinstance(v, _Pairs):
        last = {}
        for k, x in v:
            last[k] = x
        return {k: _final(last[k]) for k in sorted(last, key=lambda k: k.encode("utf-8"))}
    if isinstance(v, list):
        return [_final(x) for x in v]
    return v

def expect(data):
    try:
        text = data.decode("utf-8")
        v = json.loads(text, parse_int=_int, parse_constant=_constant, object_pairs_hook=_Pairs)
    except (ValueError, RecursionError):
        return REFUSED
    # Every member counts, a repeated one too: the reading refuses what it meets.
    return _final(v) if _fits(v, 0) else REFUSED

def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return a == b and math.copysign(1.0, a) == math.copysign(1.0, b)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b
)PY";

struct Rule {
  PyObject* expect;
  PyObject* same;
  PyObject* refused;
};

PyObject* attribute(PyObject* module, const char* name) {
  PyObject* o = PyObject_GetAttrString(module, name);
  if (o == nullptr) PyErr_Print();
  FUZZ_CHECK(o != nullptr);
  return o;
}

const Rule& rule() {
  static const Rule r = [] {
    Py_InitializeEx(0);
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyObject* ran = PyRun_String(kRule, Py_file_input, globals, globals);
    if (ran == nullptr) PyErr_Print();
    FUZZ_CHECK(ran != nullptr);
    Py_DECREF(ran);
    PyObject* main = PyImport_AddModule("__main__");
    return Rule{attribute(main, "expect"), attribute(main, "same"), attribute(main, "REFUSED")};
  }();
  return r;
}

std::string repr(PyObject* o) {
  PyObject* r = PyObject_Repr(o);
  if (r == nullptr) {
    PyErr_Clear();
    return "<no repr>";
  }
  std::string s = PyUnicode_AsUTF8(r);
  Py_DECREF(r);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Rule& r = rule();
  const std::string_view text = lumo::fuzz::text_of({data, size});

  lumo::Expected<lumo::py::Ref, lumo::wire::JsonError> got = lumo::py::Ref();
  try {
    got = lumo::py::read_json(text);
  } catch (const lumo::py::PythonError&) {
    PyErr_Print();
    FUZZ_CHECK(!"the reading made no Python error");
  }
  FUZZ_CHECK(!PyErr_Occurred());

  PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  FUZZ_CHECK(bytes != nullptr);
  PyObject* expected = PyObject_CallOneArg(r.expect, bytes);
  Py_DECREF(bytes);
  if (expected == nullptr) PyErr_Print();
  FUZZ_CHECK(expected != nullptr);

  if (expected == r.refused) {
    if (got) std::fprintf(stderr, "read as %s, json.loads refuses\n", repr(got->get()).c_str());
    FUZZ_CHECK(!got);
  } else {
    if (!got) std::fprintf(stderr, "refused (%s), json.loads gives %s\n", got.error().message().c_str(),
                           repr(expected).c_str());
    FUZZ_CHECK(got);
    PyObject* same = PyObject_CallFunctionObjArgs(r.same, expected, got->get(), nullptr);
    if (same == nullptr) PyErr_Print();
    FUZZ_CHECK(same != nullptr);
    if (same != Py_True) {
      std::fprintf(stderr, "read as %s\njson.loads gives %s\n", repr(got->get()).c_str(), repr(expected).c_str());
    }
    const bool alike = same == Py_True;
    Py_DECREF(same);
    FUZZ_CHECK(alike);
  }
  Py_DECREF(expected);
  return 0;
}
