#pragma once
// JSON values as Python objects: objects become dicts (keys in byte order, a repeated key with
// its last value), arrays lists, integers int (those beyond 64 bits, and -0, float), other
// numbers float, strings str, booleans bool, null None.
#include <string_view>

#include "lumo/common/json.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py {

Ref from_json(const wire::JsonValue& value);
// One JSON document as Python objects, made as the text is read (no JsonValue tree): the
// objects from_json makes of parse_json(text), or the reader's refusal. Throws PythonError
// when Python cannot make an object.
Expected<Ref, wire::JsonError> read_json(std::string_view text);
// read_json; a text that does not read raises LumoError with the reader's message.
Ref from_json_text(std::string_view text);

}  // namespace lumo::py
