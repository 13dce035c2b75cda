#include "lumo/common/streams/record_buffer.hpp"

namespace lumo::streams {

std::string RecordStreamError::message() const {
  switch (kind_) {
    case Kind::BytesRemaining: return "bytes remaining on stream";
    case Kind::Value: return value_.message();
    case Kind::Transport: return text_;
  }
  return {};
}

const Error* RecordStreamError::cause() const { return kind_ == Kind::Value ? value_.cause() : nullptr; }

std::string RecordStreamError::debug() const {
  switch (kind_) {
    case Kind::BytesRemaining: return "BytesRemaining";
    case Kind::Value: return "Value(" + value_.debug() + ")";
    case Kind::Transport: return "Transport(" + debug_quoted(text_) + ")";
  }
  return {};
}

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
  if (buffered() == 0) return std::nullopt;
  auto end = wire::skip_msgpack_value(pending(), 0);
  if (!end) {
    if (end.error().is_eof()) return std::nullopt;
    return Expected<std::vector<uint8_t>, RecordStreamError>(unexpected(RecordStreamError::value(end.error())));
  }
  if (*end > buffered()) return std::nullopt;
  std::vector<uint8_t> record(bytes_.begin() + static_cast<std::ptrdiff_t>(start_),
                              bytes_.begin() + static_cast<std::ptrdiff_t>(start_ + *end));
  start_ += *end;
  return Expected<std::vector<uint8_t>, RecordStreamError>(std::move(record));
}

std::optional<RecordStreamError> RecordBuffer::at_end() const {
  if (buffered() == 0) return std::nullopt;
  return RecordStreamError::bytes_remaining();
}

}  // namespace lumo::streams
