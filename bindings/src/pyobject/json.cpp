#include "pyobject/json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "lumo/common/utf8.hpp"

namespace lumo::py {

namespace {

Ref from_number(const wire::JsonNumber& n) {
  if (n.is_uint()) return from_u64(n.as_uint());
  if (n.is_negative()) return from_i64(n.as_negative());
  return from_f64(n.as_f64());
}

// An array as it is read: its list, each item appended as it comes.
struct ListInProgress {
  Ref list;
};

void append_item(ListInProgress& a, Ref item) {
  if (!a.list) a.list = Ref::check(PyList_New(0));
  if (PyList_Append(a.list.get(), item.get()) < 0) throw PythonError{};
}

Ref finish_list(ListInProgress& a) { return a.list ? std::move(a.list) : Ref::check(PyList_New(0)); }

// Python's order of str, by code point, which for valid UTF-8 (all the reader lets through) is
// the order of the UTF-8 bytes.
bool str_less(PyObject* a, PyObject* b) {
  if (PyUnicode_KIND(a) == PyUnicode_1BYTE_KIND && PyUnicode_KIND(b) == PyUnicode_1BYTE_KIND) {
    const Py_ssize_t na = PyUnicode_GET_LENGTH(a);
    const Py_ssize_t nb = PyUnicode_GET_LENGTH(b);
    const int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<std::size_t>(std::min(na, nb)));
    return c < 0 || (c == 0 && na < nb);
  }
  return PyUnicode_Compare(a, b) < 0;
}

// The first 8 bytes of a str's UTF-8 text (zeros past its end) as a big-endian number: two keys
// whose numbers differ are in that order; equal numbers leave it to str_less.
std::uint64_t utf8_prefix(PyObject* s) {
  unsigned char bytes[8] = {};
  const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
  if (PyUnicode_IS_ASCII(s)) {
    std::memcpy(bytes, PyUnicode_DATA(s), static_cast<std::size_t>(std::min<Py_ssize_t>(length, 8)));
  } else {
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::string utf8;  // at most 11 bytes: no allocation
    for (Py_ssize_t i = 0; i < length && utf8.size() < 8; ++i) append_utf8(PyUnicode_READ(kind, data, i), utf8);
    std::memcpy(bytes, utf8.data(), std::min<std::size_t>(utf8.size(), 8));
  }
  std::uint64_t v = 0;
  for (unsigned char b : bytes) v = (v << 8) | b;
  return v;
}

// The str objects of keys met lately, so that a key written again (the same names in every
// object of a list, say) is made once and hashed once.
class KeyCache {
 public:
  Ref key(const std::string& text) {
    if (text.size() > kLongest) return from_str(text);
    auto& [cached_text, cached] = slots_[std::hash<std::string>{}(text) % kSlots];
    if (!cached || cached_text != text) {
      cached = from_str(text);
      cached_text = text;
    }
    return cached;
  }

 private:
  static constexpr std::size_t kSlots = 64;
  static constexpr std::size_t kLongest = 32;
  std::array<std::pair<std::string, Ref>, kSlots> slots_;
};

// An object as it is read. Its first members are kept as they come; past kFewMembers they go
// into a dict, a repeated key replacing the value in place, so that what is held grows with the
// distinct keys only, with a note of whether the keys so far came in byte order.
constexpr std::size_t kFewMembers = 16;

struct DictInProgress {
  std::vector<std::pair<std::string, Ref>> few;
  Ref dict;
  std::string last_key;
  bool in_order = true;
};

void put(DictInProgress& o, std::string key, Ref value, KeyCache& keys) {
  if (o.in_order && key < o.last_key) o.in_order = false;  // std::string orders by unsigned bytes
  Ref k = keys.key(key);
  if (PyDict_SetItem(o.dict.get(), k.get(), value.get()) < 0) throw PythonError{};
  if (o.in_order) o.last_key = std::move(key);
}

void insert_member(DictInProgress& o, std::string key, Ref value, KeyCache& keys) {
  if (!o.dict) {
    if (o.few.size() < kFewMembers) {
      if (o.few.empty()) o.few.reserve(kFewMembers);
      o.few.emplace_back(std::move(key), std::move(value));
      return;
    }
    o.dict = Ref::check(PyDict_New());
    for (auto& [k, v] : o.few) put(o, std::move(k), std::move(v), keys);
    o.few.clear();
  }
  put(o, std::move(key), std::move(value), keys);
}

// The dict with its keys in byte order, a repeated key with its last value.
Ref finish_dict(DictInProgress& o, KeyCache& keys) {
  if (!o.dict) {
    // A few members: sorted in place (stable, so that of a repeated key the last stays last).
    auto& m = o.few;
    for (std::size_t i = 1; i < m.size(); ++i) {
      for (std::size_t j = i; j > 0 && m[j].first < m[j - 1].first; --j) std::swap(m[j], m[j - 1]);
    }
    Ref dict = Ref::check(PyDict_New());
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1].first == m[i].first) continue;
      Ref key = keys.key(m[i].first);
      if (PyDict_SetItem(dict.get(), key.get(), m[i].second.get()) < 0) throw PythonError{};
    }
    return dict;
  }
  if (o.in_order) return std::move(o.dict);
  // The distinct keys sorted once, and the dict made again in that order. Sorted by their first
  // bytes as numbers, side by side, the keys themselves compared only where those are equal.
  struct Item {
    std::uint64_t prefix;
    PyObject* key;    // borrowed from o.dict
    PyObject* value;  // borrowed from o.dict
  };
  std::vector<Item> items;
  items.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(o.dict.get())));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(o.dict.get(), &pos, &key, &value)) items.push_back({utf8_prefix(key), key, value});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : str_less(a.key, b.key);
  });
  Ref sorted = Ref::check(PyDict_New());
  for (const Item& item : items) {
    if (PyDict_SetItem(sorted.get(), item.key, item.value) < 0) throw PythonError{};
  }
  return sorted;
}

// Python objects made as the reader reads the text.
struct PythonBuilder {
  using Value = Ref;
  using Array = ListInProgress;
  using Object = DictInProgress;
  static Ref null() { return none(); }
  static Ref boolean(bool b) { return from_bool(b); }
  static Ref number(const wire::JsonNumber& n) { return from_number(n); }
  static Ref string(std::string s) { return from_str(s); }
  static void push(Array& a, Ref v) { append_item(a, std::move(v)); }
  void insert(Object& o, std::string k, Ref v) { insert_member(o, std::move(k), std::move(v), keys); }
  static Ref array(Array a) { return finish_list(a); }
  Ref object(Object o) { return finish_dict(o, keys); }
  KeyCache keys;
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
