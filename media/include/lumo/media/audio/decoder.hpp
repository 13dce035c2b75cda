#pragma once
// The receiving half of the audio engine: voice datagrams in, caller samples out.
//
// push() takes one received datagram, remembers the sender's peer id and positions and hands
// the audio packet to the jitter buffer. pop() fills a buffer of any size at the caller's rate
// and layout, pulling 20 ms blocks from the jitter buffer through the Opus decoder and the
// effect pipeline, and reports whether everything it returned was silence.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/position.hpp"
#include "lumo/media/audio/opus.hpp"
#include "lumo/media/audio/pipeline/pipeline.hpp"
#include "lumo/media/audio/resampler.hpp"

namespace lumo::audio {

enum class DecoderErrorKind { Opus, Decode, Resampler };
inline constexpr ErrorRow<DecoderErrorKind> kDecoderErrorRows[] = {
    {DecoderErrorKind::Opus, "Opus", "{}", ErrorForm::Quoted},
    {DecoderErrorKind::Decode, "Decode", "failed to decode packet; {}", ErrorForm::Quoted},
    {DecoderErrorKind::Resampler, "Resampler", "{}", ErrorForm::Quoted},
};

class DecoderError final : public KindError<kDecoderErrorRows> {
 public:
  DecoderError() : KindError(Kind::Decode) {}
  static DecoderError opus(const OpusError& e) { return DecoderError(Kind::Opus, OwnText{e.message()}); }
  static DecoderError decode(std::string inner) { return DecoderError(Kind::Decode, OwnText{std::move(inner)}); }
  // The output rate cannot be converted.
  static DecoderError resampler(const ResamplerError& e) { return DecoderError(Kind::Resampler, OwnText{e.message()}); }

  // The Opus error's message, what failed to decode, or the refused rate's message.
  const std::string& inner() const { return own_text(); }

 private:
  using KindError::KindError;
};

class AudioDecoder {
 public:
  // The jitter buffer logs when LUMO_JITTER_LOG is set. An output rate that cannot be converted
  // is refused (Resampler).
  static Expected<AudioDecoder, DecoderError> create(uint32_t sample_rate, bool stereo);
  static Expected<AudioDecoder, DecoderError> create(uint32_t sample_rate, bool stereo, JitterBuffer jitter);

  // Whether the positions changed. A failed push stores nothing.
  Expected<bool, DecoderError> push(std::span<const uint8_t> datagram);
  // Fills all of `out`; true when every block that contributed was silent.
  Expected<bool, DecoderError> pop(std::span<float> out);

  uint64_t active_channels() const;
  bool is_silent() const { return !codec_.jitter().playing(); }
  std::string dump() const;

  uint32_t peer_id() const { return peer_id_; }
  uint32_t ssrc_id() const { return ssrc_id_; }
  const wire::PositionList& positions() const { return positions_; }
  const std::shared_ptr<Pipeline>& pipeline() const { return pipeline_; }
  uint32_t sample_rate() const { return resampler_.sample_rate(); }
  bool stereo() const { return resampler_.stereo(); }
  const PacketDecoder& codec() const { return codec_; }

  // Blocks pulled without one leaving the pipeline before a pop gives up.
  static constexpr int kMaxPipelineTries = 100;

 private:
  AudioDecoder(PacketDecoder codec, EgressResampler resampler);

  PacketDecoder codec_;
  EgressResampler resampler_;
  std::shared_ptr<Pipeline> pipeline_;
  uint32_t peer_id_ = 0;
  uint32_t ssrc_id_ = 0;
  wire::PositionList positions_;
};

}  // namespace lumo::audio
