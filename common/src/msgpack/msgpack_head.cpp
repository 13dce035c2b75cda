#include "lumo/common/msgpack_head.hpp"

#include <optional>
#include <vector>

namespace lumo::msgpack {

namespace {

// The fields after a marker: how many bytes the number, length or count takes, or the fixed
// body length of a fixext (with its type byte after the marker).
struct Layout {
  Shape shape;
  std::uint8_t width;       // bytes of the big-endian field after the marker
  std::uint8_t fixed_body;  // fixext: the body length (the field is then absent)
};

Layout layout_of(std::uint8_t m) {
  if (m <= 0x7f) return {Shape::Uint, 0, 0};
  if (m <= 0x8f) return {Shape::Map, 0, 0};
  if (m <= 0x9f) return {Shape::Array, 0, 0};
  if (m <= 0xbf) return {Shape::Str, 0, 0};
  if (m >= 0xe0) return {Shape::Int, 0, 0};
  switch (m) {
    case 0xc0: return {Shape::Nil, 0, 0};
    case 0xc1: return {Shape::Reserved, 0, 0};
    case 0xc2:
    case 0xc3: return {Shape::Bool, 0, 0};
    case 0xc4: return {Shape::Bin, 1, 0};
    case 0xc5: return {Shape::Bin, 2, 0};
    case 0xc6: return {Shape::Bin, 4, 0};
    case 0xc7: return {Shape::Ext, 1, 0};
    case 0xc8: return {Shape::Ext, 2, 0};
    case 0xc9: return {Shape::Ext, 4, 0};
    case 0xca: return {Shape::F32, 4, 0};
    case 0xcb: return {Shape::F64, 8, 0};
    case 0xcc: return {Shape::Uint, 1, 0};
    case 0xcd: return {Shape::Uint, 2, 0};
    case 0xce: return {Shape::Uint, 4, 0};
    case 0xcf: return {Shape::Uint, 8, 0};
    case 0xd0: return {Shape::Int, 1, 0};
    case 0xd1: return {Shape::Int, 2, 0};
    case 0xd2: return {Shape::Int, 4, 0};
    case 0xd3: return {Shape::Int, 8, 0};
    case 0xd4: return {Shape::Ext, 0, 1};
    case 0xd5: return {Shape::Ext, 0, 2};
    case 0xd6: return {Shape::Ext, 0, 4};
    case 0xd7: return {Shape::Ext, 0, 8};
    case 0xd8: return {Shape::Ext, 0, 16};
    case 0xd9: return {Shape::Str, 1, 0};
    case 0xda: return {Shape::Str, 2, 0};
    case 0xdb: return {Shape::Str, 4, 0};
    case 0xdc: return {Shape::Array, 2, 0};
    case 0xdd: return {Shape::Array, 4, 0};
    case 0xde: return {Shape::Map, 2, 0};
    default: return {Shape::Map, 4, 0};  // 0xdf
  }
}

// The whole size of a value whose head the input cuts short, when only bytes other than a
// length field are missing: a number's bytes, or an ext's type (its length field present).
std::optional<std::uint64_t> size_past_end(std::span<const std::uint8_t> in) {
  const Layout l = layout_of(in[0]);
  switch (l.shape) {
    case Shape::Uint:
    case Shape::Int:
    case Shape::F32:
    case Shape::F64: return 1 + l.width;
    case Shape::Ext: {
      if (in.size() < 1u + l.width) return std::nullopt;
      std::uint64_t length = l.fixed_body;
      for (std::size_t i = 1; i <= l.width; ++i) length = (length << 8) | in[i];
      return 1 + l.width + 1 + length;
    }
    default: return std::nullopt;
  }
}

}  // namespace

Shape shape_of(std::uint8_t marker) { return layout_of(marker).shape; }

Expected<Head, HeadCut> read_head_of(std::span<const std::uint8_t> in) {
  if (in.empty()) return unexpected(HeadCut::NoMarker);
  const std::uint8_t m = in[0];
  const Layout l = layout_of(m);
  Head h;
  h.marker = m;
  h.shape = l.shape;
  if (l.width == 0 && l.shape != Shape::Ext) {
    // Everything the marker says is in the marker.
    if (m <= 0x7f) {
      h.value = m;
    } else if (m >= 0xe0) {
      h.value = static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
    } else if (m <= 0x8f) {
      h.value = m & 0x0fu;
    } else if (m <= 0x9f) {
      h.value = m & 0x0fu;
    } else if (m <= 0xbf) {
      h.value = m & 0x1fu;
    } else if (m == 0xc3) {
      h.value = 1;
    }
    return h;
  }
  const std::size_t type_bytes = l.shape == Shape::Ext ? 1 : 0;
  h.size = 1 + l.width + type_bytes;
  if (in.size() < h.size) return unexpected(HeadCut::ShortHead);
  std::uint64_t v = 0;
  for (std::size_t i = 1; i <= l.width; ++i) v = (v << 8) | in[i];
  if (l.shape == Shape::Int && l.width < 8) {
    // Sign-extend from the field's width.
    const int shift = 64 - 8 * l.width;
    v = static_cast<std::uint64_t>(static_cast<std::int64_t>(v << shift) >> shift);
  }
  h.value = l.width > 0 ? v : l.fixed_body;
  if (type_bytes) h.ext_type = static_cast<std::int8_t>(in[1 + l.width]);
  return h;
}

namespace {

// One value's head stepped over: where the next value starts, and for an array or map how
// many values it opens.
struct Step {
  std::size_t next;
  bool container = false;
  std::uint64_t items = 0;
};

// Steps over the head at `pos` (within the input) and the body it carries.
Expected<Step, SkipFault> step_over(std::span<const std::uint8_t> in, std::size_t pos, const SkipRules& rules) {
  auto head = read_head(in.subspan(pos));
  if (!head && head.error() == HeadCut::ShortHead && rules.body_may_run_past_end) {
    // Only a length or count field must be whole; a number, or an ext type and its body,
    // may run past the end like any body.
    if (auto size = size_past_end(in.subspan(pos))) return Step{pos + static_cast<std::size_t>(*size)};
  }
  if (!head) return unexpected(SkipFault{head.error(), pos});
  if (head->shape == Shape::Reserved) return unexpected(SkipFault{HeadCut::Reserved, pos});
  const std::size_t after = pos + head->size;
  if (head->has_body()) {
    if (head->value > in.size() - after && !rules.body_may_run_past_end) {
      return unexpected(SkipFault{HeadCut::ShortBody, pos});
    }
    return Step{after + static_cast<std::size_t>(head->value)};  // at most 2^32 - 1 past the input's end
  }
  return Step{after, head->is_container(), head->item_count()};
}

}  // namespace

Expected<std::size_t, SkipFault> skip_values(std::span<const std::uint8_t> in, std::size_t pos, std::uint64_t count,
                                             SkipRules rules) {
  if (rules.max_depth == UINT64_MAX) {
    // Without a depth bound a single count of everything still to read is enough.
    SkipProgress progress{pos, count};
    return skip_more(in, progress, rules);
  }
  // The values still to step over in each enclosing container wait here.
  std::vector<std::uint64_t> enclosing;
  std::uint64_t pending = count;
  while (true) {
    if (pending == 0) {
      if (enclosing.empty()) return pos;
      pending = enclosing.back();
      enclosing.pop_back();
      continue;
    }
    if (pos >= in.size()) return unexpected(SkipFault{HeadCut::NoMarker, pos});
    auto step = step_over(in, pos, rules);
    if (!step) return unexpected(step.error());
    --pending;
    if (step->container) {
      if (enclosing.size() >= rules.max_depth) return unexpected(SkipFault{HeadCut::TooDeep, pos});
      if (step->items > 0) {
        enclosing.push_back(pending);
        pending = step->items;
      }
    }
    pos = step->next;
  }
}

Expected<std::size_t, SkipFault> skip_more(std::span<const std::uint8_t> in, SkipProgress& progress,
                                           SkipRules rules) {
  while (progress.pending > 0) {
    if (progress.pos >= in.size()) return unexpected(SkipFault{HeadCut::NoMarker, progress.pos});
    auto step = step_over(in, progress.pos, rules);
    if (!step) return unexpected(step.error());
    progress = {step->next, progress.pending - 1 + step->items};
  }
  return progress.pos;
}

}  // namespace lumo::msgpack
