#pragma once
// RPC commands as JSON text: the externally tagged form of `Call`, e.g.
//   {"Ping": {"id": 1}}
//   {"SetChannelMasks": {"masks": [[0, 5], [7, 1]], "reset": true}}
//   {"SendMessage": {"peer_ids": [3], "message": {"text": "hi"}}}
//   {"ChangeSelf": {"user_data": ..., "tags": [...], "parameters": {...}}}
// Record bodies may also be arrays of the fields in order. Refusals carry the JSON reader's
// message and, except for a bare variant name, the line and column.

#include <string_view>

#include "lumo/common/expected.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/records.hpp"

namespace lumo::wire {

// Reads one command text into a `Call`; user data comes out structured.
Expected<Call, JsonError> parse_call(std::string_view text);

}  // namespace lumo::wire
