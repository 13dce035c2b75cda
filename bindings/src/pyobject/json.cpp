#include "pyobject/json.hpp"

namespace lumo::py {

Ref from_json(const wire::JsonValue& value) {
  using Kind = wire::JsonValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return none();
    case Kind::Boolean: return from_bool(value.as_bool());
    case Kind::Number: {
      const auto& n = value.as_number();
      if (n.is_uint()) return from_u64(n.as_uint());
      if (n.is_negative()) return from_i64(n.as_negative());
      return from_f64(n.as_f64());
    }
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

Ref from_json_text(std::string_view text) {
  auto value = wire::parse_json(text);
  if (!value) raise_lumo(value.error().message());
  return from_json(*value);
}

}  // namespace lumo::py
