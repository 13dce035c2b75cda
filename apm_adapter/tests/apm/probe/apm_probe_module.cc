// A small shared object linked exactly like the Python module (version script exporting one
// entry point, --gc-sections, the WebRTC archive by path): tests load it with dlopen() and drive
// the adapter through its one C entry point.

#include <cstddef>
#include <cstdint>
#include <span>

#include "lumo/apm_adapter/processor.hpp"
#include "rtc_base/logging.h"

extern "C" {

// Creates a processor from `packed_config` and runs `length` samples of `capture` through the
// capture path in place, 960 at a time, each capture frame after the matching frame of `render`
// (when not null) went through the render path; a shorter last piece goes through as it is.
// With `log_line` set, the module's own logging is switched on for one warning line (to
// stderr) and off again. Returns 0, or the code of the first failed frame.
__attribute__((visibility("default"))) int lumo_apm_probe_run(uint64_t packed_config, const float* render,
                                                              float* capture, size_t length, int log_line) {
  using namespace lumo::apm;
  auto processor = ApmProcessor::create(ApmConfig{packed_config});
  if (log_line != 0) {
    rtc::LogMessage::LogToDebug(rtc::LS_WARNING);
    RTC_LOG(LS_WARNING) << "lumo apm probe: module logging reaches stderr";
    rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  }
  processor->set_stream_delay(stream_delay_from_ms(0));
  int first_error = 0;
  for (size_t at = 0; at < length; at += kFrameSamples) {
    const size_t n = length - at < kFrameSamples ? length - at : kFrameSamples;
    if (render != nullptr) {
      float frame[kFrameSamples];
      for (size_t i = 0; i < n; ++i) frame[i] = render[at + i];
      auto r = processor->process_render(std::span<float>(frame, n));
      if (!r && first_error == 0) first_error = static_cast<int>(r.error());
    }
    auto c = processor->process_capture(std::span<float>(capture + at, n));
    if (!c && first_error == 0) first_error = static_cast<int>(c.error());
  }
  return first_error;
}

}  // extern "C"
