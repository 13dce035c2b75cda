#pragma once
// JSON values as Python objects: objects become dicts, arrays lists, integers int, other
// numbers float, strings str, booleans bool, null None.
#include <string_view>

#include "lumo/common/json.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py {

Ref from_json(const wire::JsonValue& value);
// Parses `text` first; a text that does not parse raises LumoError with the reader's message.
Ref from_json_text(std::string_view text);

}  // namespace lumo::py
