/*
 * Checks that the weights compiled into the library equal the model file byte for byte, and that
 * the cmake embed script writes its output only when the file's SHA-256 matches the expected
 * value.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lumo/vad_network/network.hpp"

namespace lumo::vad {
namespace {

const std::string kWeightsFile = std::string(LUMO_MODELS_DIR) + "/rnnoise/vad_network_weights.i8";
const std::string kEmbedScript = std::string(LUMO_SOURCE_DIR) + "/vad_network/cmake/embed_weights.cmake";
const std::string kPublishedSha256 = "e7b21630506486dab0f6fce0de581a3884b118d1daa05e984de8f6b7cd50c5b0";

int run_embed(const std::string& expected_sha, const std::filesystem::path& output) {
  // Runs the script in cmake's -P script mode with its output discarded; std::system returns a
  // nonzero status when the script fails.
  const std::string command = "cmake -DINPUT='" + kWeightsFile + "' -DOUTPUT='" + output.string() +
                              "' -DEXPECTED_SHA256=" + expected_sha + " -P '" + kEmbedScript + "' >/dev/null 2>&1";
  return std::system(command.c_str());
}

TEST(EmbeddedWeights, AreTheModelFileByteForByte) {
  std::ifstream in(kWeightsFile, std::ios::binary);
  ASSERT_TRUE(in) << kWeightsFile;
  const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(file.size(), 87503u);
  const auto embedded = builtin_weights();
  for (std::size_t i = 0; i < file.size(); ++i) {
    ASSERT_EQ(embedded[i], static_cast<std::int8_t>(file[i])) << "byte " << i;
  }
}

TEST(EmbeddedWeights, BuildStepRefusesAFileWithAnotherChecksum) {
  // The process id keeps this scratch directory separate from other runs of the test.
  const auto dir = std::filesystem::temp_directory_path() / ("lumo_vad_embed_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto good = dir / "good.cpp";
  const auto bad = dir / "bad.cpp";
  EXPECT_EQ(run_embed(kPublishedSha256, good), 0);
  EXPECT_TRUE(std::filesystem::exists(good));
  std::string wrong = kPublishedSha256;
  // Changing the first hex digit guarantees a checksum that differs from the published one,
  // whatever that digit was.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  EXPECT_NE(run_embed(wrong, bad), 0);
  // A refused checksum must leave no output file behind.
  EXPECT_FALSE(std::filesystem::exists(bad));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumo::vad
