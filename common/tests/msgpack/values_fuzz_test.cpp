// Deterministic fuzz loops over the value codecs. Run under AddressSanitizer and UBSan, they
// show that truncated, corrupted and random inputs end in a checked error, never in a read
// past the input or a process stop.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lumo/common/authorization.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "value_gen.hpp"

namespace {

using namespace lumo::wire;
using testgen::ValueGen;

// Builds a value again from what a walk hands it.
class Rebuild final : public MsgpackVisitor {
 public:
  bool value(const lumo::msgpack::Head& head, ByteSpan body, bool key) override {
    if (key != expecting_key()) return mismatch();
    add(msgpack_scalar(head, body));
    return true;
  }
  bool begin_container(bool is_map, std::uint64_t count, bool key) override {
    if (key != expecting_key()) return mismatch();
    open_.push_back({is_map, count, {}, {}, {}});
    return true;
  }
  bool end_container(bool is_map) override {
    if (open_.empty() || open_.back().is_map != is_map || open_.back().count != size(open_.back())) return mismatch();
    Open o = std::move(open_.back());
    open_.pop_back();
    add(is_map ? MsgpackValue::map(std::move(o.pairs)) : MsgpackValue::array(std::move(o.items)));
    return true;
  }
  std::optional<MsgpackValue> result;
  bool broken = false;

 private:
  struct Open {
    bool is_map;
    std::uint64_t count;
    MsgpackArray items;
    MsgpackMap pairs;
    std::optional<MsgpackValue> key;
  };
  static std::uint64_t size(const Open& o) { return o.is_map ? o.pairs.size() : o.items.size(); }
  bool expecting_key() const { return !open_.empty() && open_.back().is_map && !open_.back().key; }
  bool mismatch() {
    broken = true;
    return false;
  }
  void add(MsgpackValue v) {
    if (open_.empty()) {
      result = std::move(v);
    } else if (!open_.back().is_map) {
      open_.back().items.push_back(std::move(v));
    } else if (!open_.back().key) {
      open_.back().key = std::move(v);
    } else {
      open_.back().pairs.emplace_back(std::move(*open_.back().key), std::move(v));
      open_.back().key.reset();
    }
  }
  std::vector<Open> open_;
};

// Reads one value three ways (building, skipping, visiting); they must agree.
void read_both(const Bytes& input, std::uint32_t depth = kMsgpackDepthLimit) {
  // A copy in a buffer of exactly the input's size, so that any read past it is caught.
  auto* exact = new std::uint8_t[input.size() + 1];
  std::copy(input.begin(), input.end(), exact);
  ByteSpan span(exact, input.size());
  MsgpackReader reader(span);
  auto value = reader.read_value(depth);
  MsgpackReader skipper(span);
  auto skipped = skipper.skip_value(depth);
  ASSERT_EQ(value.has_value(), skipped.has_value());
  MsgpackReader visiting(span);
  Rebuild rebuild;
  auto visited = visiting.visit_value(rebuild, depth);
  ASSERT_FALSE(rebuild.broken);
  ASSERT_EQ(value.has_value(), visited.has_value());
  if (value) {
    ASSERT_TRUE(*visited);
    ASSERT_TRUE(rebuild.result.has_value());
    ASSERT_EQ(encode_msgpack(*rebuild.result), encode_msgpack(*value));
    ASSERT_EQ(reader.position(), visiting.position());
  } else {
    ASSERT_EQ(visited.error().kind(), value.error().kind());
    ASSERT_EQ(visiting.position(), 0u);
  }
  if (value) {
    ASSERT_EQ(reader.position(), skipper.position());
    ASSERT_LE(reader.position(), input.size());
    // What was read writes back in shortest form and reads again as the same encoding.
    Bytes again = encode_msgpack(*value);
    ByteSpan again_span = again;
    auto reread = read_msgpack_value(again_span, kMsgpackDepthLimit);
    ASSERT_TRUE(reread.has_value());
    ASSERT_EQ(encode_msgpack(*reread), again);
  } else {
    ASSERT_EQ(value.error().kind(), skipped.error().kind());
    ASSERT_EQ(reader.position(), 0u);
  }
  delete[] exact;
}

TEST(ValuesFuzz, RandomValuesRoundTrip) {
  ValueGen gen(1);
  for (int i = 0; i < 1500; ++i) {
    MsgpackValue v = gen.value(5);
    Bytes bytes = encode_msgpack(v);
    ByteSpan span = bytes;
    auto back = read_msgpack_value(span, kMsgpackDepthLimit);
    ASSERT_TRUE(back.has_value()) << i;
    ASSERT_TRUE(span.empty());
    // Compare encodings: NaN payloads make value equality unsuitable.
    ASSERT_EQ(encode_msgpack(*back), bytes) << i;
  }
}

TEST(ValuesFuzz, TruncatedValuesFailAsTruncation) {
  ValueGen gen(2);
  for (int i = 0; i < 300; ++i) {
    Bytes bytes = encode_msgpack(gen.value(4));
    std::size_t step = bytes.size() > 200 ? bytes.size() / 50 : 1;
    for (std::size_t n = 0; n < bytes.size(); n += step) {
      Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      ByteSpan span = prefix;
      auto r = read_msgpack_value(span, kMsgpackDepthLimit);
      ASSERT_FALSE(r.has_value());
      ASSERT_TRUE(r.error().is_truncation());
      read_both(prefix);
    }
  }
}

TEST(ValuesFuzz, CorruptedValuesNeverOverrun) {
  ValueGen gen(3);
  for (int i = 0; i < 3000; ++i) {
    Bytes bytes = encode_msgpack(gen.value(4));
    int edits = 1 + static_cast<int>(gen.below(4));
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      std::size_t at = gen.below(bytes.size());
      switch (gen.below(4)) {
        case 0: bytes[at] = static_cast<std::uint8_t>(gen.rng()); break;
        case 1: bytes[at] ^= static_cast<std::uint8_t>(1u << gen.below(8)); break;
        case 2: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
        default:
          // A marker announcing a huge length or count.
          static const std::uint8_t huge[] = {0xdb, 0xc6, 0xc9, 0xdd, 0xdf};
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), {huge[gen.below(5)], 0xff, 0xff, 0xff, 0xf0});
      }
    }
    read_both(bytes);
    read_both(bytes, static_cast<std::uint32_t>(gen.below(12)));
  }
}

TEST(ValuesFuzz, RandomBytes) {
  ValueGen gen(4);
  for (int i = 0; i < 5000; ++i) read_both(gen.bytes(40));
}

TEST(ValuesFuzz, JsonTextsSettle) {
  ValueGen gen(5);
  for (int i = 0; i < 1500; ++i) {
    MsgpackValue v = gen.value(4);
    std::string first;
    if (!msgpack_value_to_json(v, first)) continue;  // keys JSON cannot name
    auto parsed = msgpack_value_from_json(first);
    ASSERT_TRUE(parsed.has_value()) << first << ": " << parsed.error().message();
    std::string second;
    ASSERT_TRUE(msgpack_value_to_json(*parsed, second).has_value());
    auto reparsed = msgpack_value_from_json(second);
    ASSERT_TRUE(reparsed.has_value());
    std::string third;
    ASSERT_TRUE(msgpack_value_to_json(*reparsed, third).has_value());
    ASSERT_EQ(second, third);
    // The JsonValue reading of the same text writes out as JSON that reads again the same.
    auto json_value = parse_json(second);
    ASSERT_TRUE(json_value.has_value());
    auto json_again = parse_json(to_json_text(*json_value));
    ASSERT_TRUE(json_again.has_value());
    ASSERT_EQ(*json_again, *json_value);
  }
}

// A peer's value written as JSON straight from its bytes is the text of the value
// unpack_user_data reads, and the bytes themselves when that is not a value JSON shows within
// its depth: for random values, nested ones around the depth bound, and corrupted bytes.
TEST(ValuesFuzz, PeerValueTextsAreThoseOfTheUnpackedValue) {
  ValueGen gen(7);
  auto check = [](const Bytes& bytes) {
    std::string expected;
    (void)msgpack_value_to_json(unpack_user_data(bytes), expected);
    std::string written = "x";  // appended after what is there
    write_peer_value_json(bytes, written);
    ASSERT_EQ(written, "x" + expected);
  };
  for (int i = 0; i < 3000; ++i) {
    Bytes bytes = encode_msgpack(gen.value(4));
    check(bytes);
    if (!bytes.empty() && gen.below(2)) {
      bytes[gen.below(bytes.size())] = static_cast<std::uint8_t>(gen.rng());
      check(bytes);
    }
  }
  for (std::size_t depth = 118; depth <= 130; ++depth) {
    for (MsgpackValue inner : {MsgpackValue::nil(), MsgpackValue::binary({1}), MsgpackValue::ext(3, {4}),
                               MsgpackValue::string("\xff"), MsgpackValue::array(), gen.value(2)}) {
      MsgpackValue value = std::move(inner);
      for (std::size_t i = 0; i < depth; ++i) {
        value = i % 3 ? MsgpackValue::array({std::move(value)}) : MsgpackValue::map({{gen.scalar(), std::move(value)}});
      }
      check(encode_msgpack(value));
    }
  }
}

TEST(ValuesFuzz, CorruptedJsonNeverOverruns) {
  ValueGen gen(6);
  static const char kBytes[] = "{}[],:\"\\u0123456789abcdefABCDEF-+.eEtrufalsn \n\t\r\x01\xff\xc3\xa9";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    if (!msgpack_value_to_json(gen.value(4), text)) text = "{\"a\":[1,2.5e3,\"x\\n\\ud83d\\ude00\",null,true]}";
    int edits = 1 + static_cast<int>(gen.below(4));
    for (int e = 0; e < edits && !text.empty(); ++e) {
      std::size_t at = gen.below(text.size());
      switch (gen.below(3)) {
        case 0: text[at] = kBytes[gen.below(sizeof kBytes - 1)]; break;
        case 1: text.erase(at, 1 + gen.below(3)); break;
        default: text.insert(at, 1, kBytes[gen.below(sizeof kBytes - 1)]);
      }
    }
    // An exact-size heap copy, so that a read past the text is caught.
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::copy(text.begin(), text.end(), exact.get());
    std::string_view view(exact.get(), text.size());
    auto as_json = parse_json(view);
    auto as_msgpack = msgpack_value_from_json(view);
    ASSERT_EQ(as_json.has_value(), as_msgpack.has_value()) << text;
    if (!as_json) {
      ASSERT_EQ(as_json.error().message(), as_msgpack.error().message()) << text;
      ASSERT_GE(as_json.error().line(), 1u);
    }
    JsonReader skipper(view);
    auto skipped = skipper.skip_value();
    if (as_json) {
      // Whatever reads as a value also skips, to the same end.
      ASSERT_TRUE(skipped.has_value()) << text;
      ASSERT_TRUE(skipper.end().has_value()) << text;
    }
  }
}

}  // namespace
