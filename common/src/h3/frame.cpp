/*
 * Encodes and decodes HTTP/3 frames and the settings payload, and reassembles frames from a chain
 * of received chunks. Frame::decode reads a type and a length varint, rejects oversized payloads,
 * and decodes data, headers (through the QPACK field-section decoder) and settings. It keeps
 * reserved types and skips unknown ones. A WebTransport bidirectional-stream frame carries a
 * session id where other frames carry a length. FrameReader calls decode only once enough bytes
 * are buffered, using the byte count in an Incomplete error to decide how long to wait.
 */
#include "lumo/common/h3/frame.hpp"

// g++ 12 reports a false "may be used uninitialized" for moves of the frame variant at -O1.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>

#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::h3 {

using buffer_chain::BufferChainCursor;
using buffer_chain::BufferChainTake;
using buffer_chain::VarIntBoundsExceeded;
using buffer_chain::varint_size;
using buffer_chain::write_varint;

namespace {

constexpr std::string_view kFrameTarget = log::target::kH3Frame;

std::string bytes_debug(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// Ties a setting id to its Settings member and debug name, so decode, encode, encoded_len and
// debug all walk the same table in the same order.
struct SettingField {
  uint64_t id;
  uint64_t Settings::*field;
  const char* name;
};

constexpr SettingField kSettingFields[] = {
    {Settings::kQpackMaxTableCapacity, &Settings::qpack_max_table_capacity, "qpack_max_table_capacity"},
    {Settings::kMaxFieldSectionSize, &Settings::max_field_section_size, "max_field_section_size"},
    {Settings::kQpackBlockedStreams, &Settings::qpack_blocked_streams, "qpack_blocked_streams"},
    {Settings::kEnableConnectProtocol, &Settings::enable_connect_protocol, "enable_connect_protocol"},
    {Settings::kH3Datagram, &Settings::h3_datagram, "h3_datagram"},
    {Settings::kH3DatagramDraft4, &Settings::h3_datagram_draft4, "h3_datagram_draft4"},
    {Settings::kEnableWebTransportDraft4, &Settings::enable_webtransport_draft4, "enable_webtransport_draft4"},
    {Settings::kWebTransportMaxSessions, &Settings::webtransport_max_sessions, "webtransport_max_sessions"},
};

// Appends type, length and payload.
Expected<void, VarIntBoundsExceeded> encode_with_payload(uint64_t type, const std::vector<uint8_t>& payload,
                                                         std::vector<uint8_t>& out) {
  if (auto r = write_varint(type, out); !r) return r;
  if (auto r = write_varint(payload.size(), out); !r) return r;
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

}  // namespace

// ---- Settings ----

Expected<Settings, SettingsError> Settings::decode(BufferChainTake& view) {
  Settings settings;
  // One flag per known setting, set the first time its id appears.
  bool seen[std::size(kSettingFields)] = {};
  while (view.remaining() > 0) {
    auto id = view.get_varint();
    if (!id) return unexpected(SettingsError::invalid());
    auto value = view.get_varint();
    if (!value) return unexpected(SettingsError::invalid());
    // Ids not in the table are skipped silently; a known id seen twice fails with that id.
    for (size_t i = 0; i < std::size(kSettingFields); ++i) {
      if (kSettingFields[i].id != *id) continue;
      if (seen[i]) return unexpected(SettingsError::repeated(*id));
      seen[i] = true;
      settings.*kSettingFields[i].field = *value;
    }
  }
  return settings;
}

void Settings::encode(std::vector<uint8_t>& out) const {
  for (const auto& f : kSettingFields) {
    uint64_t value = this->*f.field;
    // Zero values are not written, so a zero setting and an absent one encode the same; pairs
    // follow table order.
    if (value == 0) continue;
    (void)write_varint(f.id, out);
    (void)write_varint(value, out);
  }
}

size_t Settings::encoded_len() const {
  size_t n = 0;
  for (const auto& f : kSettingFields) {
    uint64_t value = this->*f.field;
    // Must count exactly what encode writes, since Frame::encode writes this as the frame length
    // ahead of the payload.
    if (value != 0) n += varint_size(f.id) + varint_size(value);
  }
  return n;
}

std::string Settings::debug() const {
  std::string out = "Settings { ";
  for (size_t i = 0; i < std::size(kSettingFields); ++i) {
    if (i) out += ", ";
    out += lumo::format("{}: {}", kSettingFields[i].name, this->*kSettingFields[i].field);
  }
  return out + " }";
}

Settings client_settings() {
  Settings s;
  // The three QPACK values are zero and are therefore left out of the encoded settings.
  s.qpack_max_table_capacity = 0;
  s.max_field_section_size = 0;
  s.qpack_blocked_streams = 0;
  s.enable_connect_protocol = 1;
  s.h3_datagram = 1;
  s.h3_datagram_draft4 = 1;
  s.enable_webtransport_draft4 = 1;
  s.webtransport_max_sessions = 1;
  return s;
}

// ---- Frame ----

bool Frame::Headers::operator==(const Headers& other) const {
  // Two empty sections are equal; an empty and a filled one are not.
  if (!section || !other.section) return section == other.section;
  return *section == *other.section;
}

Frame Frame::headers(HeaderSection section) {
  return Frame(Headers{std::make_shared<HeaderSection>(std::move(section))});
}

Expected<Frame, FrameError> Frame::decode(BufferChainCursor& cursor) {
  const size_t start = cursor.position();
  const size_t available = cursor.remaining();
  auto type = cursor.get_varint();
  // A cut-off varint asks for one byte more than is available, so the reader waits for at least
  // one new byte.
  if (!type) return unexpected(FrameError::incomplete(available + 1));
  auto second = cursor.get_varint();
  if (!second) return unexpected(FrameError::incomplete(available + 1));
  // This frame has no payload: its second varint is the session id, and decoding stops there.
  if (*type == kFrameWebTransportBidiStream) return Frame(WebTransportBidiStream{*second});

  const uint64_t length = *second;
  const size_t header_len = cursor.position() - start;
  // Checked before availability, so an oversized frame fails at once instead of being buffered;
  // the cursor stays just after the header.
  if (length > kMaxFramePayload) return unexpected(FrameError::too_large(*type, length));
  // Asks for the whole frame, header plus payload, e.g. a 2-byte header and a 100-byte payload
  // need 102 bytes.
  if (cursor.remaining() < length) return unexpected(FrameError::incomplete(header_len + length));

  const size_t payload_len = static_cast<size_t>(length);
  switch (*type) {
    case kFrameData:
      return Frame(Data{cursor.copy_to_bytes(payload_len)});
    case kFrameHeaders: {
      BufferChainTake view = cursor.take(payload_len);
      auto section = decode_field_section(view);
      if (!section) return unexpected(FrameError::headers(std::move(section).error()));
      return Frame::headers(std::move(*section));
    }
    case kFrameSettings: {
      BufferChainTake view = cursor.take(payload_len);
      auto settings = Settings::decode(view);
      if (!settings) return unexpected(FrameError::settings(settings.error()));
      return Frame(*settings);
    }
    default:
      break;
  }
  // Reserved types keep their payload. Any other type is skipped past its payload, so the stream
  // can go on, and is reported as unknown.
  if (is_reserved_frame_type(*type)) return Frame(Reserved{*type, cursor.copy_to_bytes(payload_len)});
  cursor.advance(payload_len);
  return unexpected(FrameError::unknown_frame(*type));
}

Expected<void, VarIntBoundsExceeded> Frame::encode(std::vector<uint8_t>& out) const {
  if (const auto* data = get<Data>()) return encode_with_payload(kFrameData, data->payload, out);
  if (const auto* headers = get<Headers>()) {
    std::vector<uint8_t> section;
    if (headers->section) encode_field_section(headers->section->pseudo, headers->section->headers, section);
    else encode_field_section({}, {}, section);
    return encode_with_payload(kFrameHeaders, section, out);
  }
  if (const auto* settings = get<Settings>()) {
    (void)write_varint(kFrameSettings, out);
    if (auto r = write_varint(settings->encoded_len(), out); !r) return r;
    settings->encode(out);
    return {};
  }
  if (const auto* reserved = get<Reserved>()) return encode_with_payload(reserved->type, reserved->payload, out);
  const auto& stream = std::get<WebTransportBidiStream>(value);
  // Two fixed leading bytes, then the session id in place of a length, with no payload.
  out.push_back(0x40);
  out.push_back(0x41);
  return write_varint(stream.session_id, out);
}

std::string Frame::debug() const {
  if (const auto* data = get<Data>()) return "Data(" + bytes_debug(data->payload) + ")";
  if (const auto* settings = get<Settings>()) return "Settings(" + settings->debug() + ")";
  if (const auto* headers = get<Headers>())
    return "Headers(" + (headers->section ? headers->section->debug() : std::string("None")) + ")";
  if (const auto* reserved = get<Reserved>())
    return lumo::format("Reserved({}, {})", reserved->type, bytes_debug(reserved->payload));
  return lumo::format("WebTransportBidiStream({})", std::get<WebTransportBidiStream>(value).session_id);
}

// ---- FrameReader ----

size_t FrameReader::want() const { return needed_ > chain_.total() ? needed_ - chain_.total() : 0; }

void FrameReader::append(buffer_chain::Chunk chunk) { chain_.append(std::move(chunk)); }

std::optional<Expected<Frame, FrameError>> FrameReader::next() {
  // needed_ is the minimum buffered total for an attempt. It is reset to 2 after each frame, since
  // a type and a length take at least one byte each.
  while (chain_.total() >= needed_) {
    BufferChainCursor cursor = chain_.cursor();
    auto result = Frame::decode(cursor);
    if (!result && result.error().kind() == FrameError::Kind::Incomplete) {
      // Never less than one byte beyond what is buffered, so the loop ends and waits for more data
      // instead of retrying the same bytes.
      needed_ = std::max(static_cast<size_t>(result.error().needed()), chain_.total() + 1);
      continue;
    }
    // Frames and non-Incomplete errors alike consume what the cursor read; for an unknown frame
    // that includes the skipped payload.
    chain_.advance(cursor.position());
    needed_ = 2;
    return result;
  }
  return std::nullopt;
}

std::optional<FrameError> FrameReader::at_end() const {
  // An end of stream with nothing buffered is clean; leftover bytes mean a frame was cut off.
  if (chain_.empty()) return std::nullopt;
  lumo::log::debug(kFrameTarget, "unexpected end of stream, while reading h3 frame");
  return FrameError::incomplete(needed_);
}

}  // namespace lumo::h3
