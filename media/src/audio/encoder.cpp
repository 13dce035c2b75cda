/*
 * Turns captured audio into outgoing voice datagrams. push cuts samples into blocks and queues
 * them. pop runs queued blocks through the effect pipeline, encodes speech and the first silent
 * block after it, and wraps the packet with the sender's peer id and its channel-sorted position
 * list. Positions go out either on a fixed interval, timed by an injectable clock, or, without an
 * interval, after set_position or clear_position changed them. A datagram is sent header-only when
 * positions are due but no audio is.
 */
#include "lumo/media/audio/encoder.hpp"

#include "lumo/common/datagram.hpp"
#include "lumo/common/format.hpp"
#include "lumo/media/audio/json.hpp"

namespace lumo::audio {

// Fills the error text with wire::kMaxPositions.
std::string EncoderError::own_message(std::string_view text) const { return lumo::format(text, wire::kMaxPositions); }

// Adds d to tp, returning the clock's maximum instead of wrapping when the tick count or the sum
// overflows; zero and negative durations are added without a check.
AudioEncoder::Clock::time_point saturating_add(AudioEncoder::Clock::time_point tp, std::chrono::milliseconds d) {
  using Duration = AudioEncoder::Clock::duration;
  const auto max = AudioEncoder::Clock::time_point::max();
  if (d.count() <= 0) return tp + std::chrono::duration_cast<Duration>(d);
  Duration::rep ticks;
  constexpr Duration::rep kPerMs = std::chrono::duration_cast<Duration>(std::chrono::milliseconds(1)).count();
  if (__builtin_mul_overflow(d.count(), kPerMs, &ticks)) return max;
  Duration::rep sum;
  if (__builtin_add_overflow(tp.time_since_epoch().count(), ticks, &sum)) return max;
  return AudioEncoder::Clock::time_point(Duration(sum));
}

AudioEncoder::AudioEncoder(IngressResampler resampler, PacketEncoder codec, const EncoderConfig& config,
                           uint32_t peer_id, NowFn now)
    : resampler_(std::move(resampler)),
      codec_(std::move(codec)),
      pipeline_(Pipeline::create()),
      peer_id_(peer_id),
      positions_{wire::Position::at_origin(0)},
      interval_(config.position_update_interval),
      now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {
  // With an interval the first position update is due at once, so the first pop that has queued
  // blocks sends the positions.
  if (interval_) next_position_due_ = now_();
}

Expected<AudioEncoder, EncoderError> AudioEncoder::create(uint32_t peer_id, const EncoderConfig& config, NowFn now) {
  auto codec = PacketEncoder::create(config.packet_loss_perc, config.bitrate_bps, config.application_voip);
  if (!codec) return unexpected(EncoderError::opus(std::move(codec).error()));
  auto resampler = IngressResampler::create(config.sample_rate, config.stereo);
  if (!resampler) return unexpected(EncoderError::resampler(resampler.error()));
  return AudioEncoder(std::move(resampler).value(), std::move(codec).value(), config, peer_id, std::move(now));
}

void AudioEncoder::push(std::span<const float> samples) {
  while (auto block = resampler_.next_block(samples)) queue_.push_back(std::move(*block));
}

Expected<std::optional<size_t>, EncoderError> AudioEncoder::pop(std::span<uint8_t> out) {
  // Nothing is sent while the queue is empty, even when a position update is due.
  if (queue_.empty()) return std::optional<size_t>();

  std::optional<AudioBlock> to_encode;
  bool end_of_spurt = false;
  // Blocks are taken until one is to be encoded. Every block that leaves the pipeline advances the
  // codec timestamp; speech is encoded, the first silent block after speech is encoded as end of
  // spurt, and further silent blocks are dropped.
  while (!queue_.empty() && !to_encode) {
    BlockSlot slot(std::move(queue_.front()));
    queue_.pop_front();
    auto processed = pipeline_->process(slot);
    if (!processed) return unexpected(EncoderError::pipeline(std::move(processed).error()));
    if (!slot) continue;  // held back by an effect
    codec_.advance_timestamp();
    if (!slot->is_silent) {
      codec_.set_silent(false);
      to_encode = std::move(slot);
    } else if (!codec_.is_silent()) {
      codec_.set_silent(true);
      end_of_spurt = true;
      to_encode = std::move(slot);
    }
  }

  std::optional<EncodedPacket> packet;
  if (to_encode) {
    auto encoded = codec_.encode(std::move(*to_encode), end_of_spurt);
    if (!encoded) return unexpected(EncoderError::opus(std::move(encoded).error()));
    packet = *encoded;
  }

  const auto now = now_();
  // Interval mode: once the due time has passed, the next one is one interval later, or one
  // interval from now if that is still behind. With a 100 ms interval, due at 1000 ms and now at
  // 1350 ms, 1100 is behind, so the next is 1450 ms rather than a run of catch-up sends.
  if (next_position_due_ && *next_position_due_ < now) {
    next_position_due_ = saturating_add(*next_position_due_, *interval_);
    if (*next_position_due_ < now) next_position_due_ = saturating_add(now, *interval_);
    positions_dirty_ = false;
  } else {
    // Otherwise a datagram goes out only with audio or with positions changed since the last one;
    // the dirty flag is consumed either way.
    bool dirty = std::exchange(positions_dirty_, false);
    if (!packet && !dirty) return std::optional<size_t>();
  }

  wire::MediaHeader header{peer_id_, positions_};
  wire::Datagram datagram;
  if (packet) {
    datagram.value = wire::Datagram::Audio{
        header, wire::AudioPacket{packet->sequence_number, packet->timestamp, packet->ssrc_id, packet->is_end_of_spurt,
                                  packet->payload}};
  } else {
    datagram.value = wire::Datagram::HeaderOnly{header};
  }
  size_t prefix = 0;
  // The stream id byte is written only when there is room for it, and the returned length counts
  // it.
  if (!out.empty()) {
    out[0] = 0;  // the HTTP/3 datagram quarter stream id
    prefix = 1;
  }
  auto written = wire::Datagram::encode_into(datagram, out.subspan(prefix));
  if (!written) return unexpected(EncoderError::datagram_write(std::string(written.error().message())));
  return std::optional<size_t>(prefix + *written);
}

Expected<void, EncoderError> AudioEncoder::set_position(const wire::Position& position) {
  size_t i = 0;
  while (i < positions_.size() && positions_[i].channel < position.channel) ++i;
  if (i < positions_.size() && positions_[i].channel == position.channel) {
    positions_[i] = position;
  } else {
    // A full list refuses a new channel but still accepts replacements.
    if (positions_.full()) return unexpected(EncoderError::position_limit());
    positions_.push_back(position);
    for (size_t k = positions_.size() - 1; k > i; --k) std::swap(positions_[k], positions_[k - 1]);
  }
  // In interval mode the change is carried by the next scheduled update instead.
  if (!interval_) positions_dirty_ = true;
  return {};
}

void AudioEncoder::clear_position(uint8_t channel) {
  wire::PositionList kept;
  // Rebuilding keeps the order of the others; an absent channel leaves the list as it was but
  // still marks it changed.
  for (const auto& p : positions_) {
    if (p.channel != channel) kept.push_back(p);
  }
  positions_ = kept;
  if (!interval_) positions_dirty_ = true;
}

std::string AudioEncoder::dump() const {
  return json::Object()
      .set("encoder", codec_.dump())
      .set("pipeline", pipeline_->dump())
      .set("queue", json::Object()
                        .set("entries", json::unsigned_integer(queue_.size()))
                        .set("size", json::unsigned_integer(queue_.size() * kBlockSamples))
                        .str())
      .set("sample_rate", json::unsigned_integer(resampler_.sample_rate()))
      .set("stereo", json::boolean(resampler_.stereo()))
      .str();
}

}  // namespace lumo::audio
