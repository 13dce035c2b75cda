// Reading RPC command text into a `Call`.
//
// Semantic refusals (wrong kind, out-of-range number, missing or repeated field, wrong
// length, unknown variant) point just past the last byte read; a container refused as the
// wrong kind points at its opening bracket. Nesting counts every array and object read,
// the command object included, except inside the values of unknown keys.

#include <cmath>
#include <optional>
#include <string>

#include "lumo/common/format.hpp"
#include "lumo/common/rpc.hpp"
#include "try.hpp"

namespace lumo::wire {

namespace {

// Every reader step yields either its value or a JsonError, which the LUMO_TRY macros hand
// straight back to the caller, so the first failure ends the whole parse.
template <typename T>
using Result = Expected<T, JsonError>;

// Reads one Call from text through the single JsonReader `r_`; each method peeks at the next
// non-whitespace byte to pick a branch or a refusal before it consumes anything, and the helpers
// nest: command picks a variant body, bodies go through record, and record's field callbacks use
// the scalar and sequence readers.
class CallReader {
 public:
  explicit CallReader(std::string_view text) : r_(text) {}

  // Accepts two shapes: a bare string naming a variant, which is always refused, or an object
  // whose first key names the variant and whose value is that variant's body, followed by `}` and
  // the end check.
  Result<Call> command() {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    if (*peek == '"') return bare_variant();
    if (*peek != '{') return unexpected(r_.peek_error(json_msg::kExpectedValue));
    // The command object counts toward nesting, like every container read below.
    LUMO_TRY_VOID(r_.enter_container());
    // The variant key.
    auto next = r_.peek_nonws();
    if (!next) return unexpected(r_.peek_error(json_msg::kEofObject));
    // An empty object `{}` is refused here, at the brace, before any variant is looked up.
    if (*next == '}') return unexpected(r_.peek_error(json_msg::kExpectedValue));
    if (*next != '"') return unexpected(r_.peek_error(json_msg::kKeyMustBeAString));
    LUMO_TRY(name, r_.read_string());
    // An unknown name is refused only after the whole string is read, so the error points past it.
    LUMO_TRY(variant, variant_index(name));
    LUMO_TRY_VOID(r_.object_colon());
    Call call;
    switch (variant) {
      case 0: {
        Call::Ping ping;
        LUMO_TRY_VOID(ping_body(ping));
        call.value = ping;
        break;
      }
      case 1: {
        Call::ChangeSelf change;
        LUMO_TRY_VOID(peer_change(change.change));
        call.value = std::move(change);
        break;
      }
      case 2: {
        Call::SetChannelMasks masks;
        LUMO_TRY_VOID(set_channel_masks_body(masks));
        call.value = std::move(masks);
        break;
      }
      // variant_index returns only 0 to 3, so this branch is index 3, SendMessage.
      default: {
        Call::SendMessage send;
        LUMO_TRY_VOID(send_message_body(send));
        call.value = std::move(send);
        break;
      }
    }
    r_.leave_container();
    auto close = r_.peek_nonws();
    // Only `}` may follow the body, so a second key, as in {"Ping":{"id":1},"x":2}, stops here at
    // the comma with kExpectedValue.
    if (!close) return unexpected(r_.error(json_msg::kEofObject));
    if (*close != '}') return unexpected(r_.error(json_msg::kExpectedValue));
    r_.advance();
    // Runs the reader's end() check on what follows the command object.
    LUMO_TRY_VOID(r_.end());
    return call;
  }

 private:
  // The order fixes the indices used by the switch in command and by the index tests in
  // bare_variant.
  static constexpr const char* kVariants[] = {"Ping", "ChangeSelf", "SetChannelMasks", "SendMessage"};

  Result<int> variant_index(const std::string& name) {
    // 4 is the length of kVariants.
    for (int k = 0; k < 4; ++k) {
      if (name == kVariants[k]) return k;
    }
    return unexpected(r_.error(
        "unknown variant `" + name + "`, expected one of `Ping`, `ChangeSelf`, `SetChannelMasks`, `SendMessage`"));
  }

  // A bare string is read as a unit variant, but no variant here is one, so even a valid name
  // fails: ChangeSelf (index 1) wants a newtype variant and the other three want a struct variant.
  // An unknown name still gets the unknown-variant error first.
  Result<Call> bare_variant() {
    LUMO_TRY(name, r_.read_string());
    LUMO_TRY(variant, variant_index(name));
    if (variant == 1) return unexpected(JsonError("invalid type: unit variant, expected newtype variant"));
    return unexpected(JsonError("invalid type: unit variant, expected struct variant"));
  }

  // Describes the value at the next byte for an "invalid type" refusal and gives the error
  // with its position (past a scalar, before a container).
  JsonError invalid_type(std::string_view expected) {
    auto peek = r_.peek_nonws();
    if (!peek) return r_.peek_error(json_msg::kEofValue);
    std::string found;
    switch (*peek) {
      case 'n':
      case 't':
      case 'f': {
        // skip_value checks the whole word, so a misspelt word such as `nul` yields its lexical
        // error instead of this type error.
        auto skipped = r_.skip_value();
        if (!skipped) return std::move(skipped).error();
        found = *peek == 'n' ? "null" : *peek == 't' ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        auto s = r_.read_string();
        if (!s) return std::move(s).error();
        found = "string " + debug_quoted(*s);
        break;
      }
      // Containers are not consumed, so the error points at the opening bracket, as the file
      // header states.
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default: {
        // A byte that cannot begin any value gets a plain expected-value error instead of an
        // invalid-type one.
        if (*peek != '-' && !(*peek >= '0' && *peek <= '9')) return r_.peek_error(json_msg::kExpectedValue);
        auto n = r_.read_number();
        if (!n) return std::move(n).error();
        found = number_found(*n);
      }
    }
    return r_.error(lumo::format("invalid type: {}, expected {}", found, expected));
  }

  // Tested in this order: unsigned, then negative, then float. For example, 5 gives "integer `5`"
  // and -3 gives "integer `-3`".
  static std::string number_found(const JsonNumber& n) {
    if (n.is_uint()) return "integer `" + std::to_string(n.as_uint()) + "`";
    if (n.is_negative()) return "integer `" + std::to_string(n.as_negative()) + "`";
    return "floating point `" + format_json_f64(n.as_f64()) + "`";
  }

  // An unsigned integer up to `max` ("u32" or "u64").
  Result<uint64_t> unsigned_int(uint64_t max, const char* expected) {
    // Non-numeric values go to invalid_type. Numbers are then split by kind: with max UINT32_MAX,
    // 4294967296 gives "invalid value: integer `4294967296`, expected u32", -1 is also refused as
    // an invalid value, and 1.5 is refused as an invalid type.
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    if (*peek != '-' && !(*peek >= '0' && *peek <= '9')) return unexpected(invalid_type(expected));
    LUMO_TRY(n, r_.read_number());
    // The float test comes before the range test, so a float is reported as the wrong type rather
    // than out of range.
    if (n.is_float()) return unexpected(r_.error(lumo::format("invalid type: {}, expected {}", number_found(n), expected)));
    if (n.is_negative() || n.as_uint() > max) {
      return unexpected(r_.error(lumo::format("invalid value: {}, expected {}", number_found(n), expected)));
    }
    return n.as_uint();
  }

  Result<bool> boolean() {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    if (*peek != 't' && *peek != 'f') return unexpected(invalid_type("a boolean"));
    // The result comes from the first byte, taken before skip_value consumes the word.
    const bool value = *peek == 't';
    LUMO_TRY_VOID(r_.skip_value());  // checks the word
    return value;
  }

  Result<std::string> string() {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    if (*peek != '"') return unexpected(invalid_type("a string"));
    return r_.read_string();
  }

  // True when the next value is null (and consumes it).
  Result<bool> null() {
    auto peek = r_.peek_nonws();
    // At end of input this returns false without an error, so the reader that runs next reports
    // the EOF itself.
    if (!peek || *peek != 'n') return false;
    LUMO_TRY_VOID(r_.skip_value());  // checks the word
    return true;
  }

  // A JSON array whose elements `element` reads.
  template <typename F>
  Result<void> sequence(const char* expected, F&& element) {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    // Anything other than `[` is described by invalid_type and refused; an empty array `[]` yields
    // no elements and succeeds.
    if (*peek != '[') return unexpected(invalid_type(expected));
    LUMO_TRY_VOID(r_.enter_container());
    bool first = true;
    while (true) {
      LUMO_TRY(more, r_.next_element(first));
      if (!more) break;
      // An element error aborts the whole sequence, and nothing read so far is kept.
      LUMO_TRY_VOID(element());
    }
    r_.leave_container();
    return r_.end_array();
  }

  // Reads a two-element array: a u32 peer id followed by a u64 mask.
  Result<PeerChannelMask> mask_pair() {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    if (*peek != '[') return unexpected(invalid_type("a tuple of size 2"));
    LUMO_TRY_VOID(r_.enter_container());
    PeerChannelMask pair;
    bool first = true;
    for (int k = 0; k < 2; ++k) {
      LUMO_TRY(more, r_.next_element(first));
      // For `[5]` the array ends at k = 1, giving "invalid length 1, expected a tuple of size 2";
      // for `[]` it ends at k = 0.
      if (!more) {
        r_.leave_container();
        return unexpected(length_error(k, "a tuple of size 2"));
      }
      if (k == 0) {
        LUMO_TRY(id, unsigned_int(UINT32_MAX, "u32"));
        pair.peer_id = static_cast<uint32_t>(id);
      } else {
        LUMO_TRY(mask, unsigned_int(UINT64_MAX, "u64"));
        pair.mask = ChannelMask{mask};
      }
    }
    r_.leave_container();
    LUMO_TRY_VOID(r_.end_array());
    return pair;
  }

  // Collects mask pairs in input order; the first bad pair fails the whole list.
  Result<std::vector<PeerChannelMask>> masks() {
    std::vector<PeerChannelMask> out;
    LUMO_TRY_VOID(sequence("a sequence", [&]() -> Result<void> {
      LUMO_TRY(pair, mask_pair());
      out.push_back(pair);
      return {};
    }));
    return out;
  }

  // Collects u32 peer ids in input order; any non-u32 element fails the list.
  Result<std::vector<uint32_t>> peer_ids() {
    std::vector<uint32_t> out;
    LUMO_TRY_VOID(sequence("a sequence", [&]() -> Result<void> {
      LUMO_TRY(id, unsigned_int(UINT32_MAX, "u32"));
      out.push_back(static_cast<uint32_t>(id));
      return {};
    }));
    return out;
  }

  // Collects strings in input order; any non-string element fails the list.
  Result<std::vector<std::string>> strings() {
    std::vector<std::string> out;
    LUMO_TRY_VOID(sequence("a sequence", [&]() -> Result<void> {
      LUMO_TRY(s, string());
      out.push_back(std::move(s));
      return {};
    }));
    return out;
  }

  // The whole value, as structured user data.
  Result<UserData> user_data() {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    // The value's kind is not checked first, so a value of any JSON kind is handed to
    // UserData::read_untagged, which decides whether to accept it.
    LUMO_TRY(v, r_.read_msgpack_value());
    return UserData::read_untagged(std::move(v));
  }

  // Accepts only an object and reads it whole as a JSON value.
  Result<JsonObject> parameters() {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    if (*peek != '{') return unexpected(invalid_type("a map"));
    LUMO_TRY(v, r_.read_json_value());
    // The peek above guaranteed `{`, so the value read is an object.
    return std::move(v.as_object());
  }

  // "invalid length {n}, expected {what}" pointing past the closing bracket (consumed when
  // it is the next byte).
  JsonError length_error(size_t n, std::string_view what) {
    auto close = r_.peek_nonws();
    // Consuming the `]` makes the error point past it; for a truncated array such as `[5]` the `]`
    // is the next byte.
    if (close && *close == ']') r_.advance();
    return r_.error(lumo::format("invalid length {}, expected {}", n, what));
  }

  // A record body: an object whose known keys `field(index)` reads (unknown keys skipped,
  // repeated ones refused), or an array of the fields in order. `defaults` says which
  // fields may be missing. `field` reads the value of field `index`.
  template <typename F>
  Result<void> record(const std::vector<const char*>& names, const std::vector<bool>& defaults,
                      const char* struct_name, const char* array_text, F&& field) {
    auto peek = r_.peek_nonws();
    if (!peek) return unexpected(r_.peek_error(json_msg::kEofValue));
    if (*peek == '{') {
      LUMO_TRY_VOID(r_.enter_container());
      // Marks each field index once it has been read; this drives both the duplicate check and the
      // missing check.
      std::vector<bool> seen(names.size(), false);
      bool first = true;
      while (true) {
        LUMO_TRY(key, r_.next_key(first));
        if (!key) break;
        int index = -1;
        for (size_t k = 0; k < names.size(); ++k) {
          if (*key == names[k]) index = static_cast<int>(k);
        }
        // An unknown key's value is skipped whole, so its nested containers do not count toward
        // nesting, as the file header states.
        if (index < 0) {
          LUMO_TRY_VOID(r_.object_colon());
          LUMO_TRY_VOID(r_.skip_value());
          continue;
        }
        // A repeated key, as in {"id":1,"id":2}, is refused before its second value is read.
        if (seen[static_cast<size_t>(index)]) {
          r_.peek_nonws();
          return unexpected(r_.error(lumo::format("duplicate field `{}`", names[static_cast<size_t>(index)])));
        }
        seen[static_cast<size_t>(index)] = true;
        LUMO_TRY_VOID(r_.object_colon());
        LUMO_TRY_VOID(field(static_cast<size_t>(index)));
      }
      r_.leave_container();
      // Missing fields are checked only once the whole object has been read, and the first
      // required field in `names` order is the one reported.
      for (size_t k = 0; k < names.size(); ++k) {
        if (!seen[k] && !defaults[k]) {
          r_.advance();  // the closing brace
          return unexpected(r_.error(lumo::format("missing field `{}`", names[k])));
        }
      }
      return r_.end_object();
    }
    // In the array form fields are taken by position. Once the array ends, later defaulted fields
    // are skipped and the first required one gives a length error with count k. For example,
    // SetChannelMasks `[[]]` reads masks and skips reset, while Ping `[]` gives "invalid length
    // 0".
    if (*peek == '[') {
      LUMO_TRY_VOID(r_.enter_container());
      bool first = true;
      bool ended = false;
      for (size_t k = 0; k < names.size(); ++k) {
        if (!ended) {
          LUMO_TRY(more, r_.next_element(first));
          ended = !more;
        }
        if (ended) {
          if (defaults[k]) continue;
          r_.leave_container();
          return unexpected(length_error(k, array_text));
        }
        LUMO_TRY_VOID(field(k));
      }
      r_.leave_container();
      return r_.end_array();
    }
    // Neither an object nor an array, so the error describes the value found, using struct_name.
    return unexpected(invalid_type(struct_name));
  }

  // One required field, so the callback ignores its index.
  Result<void> ping_body(Call::Ping& ping) {
    return record({"id"}, {false}, "struct variant Call::Ping", "struct variant Call::Ping with 1 element",
                  [&](size_t) -> Result<void> {
                    LUMO_TRY(id, unsigned_int(UINT32_MAX, "u32"));
                    ping.id = static_cast<uint32_t>(id);
                    return {};
                  });
  }

  // masks is required and reset may be left out; when it is absent, out.reset keeps the value it
  // already held in the Call::SetChannelMasks.
  Result<void> set_channel_masks_body(Call::SetChannelMasks& out) {
    return record({"masks", "reset"}, {false, true}, "struct variant Call::SetChannelMasks",
                  "struct variant Call::SetChannelMasks with 2 elements", [&](size_t k) -> Result<void> {
                    if (k == 0) {
                      LUMO_TRY(m, masks());
                      out.masks = std::move(m);
                    } else {
                      LUMO_TRY(b, boolean());
                      out.reset = b;
                    }
                    return {};
                  });
  }

  // peer_ids may be left out and message is required, in both the object and the array form.
  Result<void> send_message_body(Call::SendMessage& out) {
    return record({"peer_ids", "message"}, {true, false}, "struct variant Call::SendMessage",
                  "struct variant Call::SendMessage with 2 elements", [&](size_t k) -> Result<void> {
                    if (k == 0) {
                      LUMO_TRY(ids, peer_ids());
                      out.peer_ids = std::move(ids);
                    } else {
                      LUMO_TRY(message, user_data());
                      out.message = std::move(message);
                    }
                    return {};
                  });
  }

  // In the object form every field may be missing (absent); in the array form each is
  // required, null standing for absent.
  Result<void> peer_change(PeerChange& out) {
    auto peek = r_.peek_nonws();
    // The form is fixed by this peek before record runs, because the defaults differ between the
    // two forms.
    bool array_form = peek && *peek == '[';
    return record({"user_data", "tags", "parameters"},
                  {!array_form, !array_form, !array_form}, "struct PeerChange",
                  "struct PeerChange with 3 elements", [&](size_t k) -> Result<void> {
                    // A null is consumed for any field and clears it. For example, {"tags":null}
                    // leaves tags absent, and [null,["a"],null] sets only tags.
                    LUMO_TRY(is_null, null());
                    if (is_null) {
                      if (k == 0) out.user_data.reset();
                      if (k == 1) out.tags.reset();
                      if (k == 2) out.parameters.reset();
                      return {};
                    }
                    if (k == 0) {
                      LUMO_TRY(u, user_data());
                      out.user_data = std::move(u);
                    } else if (k == 1) {
                      LUMO_TRY(t, strings());
                      out.tags = std::move(t);
                    } else {
                      LUMO_TRY(p, parameters());
                      out.parameters = std::move(p);
                    }
                    return {};
                  });
  }

  // The only state: its position and nesting count are shared by every method, so their calls must
  // run in reading order.
  JsonReader r_;
};

}  // namespace

// Builds a fresh reader for each call and reads exactly one command from the whole text.
Expected<Call, JsonError> parse_call(std::string_view text) {
  CallReader reader(text);
  return reader.command();
}

}  // namespace lumo::wire
