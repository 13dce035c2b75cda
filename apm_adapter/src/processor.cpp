/*
 * Maps the packed configuration onto the WebRTC audio processing module and drives it one frame at
 * a time. Both create and apply_config build the module through build_module and module_config.
 * apply_config rebuilds the module only when the echo-canceller byte flips or no module exists;
 * otherwise it applies the new configuration in place, and after a rebuild it restores the
 * recorded stream delay. Each frame is split from interleaved stereo into two planar halves of a
 * scratch buffer and processed in place by the module. The detection stage may then score it, and
 * the result is copied back only on success. Error texts, names and the delay conversion are table
 * lookups and integer arithmetic.
 */
#include "lumo/apm_adapter/processor.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "api/audio/echo_canceller3_config.h"
#include "api/audio/echo_canceller3_factory.h"
#include "module.hpp"
#include "rtc_base/logging.h"

namespace lumo::apm {

namespace {

// Stereo frames in one 10 ms frame; this is also the length of each planar half of the scratch
// buffer and the resampler's input length.
constexpr std::size_t kChannelFrames = kFrameSamples / 2;  // 480
// The resampler's output length: 480 input frames at 48 kHz become 80 at 8 kHz, a 6:1 ratio.
constexpr std::size_t kDetectionFrames = 80;               // 10 ms at 8 kHz
constexpr int kDetectionRate = 8000;

// Indexed by the numeric error code, so the order must follow ApmProcessorError; entry 1 is also
// the text shown for any out-of-range code.
constexpr std::array<std::string_view, 14> kMessages = {
    "Ok",
    "The given chunk size is not valid",
    "Creation failed",
    "This component is not supported",
    "This function is not supported",
    "Null pointer in one of the buffers encountered",
    "The given parameter is invalid",
    "The given sample rate is not valid",
    "The data length is invalid",
    "Invalid number of channels",
    "File error",
    "The parameter on the stream is not set",
    "Not enabled",
    "The given stream parameter is invalid",
};

// Indexed the same way as kMessages; both tables keep 14 entries in enum order.
constexpr std::array<std::string_view, 14> kNames = {
    "NoError",     "Unspecified",   "CreationFailed",    "UnsupportedComponent", "UnsupportedFunction",
    "NullPointer", "BadParameter",  "BadSampleRate",     "BadDataLength",        "BadNumberChannels",
    "File",        "StreamParameterNotSet", "NotEnabled", "BadStreamParameter",
};

// Folds any value outside the tables to 1, so a code cast from 14 or 255 reads index 1 and neither
// lookup goes past the end.
std::size_t table_index(ApmProcessorError code) {
  const auto i = static_cast<std::size_t>(code);
  return i < kMessages.size() ? i : 1;
}

// All four streams share this one format, 48 kHz with two channels, which matches the 960-sample
// interleaved frame.
webrtc::StreamConfig stream_config() { return webrtc::StreamConfig(kSampleRate, kChannels); }

// The module logs to stderr unless told otherwise; nothing of ours reads those lines.
void silence_module_logging() {
  // The flag makes the logging change run once per process, however many processors are created
  // and from whichever threads.
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_NONE); });
}

// A module for `config`, initialised for 48 kHz stereo on all four streams. The echo canceller
// factory goes in only when the echo canceller is on: once injected, the module runs it whatever
// the configuration says.
rtc::scoped_refptr<webrtc::AudioProcessing> build_module(ApmConfig config) {
  webrtc::AudioProcessingBuilder builder;
  builder.SetConfig(module_config(config));
  if (config.echo_canceller_enabled() != 0) {
    builder.SetEchoControlFactory(std::make_unique<webrtc::EchoCanceller3Factory>(webrtc::EchoCanceller3Config()));
  }
  // Create may yield no module; the null is kept and later shows up as CreationFailed from
  // process, or as a rebuild in apply_config.
  rtc::scoped_refptr<webrtc::AudioProcessing> module = builder.Create();
  if (module) {
    webrtc::ProcessingConfig streams;
    streams.input_stream() = stream_config();
    streams.output_stream() = stream_config();
    streams.reverse_input_stream() = stream_config();
    streams.reverse_output_stream() = stream_config();
    // Fixes every stream to the same format that later frames are passed with.
    module->Initialize(streams);
  }
  return module;
}

// A mode byte of 0xff only clears the on flag and keeps any built stage with its mode. Any other
// value builds the stage on first use and passes the byte as the mode. Detection is then on even
// when the detector refuses the mode, as it does for 9 in the tests.
void set_detection(ApmProcessor::Impl& impl, uint8_t mode) {
  if (mode == kNone) {
    impl.detection_on = false;
    return;
  }
  if (!impl.detection) impl.detection = std::make_unique<DetectionStage>();
  impl.detection->set_mode(mode);
  impl.detection_on = true;
}

enum class Path { Capture, Render };

// Shared by both paths. The length check comes before the module check, so a wrong length is
// reported even without a module. Both early returns leave the caller's slice untouched.
FrameResult process(ApmProcessor::Impl& impl, std::span<float> frame, Path path) {
  if (frame.size() != kFrameSamples) return unexpected(ApmProcessorError::BadDataLength);
  if (!impl.module) return unexpected(ApmProcessorError::CreationFailed);

  // Planar copy: channel 0 takes the even samples and channel 1 the odd ones, so frame[0] goes to
  // scratch[0] and frame[1] goes to scratch[480].
  std::array<float, kFrameSamples> scratch{};
  float* const channels[2] = {scratch.data(), scratch.data() + kChannelFrames};
  for (std::size_t i = 0; i < kChannelFrames; ++i) {
    channels[0][i] = frame[2 * i];
    channels[1][i] = frame[2 * i + 1];
  }
  const webrtc::StreamConfig streams = stream_config();
  int result;
  if (path == Path::Capture) {
    // Input and output get the same pointers, so the module processes the planar copy in place.
    result = impl.module->ProcessStream(channels, streams, streams, channels);
    // The stage reads channel 0 after the module has processed it and before the module's result
    // is checked.
    if (impl.detection_on) impl.detection->process(channels[0]);
  } else {
    result = impl.module->ProcessReverseStream(channels, streams, streams, channels);
  }
  const ApmProcessorError code = code_from_module_result(result);
  // Returning here skips the copy-back, which leaves the caller's slice unchanged on any module
  // failure.
  if (code != ApmProcessorError::NoError) return unexpected(code);
  // Re-interleaves the result: scratch[i] goes back to frame[2i] and scratch[480+i] to
  // frame[2i+1].
  for (std::size_t i = 0; i < kChannelFrames; ++i) {
    frame[2 * i] = channels[0][i];
    frame[2 * i + 1] = channels[1][i];
  }
  return {};
}

}  // namespace

std::string_view message(ApmProcessorError code) { return kMessages[table_index(code)]; }
std::string_view name(ApmProcessorError code) { return kNames[table_index(code)]; }

ApmProcessorError code_from_module_result(int result) {
  // The range check runs before the negation, so an input such as INT32_MIN is never negated. For
  // example, -8 becomes 8 (BadDataLength), while 1 and -14 become Unspecified.
  if (result >= -13 && result <= 0) return static_cast<ApmProcessorError>(-result);
  return ApmProcessorError::Unspecified;
}

int stream_delay_ms(StreamDelay delay) {
  constexpr uint64_t kLimit = uint64_t{1} << 31;
  // kLimit / 1000 + 1 is 2147484 seconds, which is already at least 2^31 ms, so such delays return
  // 0 before the multiplication could overflow 64 bits.
  if (delay.seconds >= kLimit / 1000 + 1) return 0;
  // Nanoseconds are cut to whole milliseconds: 1 s with 500000000 ns gives 1500, and 999999 ns
  // alone gives 0.
  const uint64_t ms = delay.seconds * 1000 + delay.nanoseconds / 1000000;
  // 2147483 s plus 647 ms gives 2147483647, the largest accepted value; one millisecond more
  // reaches 2^31 and yields 0.
  return ms >= kLimit ? 0 : static_cast<int>(ms);
}

webrtc::AudioProcessing::Config module_config(ApmConfig config) {
  using Config = webrtc::AudioProcessing::Config;
  Config c;
  // Both pipeline flags are set whatever the packed bytes say.
  c.pipeline.multi_channel_render = true;
  c.pipeline.multi_channel_capture = true;

  c.capture_level_adjustment.enabled = config.capture_level_adjustment_enabled() != 0;
  // The packed configuration carries only on/off for these stages; their gain factors are fixed at
  // 1.0.
  c.capture_level_adjustment.pre_gain_factor = 1.0f;
  c.capture_level_adjustment.post_gain_factor = 1.0f;

  c.high_pass_filter.enabled = config.high_pass_filter_enabled() != 0;
  c.high_pass_filter.apply_in_full_band = true;

  c.transient_suppression.enabled = config.transient_suppression_enabled() != 0;

  c.echo_canceller.enabled = config.echo_canceller_enabled() != 0;
  c.echo_canceller.mobile_mode = false;
  c.echo_canceller.enforce_high_pass_filtering = false;

  c.pre_amplifier.enabled = config.pre_amplifier_enabled() != 0;
  c.pre_amplifier.fixed_gain_factor = 1.0f;

  const uint8_t gain = config.gain_controller_version();
  c.gain_controller1.enabled = false;
  c.gain_controller2.enabled = false;
  // Byte 5 picks the controller. The value 2 leaves both off. Any odd value (1, 3, even 0xff)
  // selects the second controller with adaptive digital gain. Every other even value (0, 4, ...)
  // selects the first controller in adaptive digital mode. Both flags are cleared first, so at
  // most one ends up on.
  if (gain == kGainControllerNone) {
    // both off
  } else if (gain % 2 == 1) {
    auto& ad = c.gain_controller2.adaptive_digital;
    c.gain_controller2.enabled = true;
    ad.enabled = true;
    ad.headroom_db = 5.0f;
    ad.max_gain_db = 50.0f;
    ad.initial_gain_db = 15.0f;
    ad.max_gain_change_db_per_second = 6.0f;
    ad.max_output_noise_level_dbfs = -50.0f;
  } else {
    c.gain_controller1.enabled = true;
    c.gain_controller1.mode = Config::GainController1::kAdaptiveDigital;
    c.gain_controller1.target_level_dbfs = 16;
    c.gain_controller1.compression_gain_db = 3;
    c.gain_controller1.enable_limiter = true;
  }

  const uint8_t level = config.noise_suppression_level();
  c.noise_suppression.enabled = level != kNone;
  if (level != kNone) {
    // Levels above 3 clamp to 3, so a byte of 7 gives the same level as 3; only 0xff means off.
    c.noise_suppression.level = static_cast<Config::NoiseSuppression::Level>(std::min<uint8_t>(level, 3));
  }
  return c;
}

// ---- detection stage ----

DetectionStage::DetectionStage() : resampler_(kChannelFrames, kDetectionFrames), vad_(WebRtcVad_Create()) {
  // A failed Init frees the instance and leaves vad_ null, which turns set_mode and process into
  // no-ops.
  if (vad_ != nullptr && WebRtcVad_Init(vad_) != 0) {
    WebRtcVad_Free(vad_);
    vad_ = nullptr;
  }
}

DetectionStage::~DetectionStage() {
  if (vad_ != nullptr) WebRtcVad_Free(vad_);
}

void DetectionStage::set_mode(int mode) {
  // The mode is recorded only when the detector reports success, so a refused mode leaves the
  // previous one in place.
  if (vad_ != nullptr && WebRtcVad_set_mode(vad_, mode) == 0) mode_ = mode;
}

void DetectionStage::process(const float* channel0) {
  // Cleared first, so a missing detector, a short resample or a non-voice result each leave the
  // decision false.
  decision_ = false;
  if (vad_ == nullptr) return;
  std::array<float, kDetectionFrames> low{};
  // The resampler must return exactly 80 samples; any other count skips scoring for this frame.
  if (resampler_.Resample(channel0, kChannelFrames, low.data(), low.size()) != kDetectionFrames) return;
  std::array<int16_t, kDetectionFrames> pcm{};
  for (std::size_t i = 0; i < kDetectionFrames; ++i) {
    // Scales float audio to the 16-bit range and clamps it: 0.5 becomes 16384, and 1.0 becomes
    // 32767 rather than 32768.
    const float v = std::clamp(low[i] * 32768.0f, -32768.0f, 32767.0f);
    pcm[i] = static_cast<int16_t>(v);  // NaN stays out of the cast
  }
  // Only a result of 1 counts as voice; 0 and the detector's error result both give false.
  decision_ = WebRtcVad_Process(vad_, kDetectionRate, pcm.data(), pcm.size()) == 1;
}

// ---- processor ----

ApmProcessor::ApmProcessor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ApmProcessor::~ApmProcessor() = default;

std::unique_ptr<ApmProcessor> ApmProcessor::create(ApmConfig config) {
  // Runs before the module is built, so the logging setting already holds during creation.
  silence_module_logging();
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->module = build_module(config);
  // Records whether build_module injected the echo-canceller factory; apply_config compares
  // against this flag to decide on a rebuild.
  impl->has_echo_canceller = config.echo_canceller_enabled() != 0;
  set_detection(*impl, config.voice_activity_detection_mode());
  return std::unique_ptr<ApmProcessor>(new ApmProcessor(std::move(impl)));
}

void ApmProcessor::apply_config(ApmConfig config) {
  Impl& impl = *impl_;
  const bool echo = config.echo_canceller_enabled() != 0;
  // A rebuild is needed when the echo canceller flips, because the factory goes in only at build
  // time, or when no module exists. Otherwise the configuration is applied to the running module.
  if (echo != impl.has_echo_canceller || !impl.module) {
    impl.module = build_module(config);
    impl.has_echo_canceller = echo;
    // Only a delay set earlier is restored; with none set, the new module keeps its own default.
    if (impl.module && impl.stream_delay_ms) impl.module->set_stream_delay_ms(*impl.stream_delay_ms);
  } else {
    impl.module->ApplyConfig(module_config(config));
  }
  // Stored whatever happened to the module, so config() reports the latest configuration even if
  // the rebuild produced no module.
  impl.config = config;
  set_detection(impl, config.voice_activity_detection_mode());
}

FrameResult ApmProcessor::process_capture(std::span<float> frame) { return process(*impl_, frame, Path::Capture); }
FrameResult ApmProcessor::process_render(std::span<float> frame) { return process(*impl_, frame, Path::Render); }

void ApmProcessor::set_stream_delay(StreamDelay delay) {
  const int ms = lumo::apm::stream_delay_ms(delay);
  // Recorded even when there is no module, so a later rebuild in apply_config passes it on; an
  // oversized delay is recorded as 0.
  impl_->stream_delay_ms = ms;
  if (impl_->module) impl_->module->set_stream_delay_ms(ms);
}

ApmConfig ApmProcessor::config() const { return impl_->config; }
std::optional<int> ApmProcessor::stream_delay_ms() const { return impl_->stream_delay_ms; }

}  // namespace lumo::apm
