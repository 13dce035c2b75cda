#pragma once
// Conversions between Python values and JSON values: None, bool, int, float, str, lists and
// tuples, and dicts with str keys.
#include "frame/frame.hpp"
#include "lumo/common/json.hpp"

namespace lumo::py {

// Raises TypeError for a value that has no JSON form, ValueError for a float that is not
// finite or an int beyond 64 bits.
wire::JsonValue python_to_json(PyObject* value);

// Builds the Python value of a JSON value.
Ref json_to_python(const wire::JsonValue& value);

}  // namespace lumo::py
