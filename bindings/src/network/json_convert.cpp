/*
 * Turns Python values into wire JSON values by a recursive walk that tests the type in a fixed
 * order and raises a Python exception for any value with no JSON form. It also checks dict
 * arguments and turns a peer-to-mask dict into an array of pairs. The depth counter starts at 0 in
 * python_to_json and grows by one for each list, tuple or dict level, so every path through the
 * recursion is bounded.
 */
#include "network/json_convert.hpp"

#include <cmath>

namespace lumo::py {
namespace {

// Depth counts the container levels above a value, so an element at depth 513 raises ValueError
// instead of recursing further on the C++ stack.
constexpr int kMaxDepth = 512;

wire::JsonValue to_json(PyObject* o, int depth) {
  if (depth > kMaxDepth) raise(PyExc_ValueError, "value is nested too deeply to convert to JSON");
  if (o == Py_None) return wire::JsonValue::null();
  // Bool is tested before int because Python's bool is a subclass of int; in the other order True
  // would become the integer 1.
  if (PyBool_Check(o)) return wire::JsonValue::boolean(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    // overflow is 0 when the value fits in signed 64 bits, +1 when it is too large and -1 when it
    // is too small; -1 returned with an error set is a real failure.
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw PythonError{};
      return wire::JsonValue::integer(v);
    }
    // A positive overflow is retried as unsigned: 2**63 becomes a uint, while 2**64 fails, and its
    // error is cleared and replaced by a ValueError.
    if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_ValueError, "int is too large to convert to JSON");
      }
      return wire::JsonValue::uint(u);
    }
    // Only negative ints below the signed 64-bit minimum get here.
    raise(PyExc_ValueError, "int is too small to convert to JSON");
  }
  if (PyFloat_Check(o)) {
    const double v = PyFloat_AS_DOUBLE(o);
    // NaN, inf and -inf are rejected; every other double is kept as is.
    if (!std::isfinite(v)) raise(PyExc_ValueError, "float is not finite and has no JSON form");
    return wire::JsonValue::f64(v);
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data == nullptr) throw PythonError{};
    return wire::JsonValue::string(std::string(data, static_cast<size_t>(size)));
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    // For a list or tuple this yields a sequence whose items are borrowed, so each is converted
    // without taking its own reference.
    Ref seq = Ref::check(PySequence_Fast(o, "expected a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    wire::JsonArray items;
    items.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(to_json(PySequence_Fast_GET_ITEM(seq.get(), i), depth + 1));
    return wire::JsonValue::array(std::move(items));
  }
  if (PyDict_Check(o)) {
    wire::JsonObject members;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    // Keeps a reference to the dict for as long as its items are walked.
    Ref hold = Ref::borrow(o);
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        // Any key that is not a str, including an int, raises TypeError naming the key's type.
        raise(PyExc_TypeError, std::string("dictionary keys must be str to convert to JSON, not '") +
                                   Py_TYPE(key)->tp_name + "'");
      }
      Py_ssize_t size = 0;
      const char* data = PyUnicode_AsUTF8AndSize(key, &size);
      if (data == nullptr) throw PythonError{};
      // Members are keyed by the key's UTF-8 bytes and filled in the dict's iteration order.
      members.insert_or_assign(std::string(data, static_cast<size_t>(size)), to_json(value, depth + 1));
    }
    return wire::JsonValue::object(std::move(members));
  }
  raise(PyExc_TypeError, std::string("'") + Py_TYPE(o)->tp_name + "' object cannot be converted to JSON");
}

}  // namespace

wire::JsonValue python_to_json(PyObject* value) { return to_json(value, 0); }

void require_dict(PyObject* o, const char* param) {
  if (PyDict_Check(o)) return;
  // Sets the TypeError as the current Python error first; rethrow_with_note then raises it with
  // the note naming param.
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyDict'", Py_TYPE(o)->tp_name);
  rethrow_with_note(param);
}

wire::JsonValue channel_masks_to_json(PyObject* masks, const char* param) {
  require_dict(masks, param);
  wire::JsonArray pairs;
  pairs.reserve(static_cast<size_t>(PyDict_Size(masks)));
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(masks, &pos, &key, &value)) {
    // The key is converted before its value, so a bad key is reported even if its value is also
    // bad.
    const std::uint32_t peer = to_u32(key, param);
    const std::uint64_t mask = to_u64(value, param);
    wire::JsonArray pair;  // element by element: from an initializer list GCC 12 warns about a bogus read
    pair.reserve(2);
    pair.push_back(wire::JsonValue::uint(peer));
    pair.push_back(wire::JsonValue::uint(mask));
    pairs.push_back(wire::JsonValue::array(std::move(pair)));
  }
  return wire::JsonValue::array(std::move(pairs));
}

}  // namespace lumo::py
