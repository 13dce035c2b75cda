#pragma once
// Inside the adapter: the module's types. Only the adapter's own sources and tests include it.

#include <memory>
#include <optional>

#include "api/scoped_refptr.h"
#include "common_audio/resampler/push_sinc_resampler.h"
#include "common_audio/vad/include/webrtc_vad.h"
#include "lumo/apm_adapter/processor.hpp"
#include "modules/audio_processing/include/audio_processing.h"

namespace lumo::apm {

// The module's configuration for a packed one: the module's defaults with the packed fields
// and the fixed settings (multi-channel render and capture) written over them.
webrtc::AudioProcessing::Config module_config(ApmConfig config);

// The optional voice-activity stage on the capture path: channel 0 resampled to 8 kHz and scored
// by the classic detector. Nothing reads its decision; it has no effect on the audio.
class DetectionStage {
 public:
  DetectionStage();
  ~DetectionStage();
  DetectionStage(const DetectionStage&) = delete;
  DetectionStage& operator=(const DetectionStage&) = delete;

  // Passes `mode` to the detector and records it when the detector accepts it.
  void set_mode(int mode);
  int mode() const { return mode_; }
  // Scores 480 samples of channel 0; the decision is false unless the detector says voice.
  void process(const float* channel0);
  bool last_decision() const { return decision_; }

 private:
  webrtc::PushSincResampler resampler_;
  VadInst* vad_ = nullptr;
  int mode_ = 0;
  bool decision_ = false;
};

struct ApmProcessor::Impl {
  ApmConfig config;
  rtc::scoped_refptr<webrtc::AudioProcessing> module;
  bool has_echo_canceller = false;  // an echo-canceller factory was injected
  std::optional<int> stream_delay_ms;  // the last delay passed, restored after a rebuild
  // Built when first switched on; kept while switched off.
  std::unique_ptr<DetectionStage> detection;
  bool detection_on = false;
};

}  // namespace lumo::apm
