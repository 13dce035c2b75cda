#pragma once
// The adapter over the WebRTC audio processing module (echo canceller, noise suppression, gain
// control, high-pass filter, transient suppression). It hides the module behind one packed
// 8-byte configuration and 10 ms frames of 48 kHz interleaved stereo float audio.
//
// No locking of its own: the owner serialises every call (the effect pipeline's lock does).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "lumo/common/expected.hpp"

namespace lumo::apm {

// Samples of one frame: 480 stereo frames (10 ms at 48 kHz), interleaved.
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr int kSampleRate = 48000;
inline constexpr int kChannels = 2;

// Values of the gain-controller byte and the two "none" bytes.
inline constexpr uint8_t kGainControllerV1 = 0;
inline constexpr uint8_t kGainControllerV2 = 1;
inline constexpr uint8_t kGainControllerNone = 2;
inline constexpr uint8_t kNone = 0xff;

// Eight settings in one 64-bit value, byte n in bits 8n..8n+7:
//   0 capture level adjustment (0/1)   4 pre-amplifier (0/1)
//   1 high-pass filter (0/1)           5 gain controller: 2 none, odd V2, other even V1
//   2 transient suppression (0/1)      6 detection-stage mode 0..3, 0xff off
//   3 echo canceller (0/1)             7 noise suppression level 0..3, 0xff off
// A byte of 0/1 kind counts as on when it is not 0.
struct ApmConfig {
  uint64_t packed = 0;

  static constexpr ApmConfig from_bytes(const std::array<uint8_t, 8>& bytes) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return ApmConfig{value};
  }
  constexpr uint8_t byte(std::size_t n) const { return static_cast<uint8_t>(packed >> (8 * n)); }
  constexpr std::array<uint8_t, 8> bytes() const {
    std::array<uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = byte(i);
    return out;
  }

  constexpr uint8_t capture_level_adjustment_enabled() const { return byte(0); }
  constexpr uint8_t high_pass_filter_enabled() const { return byte(1); }
  constexpr uint8_t transient_suppression_enabled() const { return byte(2); }
  constexpr uint8_t echo_canceller_enabled() const { return byte(3); }
  constexpr uint8_t pre_amplifier_enabled() const { return byte(4); }
  constexpr uint8_t gain_controller_version() const { return byte(5); }
  constexpr uint8_t voice_activity_detection_mode() const { return byte(6); }
  constexpr uint8_t noise_suppression_level() const { return byte(7); }

  friend constexpr bool operator==(ApmConfig a, ApmConfig b) { return a.packed == b.packed; }
};

// The module's result codes; success is a separate outcome.
enum class ApmProcessorError : uint8_t {
  NoError = 0,
  Unspecified = 1,
  CreationFailed = 2,
  UnsupportedComponent = 3,
  UnsupportedFunction = 4,
  NullPointer = 5,
  BadParameter = 6,
  BadSampleRate = 7,
  BadDataLength = 8,
  BadNumberChannels = 9,
  File = 10,
  StreamParameterNotSet = 11,
  NotEnabled = 12,
  BadStreamParameter = 13,
};

// Display text ("The data length is invalid"); a code outside the table reads as code 1.
std::string_view message(ApmProcessorError code);
// Debug name ("BadDataLength"); a code outside the table reads as code 1.
std::string_view name(ApmProcessorError code);
// The code for one of the module's integer results: r in -13..0 gives -r, anything else 1.
ApmProcessorError code_from_module_result(int result);

// A duration as whole seconds and nanoseconds.
struct StreamDelay {
  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;
};

// The delay in whole milliseconds as the module takes it: seconds x 1000 + nanoseconds div 10^6;
// 2^31 ms or more becomes 0.
int stream_delay_ms(StreamDelay delay);
// A delay of `ms` milliseconds as a duration.
constexpr StreamDelay stream_delay_from_ms(uint64_t ms) {
  return StreamDelay{ms / 1000, static_cast<uint32_t>((ms % 1000) * 1000000)};
}

using FrameResult = Expected<void, ApmProcessorError>;

class ApmProcessor {
 public:
  // Builds the module from `config` and initialises all four streams for 48 kHz stereo. The
  // echo canceller is injected only while the configuration enables it. Creation reports no
  // error of its own. The first processor of the process silences the module's logging.
  static std::unique_ptr<ApmProcessor> create(ApmConfig config);
  ~ApmProcessor();
  ApmProcessor(const ApmProcessor&) = delete;
  ApmProcessor& operator=(const ApmProcessor&) = delete;

  // Applies `config` to the running module; switching the echo canceller on or off rebuilds
  // the module with the same stream formats and the last stream delay. Then switches the
  // detection stage on with mode byte 6, or off for 0xff.
  void apply_config(ApmConfig config);

  // One 10 ms frame (exactly kFrameSamples interleaved samples) through the capture (near-end)
  // path, in place. A wrong length is BadDataLength; on any failure the slice is untouched.
  FrameResult process_capture(std::span<float> frame);
  // The same through the render (far-end) path.
  FrameResult process_render(std::span<float> frame);

  // Passes the delay between render and capture to the module (see stream_delay_ms). The
  // module's answer is not reported.
  void set_stream_delay(StreamDelay delay);

  ApmConfig config() const;
  // The last delay passed to the module, in milliseconds; nothing before the first.
  std::optional<int> stream_delay_ms() const;

  struct Impl;
  // For tests inside this library's folder.
  Impl& impl() { return *impl_; }

 private:
  explicit ApmProcessor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo::apm
