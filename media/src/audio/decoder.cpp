/*
 * Turns received voice datagrams into output audio. push parses a datagram, records the sender's
 * peer id and positions, and hands any audio packet to the codec's jitter buffer. pop pulls
 * decoded blocks from the codec, runs them through the effect pipeline and lets the egress
 * resampler fill the caller's buffer at the output rate.
 */
#include "lumo/media/audio/decoder.hpp"

#include "lumo/common/datagram.hpp"
#include "lumo/common/format.hpp"
#include "lumo/media/audio/json.hpp"

namespace lumo::audio {

AudioDecoder::AudioDecoder(PacketDecoder codec, EgressResampler resampler)
    : codec_(std::move(codec)), resampler_(std::move(resampler)), pipeline_(Pipeline::create()) {}

Expected<AudioDecoder, DecoderError> AudioDecoder::create(uint32_t sample_rate, bool stereo) {
  // Uses the jitter buffer settings that JitterBuffer::from_environment gives.
  return create(sample_rate, stereo, JitterBuffer::from_environment());
}

Expected<AudioDecoder, DecoderError> AudioDecoder::create(uint32_t sample_rate, bool stereo, JitterBuffer jitter) {
  // The codec is created before the resampler, and each failure is mapped to its own DecoderError
  // kind.
  auto codec = PacketDecoder::create(std::move(jitter));
  if (!codec) return unexpected(DecoderError::opus(std::move(codec).error()));
  auto resampler = EgressResampler::create(sample_rate, stereo);
  if (!resampler) return unexpected(DecoderError::resampler(resampler.error()));
  return AudioDecoder(std::move(codec).value(), std::move(resampler).value());
}

Expected<bool, DecoderError> AudioDecoder::push(std::span<const uint8_t> bytes) {
  // The leading byte is the HTTP/3 frame id and must be 0; an empty input fails the same check.
  if (bytes.empty() || bytes[0] != 0) return unexpected(DecoderError::decode("h3 frame id must be zero"));
  wire::ReadCursor cursor(bytes.subspan(1));
  auto header = wire::DatagramHeader::decode(cursor);
  if (!header) return unexpected(DecoderError::decode(std::string(header.error().message())));
  auto datagram = wire::Datagram::decode_body(cursor, *header);
  if (!datagram) return unexpected(DecoderError::decode(std::string(datagram.error().message())));

  const wire::MediaHeader* media = nullptr;
  const wire::AudioPacket* packet = nullptr;
  // Header-only and audio datagrams carry a media header. Socket datagrams are an error, and any
  // other kind returns false with no state changed.
  if (auto* only = std::get_if<wire::Datagram::HeaderOnly>(&datagram->value)) {
    media = &only->media;
  } else if (auto* audio = std::get_if<wire::Datagram::Audio>(&datagram->value)) {
    media = &audio->media;
    packet = &audio->packet;
  } else if (std::holds_alternative<wire::Datagram::Socket>(datagram->value)) {
    return unexpected(DecoderError::decode("not a media datagram"));
  } else {
    return false;  // unknown kind: ignored
  }

  // The result tells whether the position list differs from that of the previous media datagram;
  // peer id and positions are taken over even when no audio packet came.
  bool changed = !(media->positions == positions_);
  peer_id_ = media->peer_id;
  positions_ = media->positions;
  if (packet) {
    ssrc_id_ = packet->ssrc_id;
    JitterPacket jp;
    jp.ssrc_id = packet->ssrc_id;
    jp.sequence_number = packet->sequence_number;
    jp.timestamp = packet->timestamp;
    // The payload is copied into a shared buffer that the jitter buffer keeps, and the round-trip
    // hint is always 100 ms.
    jp.payload = std::make_shared<const std::vector<uint8_t>>(packet->payload.begin(), packet->payload.end());
    jp.is_end_of_spurt = packet->is_end_of_spurt;
    jp.full_rtt_hint = std::chrono::milliseconds(100);
    codec_.jitter().insert(std::move(jp));
  }
  return changed;
}

Expected<bool, DecoderError> AudioDecoder::pop(std::span<float> out) {
  // The resampler calls this source whenever it needs another block. An effect may hold a block
  // back and leave the slot empty; the next codec block is then tried, up to kMaxPipelineTries
  // times before giving up with an error.
  auto source = [this]() -> Expected<AudioBlock, std::string> {
    for (int attempt = 0; attempt < kMaxPipelineTries; ++attempt) {
      auto block = codec_.next_block();
      if (!block) return unexpected(block.error().message());
      BlockSlot slot(std::move(block).value());
      auto processed = pipeline_->process(slot);
      if (!processed) return unexpected(processed.error().message());
      if (slot) return std::move(*slot);
    }
    return unexpected(std::string("pipeline processing failed to finish!"));
  };
  auto filled = resampler_.fill(out, source);
  if (!filled) return unexpected(DecoderError::decode(std::move(filled).error()));
  // The boolean comes straight from the resampler's fill.
  return *filled;
}

uint64_t AudioDecoder::active_channels() const {
  uint64_t mask = 0;
  // Each channel sets bit (channel & 63): channels 0 and 3 give 0b1001 = 9, and channel 65 lands
  // on bit 1 like channel 1.
  for (const auto& p : positions_) mask |= uint64_t{1} << (p.channel & 63);
  return mask;
}

std::string AudioDecoder::dump() const {
  return json::Object()
      .set("decoder", codec_.dump())
      .set("pipeline", pipeline_->dump())
      .set("sample_rate", json::unsigned_integer(resampler_.sample_rate()))
      .set("stereo", json::boolean(resampler_.stereo()))
      .str();
}

}  // namespace lumo::audio
