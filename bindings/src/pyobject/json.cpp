#include "pyobject/json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace lumo::py {

namespace {

Ref from_number(const wire::JsonNumber& n) {
  if (n.is_uint()) return from_u64(n.as_uint());
  if (n.is_negative()) return from_i64(n.as_negative());
  return from_f64(n.as_f64());
}

// A dict of `members` in the order of their keys' bytes, a repeated key with its last value:
// the dict from_json makes of the object the reader keeps.
Ref dict_of(std::vector<std::pair<std::string, Ref>>& members) {
  // Stable, so that of a repeated key the last member stays last. Most objects are small:
  // sorted in place, without the buffer std::stable_sort takes.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (members.size() <= 16) {
    for (std::size_t i = 1; i < members.size(); ++i) {
      for (std::size_t j = i; j > 0 && by_key(members[j], members[j - 1]); --j) std::swap(members[j], members[j - 1]);
    }
  } else {
    std::stable_sort(members.begin(), members.end(), by_key);
  }
  Ref dict = Ref::check(PyDict_New());
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    Ref key = from_str(members[i].first);
    if (PyDict_SetItem(dict.get(), key.get(), members[i].second.get()) < 0) throw PythonError{};
  }
  return dict;
}

Ref list_of(std::vector<Ref>& items) {
  Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return list;
}

// Python objects made as the reader reads the text.
struct PythonBuilder {
  using Value = Ref;
  using Array = std::vector<Ref>;
  using Object = std::vector<std::pair<std::string, Ref>>;
  static Ref null() { return none(); }
  static Ref boolean(bool b) { return from_bool(b); }
  static Ref number(const wire::JsonNumber& n) { return from_number(n); }
  static Ref string(std::string s) { return from_str(s); }
  static void push(Array& a, Ref v) { a.push_back(std::move(v)); }
  static void insert(Object& o, std::string k, Ref v) { o.emplace_back(std::move(k), std::move(v)); }
  static Ref array(Array a) { return list_of(a); }
  static Ref object(Object o) { return dict_of(o); }
};

}  // namespace

Ref from_json(const wire::JsonValue& value) {
  using Kind = wire::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return none();
    case Kind::Boolean: return from_bool(value.as_bool());
    case Kind::Number: return from_number(value.as_number());
    case Kind::String: return from_str(value.as_string());
    case Kind::Array: {
      const auto& items = value.as_array();
      Ref list = Ref::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
      for (size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), from_json(items[i]).release());
      }
      return list;
    }
    case Kind::Object: {
      Ref dict = Ref::check(PyDict_New());
      for (const auto& [key, member] : value.as_object()) {
        Ref k = from_str(key);
        Ref v = from_json(member);
        if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw PythonError{};
      }
      return dict;
    }
  }
  throw Panic{"unknown JSON value kind"};
}

Expected<Ref, wire::JsonError> read_json(std::string_view text) {
  PythonBuilder b;
  return wire::read_json_document(text, b);
}

Ref from_json_text(std::string_view text) {
  auto value = read_json(text);
  if (!value) raise_lumo(value.error().message());
  return std::move(*value);
}

}  // namespace lumo::py
