#pragma once
// Python values as JSON values: None, bool, int, float, str, lists and tuples, and dicts with
// str keys. The other direction is `from_json` in frame/json.hpp.
#include "frame/frame.hpp"
#include "lumo/common/json.hpp"

namespace lumo::py {

// Raises TypeError for a value that has no JSON form, ValueError for a float that is not
// finite or an int beyond 64 bits.
wire::JsonValue python_to_json(PyObject* value);

}  // namespace lumo::py
