#pragma once
// Where the caller's format (any sample rate, mono or stereo) meets the engine's (48 kHz
// stereo 20 ms blocks). Rate conversion uses libsamplerate's medium-quality sinc converter; at
// 48 kHz no converter exists and samples are copied.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "lumo/common/expected.hpp"
#include "lumo/media/audio/block.hpp"
#include "lumo/media/audio/function_ref.hpp"

struct SRC_STATE_tag;

namespace lumo::audio {

// The caller rates that can be converted: libsamplerate refuses a ratio beyond 256 either way,
// so the limits are 48000 / 256 = 187.5 Hz and 48000 * 256 Hz.
inline constexpr uint32_t kLowestCallerRate = 188;
inline constexpr uint32_t kHighestCallerRate = kEngineRate * 256;

// A converter failure with libsamplerate's text, or a caller rate refused when a resampler is
// made.
struct ResamplerError {
  int code = 0;                         // libsamplerate's error code
  std::optional<uint32_t> refused_rate;  // set for a caller rate that cannot be converted

  static ResamplerError unconvertible_rate(uint32_t rate) { return ResamplerError{0, rate}; }
  // libsamplerate's text, or "sample rate 7 Hz cannot be converted; rates from 188 to
  // 12288000 Hz are accepted".
  std::string message() const;
};

// One sample-rate converter with a fixed ratio (output rate / input rate).
class Resampler {
 public:
  // A converter exists only when `caller_rate` is not 48000; a rate whose ratio libsamplerate
  // refuses is refused here, not left to fail every conversion later.
  static Expected<Resampler, ResamplerError> create(uint32_t caller_rate, uint32_t channels, double ratio);
  ~Resampler();
  Resampler(Resampler&& other) noexcept;
  Resampler& operator=(Resampler&& other) noexcept;
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  struct Counts {
    size_t used;      // input samples consumed
    size_t produced;  // output samples written
  };
  // Converts as much as fits. With a converter the counts are whole frames; a frame count above
  // 2^31 - 1 is converted in part (callers loop).
  Expected<Counts, ResamplerError> process(std::span<const float> input, std::span<float> output);

  uint32_t channels() const { return channels_; }
  bool has_converter() const { return state_ != nullptr; }

 private:
  Resampler(SRC_STATE_tag* state, uint32_t channels, double ratio) : state_(state), channels_(channels), ratio_(ratio) {}

  SRC_STATE_tag* state_ = nullptr;
  uint32_t channels_;
  double ratio_;
};

// Caller samples in, complete 48 kHz stereo blocks out.
class IngressResampler {
 public:
  // Fails for a rate outside kLowestCallerRate..=kHighestCallerRate.
  static Expected<IngressResampler, ResamplerError> create(uint32_t sample_rate, bool stereo);

  // The next complete block made from `input` (advanced past what was taken), or nothing when
  // the input ran out first; the rest stays pending for the next call. Callers loop until it
  // returns nothing. Non-finite samples are taken as 0. A conversion failure drops the rest of
  // `input` (it is left as it was and nothing is returned).
  std::optional<AudioBlock> next_block(std::span<const float>& input);

  uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  IngressResampler(Resampler resampler, uint32_t sample_rate, bool stereo);
  void reset_pending();

  AudioBlock pending_;
  Resampler resampler_;
  size_t fill_;
  uint32_t sample_rate_;
  bool stereo_;
  // Samples of an incomplete frame (a stereo push of odd length), carried to the next push.
  float carry_[2] = {0, 0};
  size_t carry_len_ = 0;
};

// 48 kHz stereo blocks in, caller samples out.
class EgressResampler {
 public:
  using Source = FunctionRef<Expected<AudioBlock, std::string>()>;

  // Fails for a rate outside kLowestCallerRate..=kHighestCallerRate.
  static Expected<EgressResampler, ResamplerError> create(uint32_t sample_rate, bool stereo);

  // Writes all of `output`, pulling blocks from `source` as needed. Returns true only when every
  // block that contributed samples was silent, or the error text of the source or converter.
  Expected<bool, std::string> fill(std::span<float> output, Source source);

  uint32_t sample_rate() const { return sample_rate_; }
  bool stereo() const { return stereo_; }

 private:
  EgressResampler(Resampler resampler, uint32_t sample_rate, bool stereo);
  // Converts from the buffered block into `output`; returns samples produced or an error.
  Expected<size_t, std::string> drain_buffered(std::span<float> output);

  Resampler resampler_;
  std::optional<AudioBlock> buffered_;
  size_t consumed_ = 0;
  size_t valid_ = 0;
  uint32_t sample_rate_;
  bool stereo_;
  bool last_silent_ = true;
  // Samples of a frame that only partly fitted the last output, written first by the next fill.
  float tail_[2] = {0, 0};
  size_t tail_len_ = 0;
  size_t tail_pos_ = 0;
};

}  // namespace lumo::audio
