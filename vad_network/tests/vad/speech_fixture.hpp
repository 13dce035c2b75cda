#pragma once
// Realistic test audio made at test time: English speech from espeak-ng, converted by sox to
// 48 kHz mono floats in [-1, 1] (peak at -3 dBFS). Both tools come with scripts/install-deps.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lumo::vad::testing {

inline std::vector<float> make_speech(const std::string& text) {
  char dir_template[] = "/tmp/lumo_vad_speech_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return {};
  }
  const std::filesystem::path wav = std::filesystem::path(dir) / "speech.wav";
  const std::filesystem::path raw = std::filesystem::path(dir) / "speech.f32";
  const std::string command = "espeak-ng -v en -s 150 -w '" + wav.string() + "' '" + text + "' && sox '" +
                              wav.string() + "' -t f32 -r 48000 -c 1 '" + raw.string() + "' gain -n -3";
  std::vector<float> samples;
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "could not generate speech with espeak-ng and sox (scripts/install-deps installs them): "
                  << command;
  } else {
    std::ifstream in(raw, std::ios::binary);
    in.seekg(0, std::ios::end);
    samples.resize(static_cast<std::size_t>(in.tellg()) / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  }
  std::filesystem::remove_all(dir);
  return samples;
}

// A few seconds of speech, made once per test binary.
inline const std::vector<float>& speech_sample() {
  static const std::vector<float> speech =
      make_speech("The quick brown fox jumps over the lazy dog. Voice activity detection finds speech in noise.");
  return speech;
}

}  // namespace lumo::vad::testing
