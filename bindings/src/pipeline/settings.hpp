#pragma once
// The effect settings classes as the pipeline reads them: each call checks the class of the
// argument, takes a shared borrow on it and copies its fields.
#include "frame/frame.hpp"
#include "lumo/media/audio/vad.hpp"
#include "lumo/media/audio/vi.hpp"

namespace lumo::py {

// What a LumoApmConfig holds; the two enumerations as their integer values.
struct ApmSettingsValue {
  bool echo_canceller = false;
  bool high_pass_filter = false;
  bool transient_suppressor = false;
  int8_t noise_suppression_level = 0;  // LumoNoiseSuppressionLevel: None, Low, Moderate, High, VeryHigh
  int8_t gain_controller_version = 0;  // LumoGainControllerVersion: None, V1, V2
};


audio::VadProcessorConfig vad_config_arg(PyObject* o, const char* param);
ApmSettingsValue apm_config_arg(PyObject* o, const char* param);
audio::ViConfig vi_config_arg(PyObject* o, const char* param);

}  // namespace lumo::py
