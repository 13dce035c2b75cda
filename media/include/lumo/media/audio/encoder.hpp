#pragma once
// The sending half of the audio engine: caller samples in, voice datagrams out.
//
// push() cuts samples into 20 ms blocks at 48 kHz stereo and queues them. Each pop() takes
// queued blocks through the effect pipeline, encodes the first one worth sending and writes one
// datagram (a zero byte, then the media datagram) into the caller's buffer. While the pipeline
// marks blocks silent the encoder stops sending, sending only the first silent block, flagged as
// the end of a talk spurt. The sender's positions (one per channel, at most 12) ride in every
// datagram and go out alone when they change or, with an interval configured, periodically.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/position.hpp"
#include "lumo/media/audio/opus.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"
#include "lumo/media/audio/resampler.hpp"

namespace lumo::audio {

struct EncoderConfig {
  // Period for re-sending positions without audio; none for no periodic re-send.
  std::optional<std::chrono::milliseconds> position_update_interval;
  uint32_t sample_rate = 48000;
  uint32_t bitrate_bps = 32000;
  int32_t packet_loss_perc = 0;
  bool stereo = false;
  bool application_voip = true;
};

enum class EncoderErrorKind { Opus, DatagramWrite, Pipeline, PositionLimit, Resampler };
inline constexpr ErrorRow<EncoderErrorKind> kEncoderErrorRows[] = {
    {EncoderErrorKind::Opus, "Opus", "{}", ErrorForm::Quoted},
    {EncoderErrorKind::DatagramWrite, "DatagramWrite", "failed to encode packet; {}", ErrorForm::Quoted},
    {EncoderErrorKind::Pipeline, "Pipeline", "{}", ErrorForm::Quoted},
    {EncoderErrorKind::PositionLimit, "PositionLimit", "position limit reached ({})", ErrorForm::Own},
    {EncoderErrorKind::Resampler, "Resampler", "{}", ErrorForm::Quoted},
};

class EncoderError final : public KindError<kEncoderErrorRows> {
 public:
  EncoderError() : KindError(Kind::Opus) {}
  static EncoderError opus(const OpusError& e) { return EncoderError(Kind::Opus, OwnText{e.message()}); }
  static EncoderError datagram_write(std::string writer_message) {
    return EncoderError(Kind::DatagramWrite, OwnText{std::move(writer_message)});
  }
  static EncoderError pipeline(const PipelineError& e) { return EncoderError(Kind::Pipeline, OwnText{e.message()}); }
  static EncoderError position_limit() { return EncoderError(Kind::PositionLimit); }
  // The input rate cannot be converted.
  static EncoderError resampler(const ResamplerError& e) { return EncoderError(Kind::Resampler, OwnText{e.message()}); }

 private:
  using KindError::KindError;
  std::string own_message(std::string_view text) const override;
};

class AudioEncoder {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  // `now` replaces the monotonic clock (tests). An input rate that cannot be converted is
  // refused (Resampler).
  static Expected<AudioEncoder, EncoderError> create(uint32_t peer_id, const EncoderConfig& config, NowFn now = {});

  // Never fails.
  void push(std::span<const float> samples);

  // The length of the datagram written at the front of `out`, nothing when no datagram is due,
  // or the error. The bindings call it until it returns nothing.
  Expected<std::optional<size_t>, EncoderError> pop(std::span<uint8_t> out);

  Expected<void, EncoderError> set_position(const wire::Position& position);
  void clear_position(uint8_t channel);

  bool is_silent() const { return codec_.is_silent(); }
  std::string dump() const;

  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  uint32_t sample_rate() const { return resampler_.sample_rate(); }
  bool stereo() const { return resampler_.stereo(); }
  uint32_t peer_id() const { return peer_id_; }
  const wire::PositionList& positions() const { return positions_; }
  size_t queued_blocks() const { return queue_.size(); }
  const PacketEncoder& codec() const { return codec_; }
  PacketEncoder& codec() { return codec_; }

 private:
  AudioEncoder(IngressResampler resampler, PacketEncoder codec, const EncoderConfig& config, uint32_t peer_id,
               NowFn now);

  IngressResampler resampler_;
  std::deque<AudioBlock> queue_;
  PacketEncoder codec_;
  std::shared_ptr<Pipeline> pipeline_;
  uint32_t peer_id_;
  wire::PositionList positions_;  // sorted by channel, one per channel
  std::optional<std::chrono::milliseconds> interval_;
  std::optional<Clock::time_point> next_position_due_;
  bool positions_dirty_ = false;
  NowFn now_;
};

// tp + d, or the latest representable time when that would overflow.
AudioEncoder::Clock::time_point saturating_add(AudioEncoder::Clock::time_point tp, std::chrono::milliseconds d);

}  // namespace lumo::audio
