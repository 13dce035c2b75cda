#pragma once
// Test signals for the voice-isolation tests: a spoken sentence made at test time with
// espeak-ng and sox (mono 48 kHz floats), white noise, and SNR measurements.

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace lumo::denoiser::testing {

// Speaks `text` and returns it at 48 kHz, peak-normalised to -6 dBFS.
inline std::vector<float> synthesize_speech(const std::string& text) {
  char dir_template[] = "/tmp/lumo-speech-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (!dir) throw std::runtime_error("mkdtemp failed");
  const std::string wav = std::string(dir) + "/speech.wav";
  const std::string raw = std::string(dir) + "/speech.f32";
  const std::string cmd = "espeak-ng -v en -s 160 -w '" + wav + "' '" + text + "' && sox '" + wav +
                          "' -r 48000 -c 1 -e floating-point -b 32 -t raw '" + raw + "' norm -6";
  const int rc = std::system(cmd.c_str());
  std::vector<float> out;
  if (rc == 0) {
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    out.resize(static_cast<size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size() * sizeof(float)));
  }
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  rmdir(dir);
  if (rc != 0 || out.empty()) throw std::runtime_error("espeak-ng or sox failed (scripts/install-deps)");
  return out;
}

inline std::vector<float> white_noise(size_t n, float rms, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.f, rms);
  std::vector<float> out(n);
  for (float& x : out) x = dist(gen);
  return out;
}

inline double energy(const float* x, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += double{x[i]} * x[i];
  return e;
}

inline double rms(const std::vector<float>& x) { return std::sqrt(energy(x.data(), x.size()) / x.size()); }

// SNR in dB of `estimate` against `clean` over [from, to).
inline double snr_db(const float* clean, const float* estimate, size_t from, size_t to) {
  double s = 0, e = 0;
  for (size_t i = from; i < to; ++i) {
    s += double{clean[i]} * clean[i];
    const double d = double{estimate[i]} - clean[i];
    e += d * d;
  }
  return 10.0 * std::log10(s / e);
}

}  // namespace lumo::denoiser::testing
