#pragma once
// The unit of audio inside the engine: 20 ms at 48 kHz, two interleaved channels.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace lumo::audio {

inline constexpr uint32_t kEngineRate = 48000;
inline constexpr size_t kBlockSamples = 1920;  // 960 frames x 2 channels
inline constexpr size_t kMonoHalf = 960;       // samples of one channel in a block
inline constexpr float kSpreadGain = 0.70710677f;
inline constexpr float kDownmixGain = 1.4142135f;

// 20 ms of stereo audio at 48 kHz. Blocks are moved, never shared; whoever holds one may change
// its samples in place. A moved-from block has no samples and must not be used.
class AudioBlock {
 public:
  // A zeroed block that is not silent.
  AudioBlock() : samples_(new float[kBlockSamples]()) {}

  AudioBlock(AudioBlock&&) noexcept = default;
  AudioBlock& operator=(AudioBlock&&) noexcept = default;
  AudioBlock(const AudioBlock&) = delete;
  AudioBlock& operator=(const AudioBlock&) = delete;

  std::span<float, kBlockSamples> samples() { return std::span<float, kBlockSamples>(samples_.get(), kBlockSamples); }
  std::span<const float, kBlockSamples> samples() const {
    return std::span<const float, kBlockSamples>(samples_.get(), kBlockSamples);
  }

  // Set by the voice-activity effect on the blocks it releases and by the decoder for silence;
  // the encoder reads it to decide what to send.
  bool is_silent = false;

 private:
  std::unique_ptr<float[]> samples_;
};

}  // namespace lumo::audio
