#pragma once
// Test signals for the audio tests: spoken sentences made at test time with espeak-ng and sox
// (both come with scripts/install-deps) as 48 kHz mono floats, white and uniform noise, and
// level and SNR measures.

#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo::testing {

// How synthesize_speech speaks: espeak-ng's rate in words per minute, and the peak level in
// dBFS that sox normalises the result to.
struct Voice {
  int words_per_minute = 160;
  int peak_db = -6;
};

// Speaks `text` and returns it at 48 kHz, peak-normalised; throws when espeak-ng or sox fails.
inline std::vector<float> synthesize_speech(const std::string& text, Voice voice = {}) {
  char dir_template[] = "/tmp/lumo-speech-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) throw std::runtime_error("mkdtemp failed");
  const std::string wav = std::string(dir) + "/speech.wav";
  const std::string raw = std::string(dir) + "/speech.f32";
  const std::string command = "espeak-ng -v en -s " + std::to_string(voice.words_per_minute) + " -w '" + wav +
                              "' '" + text + "' && sox '" + wav + "' -t f32 -r 48000 -c 1 '" + raw + "' norm " +
                              std::to_string(voice.peak_db);
  const int rc = std::system(command.c_str());
  std::vector<float> out;
  if (rc == 0) {
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    out.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  }
  std::filesystem::remove_all(dir);
  if (rc != 0 || out.empty()) {
    throw std::runtime_error("could not generate speech with espeak-ng and sox (scripts/install-deps installs them): " +
                             command);
  }
  return out;
}

// A few seconds of speech at -3 dBFS peak, made once per test binary.
inline const std::vector<float>& speech_sample() {
  static const std::vector<float> speech = synthesize_speech(
      "The quick brown fox jumps over the lazy dog. Voice activity detection finds speech in noise.", Voice{150, -3});
  return speech;
}

// `n` samples of Gaussian white noise of the given RMS level, the same for the same seed.
inline std::vector<float> white_noise(std::size_t n, float rms, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.f, rms);
  std::vector<float> out(n);
  for (float& x : out) x = dist(gen);
  return out;
}

// `n` samples drawn evenly from [-amplitude, amplitude], the same for the same seed.
inline std::vector<float> uniform_noise(std::size_t n, std::uint32_t seed, float amplitude = 0.5f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(n);
  for (float& x : out) x = dist(gen);
  return out;
}

inline double energy(const float* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += double{x[i]} * x[i];
  return e;
}

inline double rms(const std::vector<float>& x) { return std::sqrt(energy(x.data(), x.size()) / x.size()); }

// SNR in dB of `estimate` against `clean` over [from, to).
inline double snr_db(const float* clean, const float* estimate, std::size_t from, std::size_t to) {
  double s = 0, e = 0;
  for (std::size_t i = from; i < to; ++i) {
    s += double{clean[i]} * clean[i];
    const double d = double{estimate[i]} - clean[i];
    e += d * d;
  }
  return 10.0 * std::log10(s / e);
}

}  // namespace lumo::testing
