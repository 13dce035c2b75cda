// The shared-object link recipe: a test module linked like the Python module loads with
// dlopen(), runs the adapter, exports only its entry point and carries no text relocations.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lumo/apm_adapter/processor.hpp"
#include "lumo/testing/audio.hpp"

namespace lumo::apm {
namespace {

using lumo::testing::uniform_noise;
using ProbeRun = int (*)(uint64_t, const float*, float*, size_t, int);

// Runs `command` through a shell pipe and returns everything it wrote to stdout, read in 4096-byte
// chunks until fread returns 0. If popen fails, the result is an empty string, which makes both
// callers' checks fail rather than pass.
std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  // pclose waits for the command to finish, but its exit status is ignored, so only the captured
  // output is judged.
  pclose(pipe);
  return out;
}

class ApmProbeModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves every symbol at load time, so an unresolved reference fails here instead
    // of at the first call. RTLD_LOCAL keeps the module's symbols out of the global lookup scope.
    handle_ = dlopen(LUMO_APM_PROBE_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    // The cast must match the C signature of the entry point: packed config, render, capture,
    // length and log flag.
    run_ = reinterpret_cast<ProbeRun>(dlsym(handle_, "lumo_apm_probe_run"));
    ASSERT_NE(run_, nullptr) << dlerror();
  }
  // The module stays loaded: its one-time initialisations hold memory for the process's life.
  static inline void* handle_ = nullptr;
  static inline ProbeRun run_ = nullptr;
};

TEST_F(ApmProbeModule, RunsTheAdapterInsideTheSharedObject) {
  // The tests expect the first packed configuration to leave capture untouched and the second to
  // change it.
  const uint64_t all_off = ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, 0xff, 0xff}).packed;
  const uint64_t everything = ApmConfig::from_bytes({1, 1, 1, 1, 1, 1, 0, 2}).packed;
  // Seeds 1 and 2 give different noise for render and capture, 20 frames each.
  const std::vector<float> render = uniform_noise(kFrameSamples * 20, 1);
  const std::vector<float> original = uniform_noise(kFrameSamples * 20, 2);

  std::vector<float> capture = original;
  EXPECT_EQ(run_(all_off, render.data(), capture.data(), capture.size(), 0), 0);
  EXPECT_EQ(capture, original);

  capture = original;
  EXPECT_EQ(run_(everything, render.data(), capture.data(), capture.size(), 0), 0);
  EXPECT_NE(capture, original);

  // A short last piece: BadDataLength, and that piece is left alone.
  capture = original;
  // This leaves one full frame followed by a 959-sample remainder. Render is null here, so only
  // the capture path runs.
  capture.resize(kFrameSamples + 959);
  EXPECT_EQ(run_(everything, nullptr, capture.data(), capture.size(), 0),
            static_cast<int>(ApmProcessorError::BadDataLength));
  // Only the remainder is compared, because the first full frame was processed and may differ.
  EXPECT_TRUE(std::equal(capture.begin() + kFrameSamples, capture.end(), original.begin() + kFrameSamples));
}

TEST_F(ApmProbeModule, ModuleLoggingReachesStderrThroughTheRewrittenMembers) {
  std::vector<float> capture(kFrameSamples, 0.0f);
  ::testing::internal::CaptureStderr();
  // The last argument, 1, makes the module switch its logging on for a single warning line.
  const int result = run_(ApmConfig::from_bytes({0, 0, 0, 0, 0, 2, 0xff, 0xff}).packed, nullptr, capture.data(),
                          capture.size(), 1);
  // Capture stops here and the captured text is returned, so the run's stderr output sits entirely
  // in `err`.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, 0);
  EXPECT_NE(err.find("lumo apm probe: module logging reaches stderr"), std::string::npos) << err;
}

TEST_F(ApmProbeModule, ExportsOnlyItsEntryPoint) {
  // nm prints one defined dynamic symbol per line, ending in the symbol's name.
  const std::string exported = run_command(std::string("nm -D --defined-only ") + LUMO_APM_PROBE_PATH);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < exported.size()) {
    size_t end = exported.find('\n', start);
    if (end == std::string::npos) end = exported.size();
    const std::string line = exported.substr(start, end - start);
    // The name is the text after the last space; empty lines, such as the one after the final
    // newline, are skipped.
    if (!line.empty()) names.push_back(line.substr(line.rfind(' ') + 1));
    start = end + 1;
  }
  // Exactly one name must remain; the raw listing is printed if the check fails.
  EXPECT_EQ(names, std::vector<std::string>{"lumo_apm_probe_run"}) << exported;
}

TEST_F(ApmProbeModule, HasNoTextRelocations) {
  const std::string dynamic = run_command(std::string("readelf -d ") + LUMO_APM_PROBE_PATH);
  // Requiring NEEDED proves that readelf actually printed a dynamic section. Without it, an empty
  // or failed command would pass the TEXTREL check vacuously.
  ASSERT_NE(dynamic.find("NEEDED"), std::string::npos) << dynamic;
  EXPECT_EQ(dynamic.find("TEXTREL"), std::string::npos) << dynamic;
}

}  // namespace
}  // namespace lumo::apm
