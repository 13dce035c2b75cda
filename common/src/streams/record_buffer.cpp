#include "lumo/common/streams/record_buffer.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "lumo/common/format.hpp"

namespace lumo::streams {

std::string RecordStreamError::own_message(std::string_view text) const { return lumo::format(text, limit_); }

void RecordBuffer::append(std::span<const uint8_t> bytes) {
  if (start_ > 0 && start_ == bytes_.size()) {
    bytes_.clear();
    start_ = 0;
  } else if (start_ >= kInitialCapacity && start_ * 2 >= bytes_.size()) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::optional<Expected<std::vector<uint8_t>, RecordStreamError>> RecordBuffer::next() {
  using Result = Expected<std::vector<uint8_t>, RecordStreamError>;
  if (buffered() == 0) return std::nullopt;
  auto end = msgpack::skip_more(pending(), scan_, msgpack::SkipRules{.body_may_run_past_end = true});
  if (!end && end.error().cut == msgpack::HeadCut::Reserved) {
    return Result(unexpected(RecordStreamError::value(wire::ValueReadError::data_read(wire::ByteIoError::invalid_data()))));
  }
  // An incomplete record is at least as long as what is buffered, and as what its heads
  // announce: the bodies whose lengths they give, and then at least a byte for each value still
  // to come (the items of an array, the keys and values of a map). So a head whose body or
  // entries cannot fit in the limit is refused at once, before any of them arrives.
  const size_t announced = scan_.pending > max_record_ ? SIZE_MAX : scan_.pos + scan_.pending;
  const size_t known = end ? *end : std::max(announced, buffered());
  if (known > max_record_) return Result(unexpected(RecordStreamError::too_large(max_record_)));
  if (!end || *end > buffered()) {
    make_room(known);
    return std::nullopt;
  }
  return Result(take(*end));
}

void RecordBuffer::make_room(size_t length) {
  if (length < kHandedOverFrom) return;
  if (start_ > 0) {
    // Only the part of the record that has arrived moves, once.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  if (!room_as_announced_) return;
  // The bytes after the record (up to a chunk) fit too. Heads that announce more and more as
  // they are read make it grow at least twofold each time.
  const size_t wanted = length + kInitialCapacity;
  if (bytes_.capacity() >= wanted) return;
  bytes_.reserve(std::max(wanted, std::min(bytes_.capacity() * 2, max_record_ + kInitialCapacity)));
}

std::vector<uint8_t> RecordBuffer::take(size_t length) {
  const auto at = bytes_.begin() + static_cast<std::ptrdiff_t>(start_);
  if (length < kHandedOverFrom) {
    std::vector<uint8_t> record(at, at + static_cast<std::ptrdiff_t>(length));
    start_ += length;
    scan_ = {};
    return record;
  }
  std::vector<uint8_t> rest;
  rest.reserve(std::max(kInitialCapacity, buffered() - length));
  rest.insert(rest.end(), at + static_cast<std::ptrdiff_t>(length), bytes_.end());
  if (start_ > 0) bytes_.erase(bytes_.begin(), at);
  bytes_.resize(length);
  std::vector<uint8_t> record = std::move(bytes_);
  bytes_ = std::move(rest);
  start_ = 0;
  scan_ = {};
  return record;
}

std::optional<RecordStreamError> RecordBuffer::at_end() const {
  if (buffered() == 0) return std::nullopt;
  return RecordStreamError::bytes_remaining();
}

}  // namespace lumo::streams
