// MessagePack reader and writer.

#include "lumo/common/msgpack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "lumo/common/format.hpp"
#include "lumo/common/msgpack_head.hpp"

namespace lumo::wire {

namespace {

// The text of an I/O read that met the end of its input.
constexpr std::string_view kEofText = "failed to fill whole buffer";

}  // namespace

// ---------------------------------------------------------------------------------------------
// MsgpackValue

MsgpackValue MsgpackValue::integer(std::int64_t v) {
  // Non-negative values are always stored as Unsigned, so integer(5) and uint(5) hold the same
  // alternative; only negative values use alternative 3.
  if (v >= 0) return uint(static_cast<std::uint64_t>(v));
  return MsgpackValue(Storage(std::in_place_index<3>, MsgpackNegative{v}));
}

MsgpackValue MsgpackValue::string(std::string bytes) {
  // The UTF-8 flag is computed once here; the writers use it to choose between str and bin.
  bool utf8 = is_valid_utf8(bytes);
  return MsgpackValue(Storage(std::in_place_index<6>, MsgpackString{std::move(bytes), utf8}));
}

std::optional<std::int64_t> MsgpackValue::to_int64() const {
  if (is_negative()) return as_negative();
  // An unsigned value above INT64_MAX has no int64 form and gives nullopt.
  if (is_uint() && as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(as_uint());
  return std::nullopt;
}

std::optional<std::string_view> MsgpackValue::text() const {
  if (!is_text()) return std::nullopt;
  return std::string_view(as_string().bytes);
}

// ---------------------------------------------------------------------------------------------
// Errors

MsgpackReadError MsgpackReadError::truncated_marker() { return marker_read(IoError(std::string(kEofText))); }
MsgpackReadError MsgpackReadError::truncated_data() { return data_read(IoError(std::string(kEofText))); }

// The marker byte is kept so debug() can print it.
MsgpackReadError MsgpackReadError::type_mismatch(std::uint8_t marker) {
  MsgpackReadError e(Kind::TypeMismatch, {});
  e.marker_ = marker;
  return e;
}

std::string MsgpackReadError::message() const {
  switch (kind_) {
    case Kind::MarkerRead: return "I/O error while reading marker byte: " + io_.message();
    case Kind::DataRead: return "I/O error while reading non-marker bytes: " + io_.message();
    case Kind::DepthLimitExceeded: return "depth limit exceeded";
    case Kind::TypeMismatch: return "the type decoded isn't match with the expected one";
    case Kind::OutOfRange: return "out of range integral type conversion attempted";
    case Kind::InvalidUtf8: return "string is not valid UTF-8";
  }
  return {};
}

const Error* MsgpackReadError::cause() const {
  // Only the two I/O kinds carry a cause.
  return (kind_ == Kind::MarkerRead || kind_ == Kind::DataRead) ? &io_ : nullptr;
}

std::string MsgpackReadError::debug() const {
  switch (kind_) {
    case Kind::MarkerRead: return "InvalidMarkerRead(" + io_.debug() + ")";
    case Kind::DataRead: return "InvalidDataRead(" + io_.debug() + ")";
    case Kind::DepthLimitExceeded: return "DepthLimitExceeded";
    case Kind::TypeMismatch: return lumo::format("TypeMismatch({})", static_cast<int>(marker_));
    case Kind::OutOfRange: return "OutOfRange";
    case Kind::InvalidUtf8: return "InvalidUtf8";
  }
  return {};
}

MsgpackWriteError MsgpackWriteError::out_of_memory() {
  return MsgpackWriteError(IoError("memory allocation failed", std::make_error_code(std::errc::not_enough_memory)));
}

std::string MsgpackWriteError::message() const { return "I/O error while writing: " + io_.message(); }
std::string MsgpackWriteError::debug() const { return "InvalidWrite(" + io_.debug() + ")"; }

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// Appends heads to the buffer, or counts them when there is none.
struct Append {
  // A null `out` means counting mode: only `counted` grows.
  Bytes* out;
  std::size_t& counted;
  void operator()(std::uint8_t marker) const {
    if (out != nullptr) {
      out->push_back(marker);
    } else {
      ++counted;
    }
  }
  // The field is written big-endian in `width` bytes, e.g. marker 0xcd, field 0x1234 and width 2
  // give cd 12 34; counting mode adds 1 + width.
  void operator()(std::uint8_t marker, std::uint64_t field, std::size_t width) const {
    if (out == nullptr) {
      counted += 1 + width;
      return;
    }
    out->push_back(marker);
    for (std::size_t i = width; i-- > 0;) out->push_back(static_cast<std::uint8_t>(field >> (8 * i)));
  }
};

}  // namespace

// Counting mode adds the body length as well, so a writer without a buffer measures exactly the
// bytes it would write.
void MsgpackWriter::put_bytes(ByteSpan bytes) {
  if (out_ != nullptr) {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
  } else {
    counted_ += bytes.size();
  }
}

void MsgpackWriter::write_nil() { put(0xc0); }
void MsgpackWriter::write_bool(bool v) { put(v ? 0xc3 : 0xc2); }
void MsgpackWriter::write_uint(std::uint64_t v) { msgpack::uint_head(v, Append{out_, counted_}); }
void MsgpackWriter::write_int(std::int64_t v) { msgpack::int_head(v, Append{out_, counted_}); }
// Always the 0xce marker and four bytes, five in all, whatever the value.
void MsgpackWriter::write_u32_full(std::uint32_t v) { msgpack::fixed_head(0xce, v, 4, Append{out_, counted_}); }
// Floats are written as their bit pattern, big-endian.
void MsgpackWriter::write_f32(float v) {
  msgpack::fixed_head(0xca, std::bit_cast<std::uint32_t>(v), 4, Append{out_, counted_});
}
void MsgpackWriter::write_f64(double v) {
  msgpack::fixed_head(0xcb, std::bit_cast<std::uint64_t>(v), 8, Append{out_, counted_});
}

void MsgpackWriter::write_str(std::string_view bytes) {
  msgpack::str_head(bytes.size(), Append{out_, counted_});
  put_bytes(ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void MsgpackWriter::write_bin(ByteSpan bytes) {
  msgpack::bin_head(bytes.size(), Append{out_, counted_});
  put_bytes(bytes);
}

void MsgpackWriter::write_array_len(std::uint32_t count) { msgpack::array_head(count, Append{out_, counted_}); }
void MsgpackWriter::write_map_len(std::uint32_t count) { msgpack::map_head(count, Append{out_, counted_}); }

void MsgpackWriter::write_ext(std::int8_t type, ByteSpan data) {
  msgpack::ext_head(type, data.size(), Append{out_, counted_});
  put_bytes(data);
}

void MsgpackWriter::write_raw(ByteSpan bytes) { put_bytes(bytes); }

void MsgpackWriter::write_value(const MsgpackValue& value) {
  using K = MsgpackValue::Kind;
  switch (value.kind()) {
    case K::Nil: write_nil(); break;
    case K::Boolean: write_bool(value.as_bool()); break;
    case K::Unsigned: write_uint(value.as_uint()); break;
    case K::Negative: write_int(value.as_negative()); break;
    case K::F32: write_f32(value.as_f32()); break;
    case K::F64: write_f64(value.as_f64()); break;
    case K::String: {
      const MsgpackString& s = value.as_string();
      if (s.utf8) {
        write_str(s.bytes);
      } else {
        // A string that is not UTF-8 is written as bin, so reading it back gives Binary, not
        // String.
        write_bin(ByteSpan(reinterpret_cast<const std::uint8_t*>(s.bytes.data()), s.bytes.size()));
      }
      break;
    }
    case K::Binary: write_bin(value.as_binary()); break;
    case K::Array:
      // Element and pair counts are cast to 32 bits for the head.
      write_array_len(static_cast<std::uint32_t>(value.as_array().size()));
      for (const MsgpackValue& item : value.as_array()) write_value(item);
      break;
    case K::Map:
      write_map_len(static_cast<std::uint32_t>(value.as_map().size()));
      for (const auto& [k, v] : value.as_map()) {
        write_value(k);
        write_value(v);
      }
      break;
    case K::Ext: write_ext(value.as_ext().type, value.as_ext().data); break;
  }
}

Expected<void, MsgpackWriteError> msgpack_value_to_msgpack(const MsgpackValue& value, Bytes& out) {
  try {
    // Allocation failures are turned into an error; `out` may keep the bytes appended before the
    // failure.
    MsgpackWriter(out).write_value(value);
  } catch (const std::bad_alloc&) {
    return unexpected(MsgpackWriteError::out_of_memory());
  } catch (const std::length_error&) {
    return unexpected(MsgpackWriteError::out_of_memory());
  }
  return {};
}

// Unlike msgpack_value_to_msgpack, allocation failures propagate here as exceptions.
Bytes encode_msgpack(const MsgpackValue& value) {
  Bytes out;
  MsgpackWriter(out).write_value(value);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

using ReadResult = Expected<MsgpackValue, MsgpackReadError>;

// A cursor over the input; every access is bounds-checked.
struct Cursor {
  ByteSpan in;
  std::size_t pos;

  std::size_t remaining() const { return in.size() - pos; }

  // Fails without moving `pos` when fewer than n bytes remain.
  bool take(std::size_t n, ByteSpan& out) {
    if (remaining() < n) return false;
    out = in.subspan(pos, n);
    pos += n;
    return true;
  }
};

using msgpack::Head;
using msgpack::HeadCut;
using msgpack::Shape;

MsgpackReadError cut_error(HeadCut cut) {
  // A missing marker byte is a marker read error; anything cut after the marker is a data read
  // error.
  return cut == HeadCut::NoMarker ? MsgpackReadError::truncated_marker() : MsgpackReadError::truncated_data();
}

// Reads a marker and the fixed-size fields that follow it (lengths, numbers, ext type) into
// `h`; the cut when the input ends before them. The reserved marker 0xc1 reads as nil.
std::optional<HeadCut> take_head(Cursor& c, Head& h) {
  // The head is read from the unread rest; `pos` moves past the marker and its fixed fields only,
  // so a body is taken separately.
  auto head = msgpack::read_head(c.in.subspan(c.pos));
  if (!head) return head.error();
  h = *head;
  c.pos += h.size;
  if (h.shape == Shape::Reserved) h.shape = Shape::Nil;
  return std::nullopt;
}

Expected<Head, MsgpackReadError> read_head(Cursor& c) {
  Head h;
  if (auto cut = take_head(c, h)) return unexpected(cut_error(*cut));
  return h;
}

// Depth rules: a value takes one level; the body of a container, string, binary or ext one
// more; the bytes of a string or ext one more again.
bool use_level(std::uint32_t& depth) {
  // One call spends one level, e.g. with limit 2 an empty top-level array fits (2 to 1 to 0), but
  // a non-empty one fails, because its children start with a budget of 0. A string needs 3 levels
  // and a bin 2.
  if (depth == 0) return false;
  --depth;
  return true;
}

// What a walk does with the values it reads: builds them, steps over them, or hands them to a
// visitor as they come.
enum class Walk { Build, Skip, Visit };

// Reads one whole value in the way `kWalk` says. Iterative: open arrays and maps wait on an
// explicit stack, so nesting costs heap, not call stack.
template <Walk kWalk>
struct ValueReader {
  static constexpr bool kBuild = kWalk == Walk::Build;
  using Out = std::conditional_t<kBuild, MsgpackValue, std::monostate>;

  // An array or map being read: how many values it still needs and the budget they get.
  struct Open {
    bool is_map;
    std::uint64_t needed;
    std::uint32_t child_depth;
    MsgpackArray items;
    MsgpackMap pairs;
    std::optional<MsgpackValue> key;
  };

  Cursor& c;
  MsgpackVisitor* visitor = nullptr;  // Walk::Visit
  bool stopped = false;               // the visitor stopped the walk

  // Returns the value in Build mode and an empty monostate in Skip and Visit; all three share the
  // same bounds and depth checks.
  Expected<Out, MsgpackReadError> read(std::uint32_t depth_limit) {
    std::vector<Open> open;
    // Elements reserved up front, shared by every array and map of the value: every element
    // takes at least one byte of the input, so the value as a whole never holds more elements
    // than the input has bytes. A budget per container would let nested heads that each
    // announce a large count reserve the input's size once per level.
    std::size_t reserve_budget = c.remaining();
    while (true) {
      // Every element of a container starts from that container's child budget, so siblings do not
      // use up each other's levels.
      std::uint32_t depth = open.empty() ? depth_limit : open.back().child_depth;
      if (!use_level(depth)) return unexpected(MsgpackReadError::depth_limit_exceeded());
      // A map's values alternate key, value: a key when an even number is still needed.
      const bool is_key = !open.empty() && open.back().is_map && open.back().needed % 2 == 0;
      Head h;
      if (auto cut = take_head(c, h)) return unexpected(cut_error(*cut));
      Out value{};
      switch (h.shape) {
        case Shape::Str:
        case Shape::Bin:
        case Shape::Ext: {
          if (!use_level(depth)) return unexpected(MsgpackReadError::depth_limit_exceeded());
          if (h.shape != Shape::Bin && !use_level(depth)) return unexpected(MsgpackReadError::depth_limit_exceeded());
          ByteSpan data;
          // The declared length is checked against the input before anything is allocated.
          if (!c.take(h.value, data)) return unexpected(MsgpackReadError::truncated_data());
          if constexpr (kBuild) {
            value = msgpack_scalar(h, data);
          } else if constexpr (kWalk == Walk::Visit) {
            if (!visitor->value(h, data, is_key)) return stop();
          }
          break;
        }
        case Shape::Array:
        case Shape::Map: {
          if (!use_level(depth)) return unexpected(MsgpackReadError::depth_limit_exceeded());
          bool is_map = h.shape == Shape::Map;
          std::uint64_t needed = is_map ? h.value * 2 : h.value;
          if constexpr (kWalk == Walk::Visit) {
            if (!visitor->begin_container(is_map, h.value, is_key)) return stop();
          }
          // An empty container is complete at once and falls through to the hand-off below like a
          // scalar.
          if (needed == 0) {
            if constexpr (kBuild) value = is_map ? MsgpackValue::map() : MsgpackValue::array();
            if constexpr (kWalk == Walk::Visit) {
              if (!visitor->end_container(is_map)) return stop();
            }
            break;
          }
          // The depth left after the container's own levels becomes the budget of its children.
          Open o{is_map, needed, depth, {}, {}, std::nullopt};
          if constexpr (kBuild) {
            // Each element takes at least one byte: never reserve more than the input holds,
            // counted over the whole value.
            auto reserve = static_cast<std::size_t>(std::min<std::uint64_t>(
                {h.value, c.remaining() / (is_map ? 2 : 1), reserve_budget / (is_map ? 2 : 1)}));
            // The reserve is the smallest of the count, the remaining bytes and the shared budget,
            // each halved for maps; e.g. with 10 bytes left, an array head announcing 1,000,000
            // reserves at most 10. That amount is then taken from the budget.
            reserve_budget -= reserve * (is_map ? 2 : 1);
            if (is_map) {
              o.pairs.reserve(reserve);
            } else {
              o.items.reserve(reserve);
            }
          }
          open.push_back(std::move(o));
          continue;
        }
        default:
          if constexpr (kBuild) {
            value = msgpack_scalar(h, {});
          } else if constexpr (kWalk == Walk::Visit) {
            if (!visitor->value(h, {}, is_key)) return stop();
          }
      }
      // A value is complete: hand it to the containers it closes.
      while (true) {
        // The finished value either joins the innermost open container or, when none is open, is
        // the whole result.
        if (open.empty()) return value;
        Open& top = open.back();
        if constexpr (kBuild) {
          if (!top.is_map) {
            top.items.push_back(std::move(value));
          } else if (!top.key) {
            top.key = std::move(value);
          } else {
            top.pairs.emplace_back(std::move(*top.key), std::move(value));
            top.key.reset();
          }
        }
        // The container still needs more values, so go back and read the next one; otherwise it
        // becomes the finished value and may close its parent too.
        if (--top.needed > 0) break;
        if constexpr (kBuild) {
          value = top.is_map ? MsgpackValue::map(std::move(top.pairs)) : MsgpackValue::array(std::move(top.items));
        }
        const bool closed_map = top.is_map;
        open.pop_back();
        if constexpr (kWalk == Walk::Visit) {
          if (!visitor->end_container(closed_map)) return stop();
        }
      }
    }
  }

  // The walk ends with no error and an empty result; visit_value tells this apart from a complete
  // walk through `stopped`.
  Expected<Out, MsgpackReadError> stop() {
    stopped = true;
    return Out{};
  }

};

}  // namespace

// An Int head holds the two's-complement bits, and integer() still turns a non-negative one into
// Unsigned. Nil, Reserved, Array, Map and any other shape give nil.
MsgpackValue msgpack_scalar(const msgpack::Head& h, ByteSpan body) {
  switch (h.shape) {
    case Shape::Bool: return MsgpackValue::boolean(h.value != 0);
    case Shape::Uint: return MsgpackValue::uint(h.value);
    case Shape::Int: return MsgpackValue::integer(static_cast<std::int64_t>(h.value));
    case Shape::F32: return MsgpackValue::f32(std::bit_cast<float>(static_cast<std::uint32_t>(h.value)));
    case Shape::F64: return MsgpackValue::f64(std::bit_cast<double>(h.value));
    case Shape::Str: return MsgpackValue::string(std::string(body.begin(), body.end()));
    case Shape::Bin: return MsgpackValue::binary(Bytes(body.begin(), body.end()));
    case Shape::Ext: return MsgpackValue::ext(h.ext_type, Bytes(body.begin(), body.end()));
    default: return MsgpackValue::nil();
  }
}

Expected<MsgpackValue, MsgpackReadError> MsgpackReader::read_value(std::uint32_t depth_limit) {
  // The walk uses a copy of the position, so pos_ moves only when a whole value is read; the limit
  // is capped at kMsgpackMaxDepthLimit.
  Cursor c{in_, pos_};
  try {
    auto v = ValueReader<Walk::Build>{c}.read(std::min(depth_limit, kMsgpackMaxDepthLimit));
    if (v) pos_ = c.pos;
    return v;
  } catch (const std::bad_alloc&) {
    return unexpected(MsgpackReadError::data_read(
        IoError("memory allocation failed", std::make_error_code(std::errc::not_enough_memory))));
  }
}

Expected<void, MsgpackReadError> MsgpackReader::skip_value(std::uint32_t depth_limit) {
  Cursor c{in_, pos_};
  // On error the position stays where it was.
  auto v = ValueReader<Walk::Skip>{c}.read(std::min(depth_limit, kMsgpackMaxDepthLimit));
  if (!v) return unexpected(std::move(v).error());
  pos_ = c.pos;
  return {};
}

Expected<bool, MsgpackReadError> MsgpackReader::visit_value(MsgpackVisitor& visitor, std::uint32_t depth_limit) {
  Cursor c{in_, pos_};
  ValueReader<Walk::Visit> reader{c, &visitor};
  try {
    auto v = reader.read(std::min(depth_limit, kMsgpackMaxDepthLimit));
    if (!v) return unexpected(std::move(v).error());
  } catch (const std::bad_alloc&) {
    return unexpected(MsgpackReadError::data_read(
        IoError("memory allocation failed", std::make_error_code(std::errc::not_enough_memory))));
  }
  // A stopped walk gives false and leaves the position unchanged; a complete one gives true and
  // moves past the value.
  if (reader.stopped) return false;
  pos_ = c.pos;
  return true;
}

namespace {

// Reads a head and checks its shape; the reader's position moves only on success.
template <typename F>
auto typed(ByteSpan in, std::size_t& pos, F&& f) -> decltype(f(std::declval<Cursor&>(), std::declval<const Head&>(), std::uint8_t{})) {
  Cursor c{in, pos};
  // An empty rest is answered before read_head, and the marker is saved so a type mismatch can
  // report it.
  if (c.pos >= in.size()) return unexpected(MsgpackReadError::truncated_marker());
  std::uint8_t marker = in[c.pos];
  auto head = read_head(c);
  if (!head) return unexpected(std::move(head).error());
  auto r = f(c, *head, marker);
  // Like the walks, the position moves only when the typed read succeeds.
  if (r) pos = c.pos;
  return r;
}

}  // namespace

Expected<void, MsgpackReadError> MsgpackReader::read_nil() {
  return typed(in_, pos_, [](Cursor&, const Head& h, std::uint8_t m) -> Expected<void, MsgpackReadError> {
    if (h.shape != Shape::Nil) return unexpected(MsgpackReadError::type_mismatch(m));
    return {};
  });
}

Expected<bool, MsgpackReadError> MsgpackReader::read_bool() {
  return typed(in_, pos_, [](Cursor&, const Head& h, std::uint8_t m) -> Expected<bool, MsgpackReadError> {
    if (h.shape == Shape::Bool) return h.value != 0;
    return unexpected(MsgpackReadError::type_mismatch(m));
  });
}

Expected<std::uint64_t, MsgpackReadError> MsgpackReader::read_uint(std::uint64_t max) {
  return typed(in_, pos_, [max](Cursor&, const Head& h, std::uint8_t m) -> Expected<std::uint64_t, MsgpackReadError> {
    if (h.shape == Shape::Uint) {
      if (h.value > max) return unexpected(MsgpackReadError::out_of_range());
      return h.value;
    }
    if (h.shape == Shape::Int) {
      auto v = static_cast<std::int64_t>(h.value);
      // A negative Int head is out of range, while a non-negative one is accepted within `max`.
      if (v < 0 || static_cast<std::uint64_t>(v) > max) return unexpected(MsgpackReadError::out_of_range());
      return static_cast<std::uint64_t>(v);
    }
    return unexpected(MsgpackReadError::type_mismatch(m));
  });
}

Expected<std::int64_t, MsgpackReadError> MsgpackReader::read_int(std::int64_t min, std::int64_t max) {
  return typed(in_, pos_, [min, max](Cursor&, const Head& h, std::uint8_t m) -> Expected<std::int64_t, MsgpackReadError> {
    if (h.shape == Shape::Uint) {
      // Unsigned values above INT64_MAX are refused before the cast, which would otherwise turn
      // them negative.
      if (h.value > static_cast<std::uint64_t>(INT64_MAX) || static_cast<std::int64_t>(h.value) > max ||
          static_cast<std::int64_t>(h.value) < min) {
        return unexpected(MsgpackReadError::out_of_range());
      }
      return static_cast<std::int64_t>(h.value);
    }
    if (h.shape == Shape::Int) {
      auto v = static_cast<std::int64_t>(h.value);
      if (v < min || v > max) return unexpected(MsgpackReadError::out_of_range());
      return v;
    }
    return unexpected(MsgpackReadError::type_mismatch(m));
  });
}

Expected<float, MsgpackReadError> MsgpackReader::read_f32() {
  return typed(in_, pos_, [](Cursor&, const Head& h, std::uint8_t m) -> Expected<float, MsgpackReadError> {
    if (h.shape == Shape::F32) return std::bit_cast<float>(static_cast<std::uint32_t>(h.value));
    return unexpected(MsgpackReadError::type_mismatch(m));
  });
}

Expected<double, MsgpackReadError> MsgpackReader::read_f64() {
  return typed(in_, pos_, [](Cursor&, const Head& h, std::uint8_t m) -> Expected<double, MsgpackReadError> {
    if (h.shape == Shape::F64) return std::bit_cast<double>(h.value);
    // F32 is accepted and widened; read_f32 does not accept F64.
    if (h.shape == Shape::F32) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(h.value)));
    return unexpected(MsgpackReadError::type_mismatch(m));
  });
}

Expected<std::string, MsgpackReadError> MsgpackReader::read_str_bytes() {
  return typed(in_, pos_, [](Cursor& c, const Head& h, std::uint8_t m) -> Expected<std::string, MsgpackReadError> {
    // No UTF-8 check here; read_str adds it.
    if (h.shape != Shape::Str) return unexpected(MsgpackReadError::type_mismatch(m));
    ByteSpan data;
    if (!c.take(h.value, data)) return unexpected(MsgpackReadError::truncated_data());
    return std::string(data.begin(), data.end());
  });
}

Expected<std::string, MsgpackReadError> MsgpackReader::read_str() {
  std::size_t start = pos_;
  auto s = read_str_bytes();
  if (s && !is_valid_utf8(*s)) {
    // On invalid UTF-8 the position is moved back, so the same bytes can be read again with
    // read_str_bytes.
    pos_ = start;
    return unexpected(MsgpackReadError::invalid_utf8());
  }
  return s;
}

Expected<ByteSpan, MsgpackReadError> MsgpackReader::read_bin() {
  return typed(in_, pos_, [](Cursor& c, const Head& h, std::uint8_t m) -> Expected<ByteSpan, MsgpackReadError> {
    if (h.shape != Shape::Bin) return unexpected(MsgpackReadError::type_mismatch(m));
    ByteSpan data;
    if (!c.take(h.value, data)) return unexpected(MsgpackReadError::truncated_data());
    // The span points into the reader's input and is valid only while that input lives.
    return data;
  });
}

Expected<std::uint32_t, MsgpackReadError> MsgpackReader::read_array_len() {
  return typed(in_, pos_, [](Cursor&, const Head& h, std::uint8_t m) -> Expected<std::uint32_t, MsgpackReadError> {
    if (h.shape != Shape::Array) return unexpected(MsgpackReadError::type_mismatch(m));
    // Only the head is consumed; the elements must be read after it.
    return static_cast<std::uint32_t>(h.value);
  });
}

Expected<std::uint32_t, MsgpackReadError> MsgpackReader::read_map_len() {
  return typed(in_, pos_, [](Cursor&, const Head& h, std::uint8_t m) -> Expected<std::uint32_t, MsgpackReadError> {
    if (h.shape != Shape::Map) return unexpected(MsgpackReadError::type_mismatch(m));
    return static_cast<std::uint32_t>(h.value);
  });
}

Expected<std::pair<std::int8_t, ByteSpan>, MsgpackReadError> MsgpackReader::read_ext() {
  return typed(in_, pos_,
               [](Cursor& c, const Head& h, std::uint8_t m) -> Expected<std::pair<std::int8_t, ByteSpan>, MsgpackReadError> {
                 if (h.shape != Shape::Ext) return unexpected(MsgpackReadError::type_mismatch(m));
                 ByteSpan data;
                 if (!c.take(h.value, data)) return unexpected(MsgpackReadError::truncated_data());
                 return std::pair<std::int8_t, ByteSpan>(h.ext_type, data);
               });
}

Expected<MsgpackValue, MsgpackReadError> read_msgpack_value(ByteSpan& input, std::uint32_t depth_limit) {
  MsgpackReader reader(input);
  auto v = reader.read_value(depth_limit);
  // On success `input` shrinks to the bytes after the value; on failure it stays unchanged.
  if (v) input = reader.rest();
  return v;
}

}  // namespace lumo::wire
