/*
 * Converts audio between callers' sample rates and the engine rate with libsamplerate. Resampler
 * wraps one streaming converter, or plain copying when the caller already uses the engine rate.
 * IngressResampler turns caller samples into full engine-rate AudioBlocks, spreading mono to
 * stereo. EgressResampler fills caller buffers from engine blocks pulled through a callback,
 * downmixing to mono when asked. Both keep leftover samples between calls, so each must be fed one
 * continuous stream.
 */
#include "lumo/media/audio/resampler.hpp"

#include <samplerate.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>

#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/log_targets.hpp"

namespace lumo::audio {
namespace {

constexpr std::string_view kTarget = log::target::kAudioResampler;
// Caller samples are copied through a stack buffer of this many samples (a whole number of
// frames for mono and stereo), where non-finite values become 0.
constexpr size_t kChunk = 2048;

}  // namespace

std::string ResamplerError::message() const {
  if (refused_rate) {
    return lumo::format("sample rate {} Hz cannot be converted; rates from {} to {} Hz are accepted", *refused_rate,
                        kLowestCallerRate, kHighestCallerRate);
  }
  const char* text = (code >= 0 && code <= 23) ? src_strerror(code) : nullptr;
  return text ? std::string(text) : std::string("unknown error");
}

// ---- Resampler ----

Expected<Resampler, ResamplerError> Resampler::create(uint32_t caller_rate, uint32_t channels, double ratio) {
  // At the engine rate there is no converter, and process only copies.
  if (caller_rate == kEngineRate) return Resampler(nullptr, channels, ratio);
  // The converter would refuse every call with this ratio.
  if (!src_is_valid_ratio(ratio)) return unexpected(ResamplerError::unconvertible_rate(caller_rate));
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, static_cast<int>(channels), &error);
  // When the converter state cannot be created, std::bad_alloc is thrown instead of returning an
  // error value.
  if (!state) throw std::bad_alloc();
  return Resampler(state, channels, ratio);
}

Resampler::~Resampler() {
  if (state_) src_delete(state_);
}

Resampler::Resampler(Resampler&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), channels_(other.channels_), ratio_(other.ratio_) {}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
  if (this != &other) {
    if (state_) src_delete(state_);
    state_ = std::exchange(other.state_, nullptr);
    channels_ = other.channels_;
    ratio_ = other.ratio_;
  }
  return *this;
}

// Both counts are in samples, frames times channels. end_of_input stays 0, so the converter may
// hold some input in its own state across calls.
Expected<Resampler::Counts, ResamplerError> Resampler::process(std::span<const float> input, std::span<float> output) {
  // Copies as many samples as both views hold: 1000 in with room for 960 gives used 960 and
  // produced 960.
  if (!state_) {
    size_t n = std::min(input.size(), output.size());
    if (n) std::memcpy(output.data(), input.data(), n * sizeof(float));
    return Counts{n, n};
  }
  // Frame counts go to libsamplerate as 32-bit values: larger views are converted in part.
  auto frames = [&](size_t samples) { return static_cast<long>(std::min<size_t>(samples / channels_, INT32_MAX)); };
  SRC_DATA data{};
  data.data_in = input.data();
  data.data_out = output.data();
  data.input_frames = frames(input.size());
  data.output_frames = frames(output.size());
  data.end_of_input = 0;
  data.src_ratio = ratio_;
  int error = src_process(state_, &data);
  if (error != 0) return unexpected(ResamplerError{error, std::nullopt});
  return Counts{static_cast<size_t>(data.input_frames_used) * channels_,
                static_cast<size_t>(data.output_frames_gen) * channels_};
}

// ---- IngressResampler ----

Expected<IngressResampler, ResamplerError> IngressResampler::create(uint32_t sample_rate, bool stereo) {
  log::debug(kTarget, "creating ingress resampler with {} Hz (stereo: {})", sample_rate, stereo);
  // The ratio is engine rate over caller rate, e.g. 48000 / 44100 ≈ 1.088 for a 44.1 kHz caller.
  auto resampler = Resampler::create(sample_rate, stereo ? 2 : 1,
                                     static_cast<double>(kEngineRate) / static_cast<double>(sample_rate));
  if (!resampler) return unexpected(std::move(resampler).error());
  return IngressResampler(std::move(resampler).value(), sample_rate, stereo);
}

// A mono ingress fills only the second half of each block, starting at kMonoHalf, which leaves
// room to spread it to interleaved stereo in place.
IngressResampler::IngressResampler(Resampler resampler, uint32_t sample_rate, bool stereo)
    : resampler_(std::move(resampler)), fill_(stereo ? 0 : kMonoHalf), sample_rate_(sample_rate), stereo_(stereo) {}

void IngressResampler::reset_pending() {
  pending_ = AudioBlock();
  fill_ = stereo_ ? 0 : kMonoHalf;
}

// Returns a block each time one fills, with input advanced past what was consumed; callers call
// again with the same span until it returns nullopt. A partly filled block waits in pending_ for
// the next push.
std::optional<AudioBlock> IngressResampler::next_block(std::span<const float>& input) {
  float chunk[kChunk];
  while (!input.empty()) {
    // Carried samples first, then as much input as fits, with non-finite values made 0.
    size_t carried = carry_len_;
    std::copy(carry_, carry_ + carried, chunk);
    size_t taken = std::min(input.size(), kChunk - carried);
    for (size_t i = 0; i < taken; ++i) {
      float s = input[i];
      chunk[carried + i] = std::isfinite(s) ? s : 0.0f;
    }
    size_t total = carried + taken;

    auto samples = pending_.samples();
    auto counts = resampler_.process(std::span<const float>(chunk, total), samples.subspan(fill_));
    if (!counts) {
      carry_len_ = 0;
      return std::nullopt;  // the rest of this push is dropped
    }
    auto [used, produced] = *counts;
    // Used samples come out of the carry first, and only the part beyond it advances input. When
    // fewer than the carried samples were used, the rest shifts to the front of carry_, and the
    // same input is read again on the next pass.
    if (used >= carried) {
      input = input.subspan(used - carried);
      carry_len_ = 0;
    } else {
      std::copy(carry_ + used, carry_ + carried, carry_);
      carry_len_ = carried - used;
    }
    fill_ += produced;

    // Spreading runs front to back. Sample i is read from kMonoHalf + i before being written to 2i
    // and 2i + 1, and those writes never reach a position not yet read.
    if (fill_ == kBlockSamples) {
      if (!stereo_) {
        for (size_t i = 0; i < kMonoHalf; ++i) {
          float s = samples[kMonoHalf + i] * kSpreadGain;
          samples[2 * i] = s;
          samples[2 * i + 1] = s;
        }
      }
      AudioBlock done = std::move(pending_);
      reset_pending();
      return done;
    }
    // With no progress, fewer samples than one frame (for example a single float in stereo) are
    // carried and the input is marked consumed. Otherwise the loop stops and the input is left for
    // the next call.
    if (used == 0 && produced == 0) {
      // Less than one frame is left: keep it for the next push.
      if (total < resampler_.channels()) {
        std::copy(chunk, chunk + total, carry_);
        carry_len_ = total;
        input = input.subspan(input.size());
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// ---- EgressResampler ----

Expected<EgressResampler, ResamplerError> EgressResampler::create(uint32_t sample_rate, bool stereo) {
  log::debug(kTarget, "creating egress resampler with {} Hz (stereo: {})", sample_rate, stereo);
  // The ratio is caller rate over engine rate, e.g. 44100 / 48000 = 0.91875 for 44.1 kHz output.
  auto resampler = Resampler::create(sample_rate, stereo ? 2 : 1,
                                     static_cast<double>(sample_rate) / static_cast<double>(kEngineRate));
  if (!resampler) return unexpected(std::move(resampler).error());
  return EgressResampler(std::move(resampler).value(), sample_rate, stereo);
}

EgressResampler::EgressResampler(Resampler resampler, uint32_t sample_rate, bool stereo)
    : resampler_(std::move(resampler)), sample_rate_(sample_rate), stereo_(stereo) {}

// Feeds the unconsumed part of the held block. The block is released once fully consumed, when the
// converter makes no progress, or on error.
Expected<size_t, std::string> EgressResampler::drain_buffered(std::span<float> output) {
  auto input = buffered_->samples().subspan(consumed_, valid_ - consumed_);
  auto counts = resampler_.process(input, output);
  if (!counts) {
    buffered_.reset();
    return unexpected(counts.error().message());
  }
  consumed_ += counts->used;
  if (consumed_ >= valid_ || (counts->used == 0 && counts->produced == 0)) buffered_.reset();
  return counts->produced;
}

// Fills all of output and returns whether every block used for it was silent. Samples come first
// from the tail of a frame split by the previous call, then from a partly consumed block, then
// from new blocks pulled from source. When earlier leftovers are used, their block's silence flag
// counts too.
Expected<bool, std::string> EgressResampler::fill(std::span<float> output, Source source) {
  const size_t n = output.size();
  const bool had_rest = tail_pos_ < tail_len_ || buffered_.has_value();
  // An empty request with nothing pending reports silence without pulling a block.
  if (!had_rest && n == 0) return true;
  bool silent = had_rest ? last_silent_ : true;

  size_t pos = 0;
  while (pos < n && tail_pos_ < tail_len_) output[pos++] = tail_[tail_pos_++];

  const size_t channels = resampler_.channels();
  float frame[2];
  while (pos < n) {
    size_t remaining = n - pos;
    // Less than one frame of room: convert one whole frame aside and keep what does not fit.
    bool partial = resampler_.has_converter() && remaining < channels;
    std::span<float> target = partial ? std::span<float>(frame, channels) : output.subspan(pos);
    size_t produced = 0;
    if (buffered_) {
      auto r = drain_buffered(target);
      if (!r) return unexpected(std::move(r).error());
      produced = *r;
    } else {
      auto pulled = source();
      if (!pulled) return unexpected(std::move(pulled).error());
      AudioBlock block = std::move(pulled).value();
      last_silent_ = block.is_silent;
      silent = silent && block.is_silent;
      auto samples = block.samples();
      size_t len = kBlockSamples;
      if (!stereo_) {
        // Each mono sample i reads positions 2i and 2i + 1, both at or after i, so the in-place
        // downmix never overwrites a sample it still has to read.
        for (size_t i = 0; i < kMonoHalf; ++i) samples[i] = (samples[2 * i] * kDownmixGain + samples[2 * i + 1] * kDownmixGain) * 0.5f;
        len = kMonoHalf;
      }
      auto counts = resampler_.process(samples.first(len), target);
      if (!counts) return unexpected(counts.error().message());
      // A block that is not fully consumed is kept for the following passes instead of losing its
      // remaining samples.
      if (counts->used < len) {
        buffered_ = std::move(block);
        consumed_ = counts->used;
        valid_ = len;
      }
      produced = counts->produced;
    }
    if (partial) {
      // When no whole frame came out, the loop runs again. Once one does, its first remaining
      // samples finish output and the rest wait in tail_: in stereo with one slot left, the first
      // float goes to output and the second becomes a one-sample tail.
      if (produced == channels) {
        std::copy(frame, frame + remaining, output.begin() + static_cast<ptrdiff_t>(pos));
        std::copy(frame + remaining, frame + channels, tail_);
        tail_len_ = channels - remaining;
        tail_pos_ = 0;
        pos = n;
      }
    } else {
      pos += produced;
    }
  }
  return silent;
}

}  // namespace lumo::audio
