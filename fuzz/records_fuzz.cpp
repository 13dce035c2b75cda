// The record splitter: a stream cut into chunks in different ways gives the same records and
// the same kind of ending, each record is the next bytes of the stream and one whole
// MessagePack value, and the splitter's heap follows what was received. What it refuses as too
// long: never a whole record within the limit; and a record it still waits for at the end of
// the stream can still fit, its heads announcing no more than the limit (at least a byte for
// each value still to come). The first input byte chooses the cuts; the rest is the stream.

#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "lumo/common/msgpack_head.hpp"
#include "lumo/common/streams/record_buffer.hpp"

using lumo::streams::RecordBuffer;

namespace {

struct Outcome {
  std::vector<std::size_t> sizes;    // the records' lengths, in order
  std::optional<std::string> error;  // the first error, which ends the stream
  bool clean_end = false;            // nothing left over at the end

  bool operator==(const Outcome&) const = default;
};

// Feeds `stream` in chunks whose sizes come from `seed` (1 to 3 or 1 to 256 bytes) or all at
// once, and splits as the room stream reader does. Every record must be the next bytes of the
// stream and exactly one whole value. `out.sizes` is reserved by the caller, so that the heap
// taken here is the splitter's own.
void split(std::span<const std::uint8_t> stream, std::uint8_t seed, bool whole, Outcome& out) {
  RecordBuffer buffer;
  std::size_t pos = 0;
  std::size_t offset = 0;  // where the next record starts
  std::uint32_t state = seed | 0x100u;
  while (pos < stream.size() && !out.error) {
    std::size_t n = stream.size() - pos;
    if (!whole) {
      state = state * 1103515245u + 12345u;
      n = std::min<std::size_t>(n, 1 + ((state >> 16) % (seed % 4 == 0 ? 3 : 256)));
    }
    buffer.append(stream.subspan(pos, n));
    pos += n;
    while (auto r = buffer.next()) {
      if (!*r) {
        out.error = r->error().message();
        break;
      }
      const auto& record = **r;
      FUZZ_CHECK(!record.empty() && record.size() <= RecordBuffer::kMaxRecordSize);
      FUZZ_CHECK(std::equal(record.begin(), record.end(), stream.begin() + static_cast<std::ptrdiff_t>(offset)));
      auto end = lumo::msgpack::skip_values(record, 0, 1);
      FUZZ_CHECK(end && *end == record.size());
      offset += record.size();
      out.sizes.push_back(record.size());
    }
  }
  if (!out.error) out.clean_end = !buffer.at_end().has_value();
  if (out.clean_end) FUZZ_CHECK(offset == stream.size());
}

// The least length of the record at the start of `rest`, from its whole heads alone: where its
// last whole head (and the body it announces) ends, and a byte for each value still to come,
// the one whose head is cut short included.
std::uint64_t least_record_length(std::span<const std::uint8_t> rest) {
  std::uint64_t pos = 0;
  std::uint64_t pending = 1;
  while (pending > 0 && pos < rest.size()) {
    auto head = lumo::msgpack::read_head(rest.subspan(static_cast<std::size_t>(pos)));
    if (!head) break;
    pos += head->size + (head->has_body() ? head->value : 0);
    pending = pending - 1 + head->item_count();
  }
  return pos + pending;
}

// The refusals of a stream given whole, against the record where the split stopped.
void check_refusals(std::span<const std::uint8_t> stream, const Outcome& whole) {
  const std::size_t offset = std::accumulate(whole.sizes.begin(), whole.sizes.end(), std::size_t{0});
  const auto rest = stream.subspan(offset);
  if (whole.error) {
    // A whole record within the limit is split off, never refused.
    auto end = lumo::msgpack::skip_values(rest, 0, 1);
    FUZZ_CHECK(!end || *end > RecordBuffer::kMaxRecordSize);
  } else if (!whole.clean_end) {
    FUZZ_CHECK(least_record_length(rest) <= RecordBuffer::kMaxRecordSize);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::Input in(data, size);
  const std::uint8_t seed = in.byte();
  const auto stream = in.rest();

  Outcome whole, cut;
  whole.sizes.reserve(stream.size());
  cut.sizes.reserve(stream.size());
  // The buffer holds what was received (twice that while it grows) and one record at a time.
  lumo::fuzz::within_heap(stream.size(), 4, 64 * 1024, [&] { split(stream, 0, true, whole); });
  split(stream, seed, false, cut);
  check_refusals(stream, whole);

  // The records do not depend on the cuts, nor does the kind of ending. Only the error text
  // may: a record found too long before its end may be found so at an earlier cut.
  FUZZ_CHECK(whole.error.has_value() == cut.error.has_value());
  FUZZ_CHECK(whole.sizes == cut.sizes);
  FUZZ_CHECK(whole.clean_end == cut.clean_end);
  return 0;
}
