#pragma once
// Python values as JSON values: None, bool, int, float, str, lists and tuples, and dicts with
// str keys. The other direction is `from_json` in pyobject/json.hpp.
#include "lumo/common/json.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py {

// Raises TypeError for a value that has no JSON form, ValueError for a float that is not
// finite or an int beyond 64 bits.
wire::JsonValue python_to_json(PyObject* value);

// TypeError "'<type>' object cannot be converted to 'PyDict'" with the note naming `param`
// unless `o` is a dict (or a subclass).
void require_dict(PyObject* o, const char* param);

// A dict of peer id -> channel mask as the JSON array [[peer id, mask], ...] in the dict's
// order; keys convert to unsigned 32-bit and values to unsigned 64-bit integers, the first
// failure raising its conversion error with the note naming `param`.
wire::JsonValue channel_masks_to_json(PyObject* masks, const char* param);

}  // namespace lumo::py
