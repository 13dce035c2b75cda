// The build-time converter is deterministic: converting the published networks again gives
// exactly the archive that the library embeds.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lumo/denoiser/model.hpp"

namespace lumo::denoiser {
namespace {

// Runs the conversion script through the shell with the configured Python, writes the archive into
// a temporary directory, reads it back and compares it with the library's embedded archive.
TEST(VoiceIsolationConverter, ConvertingAgainGivesTheEmbeddedArchiveByteForByte) {
  // The process id in the directory name keeps concurrent test runs from sharing one output.
  const auto dir = std::filesystem::temp_directory_path() / ("lumo_vi_convert_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / "DeepFilterNet3_opl.tar.gz";
  // Each path is single-quoted so that spaces in it do not split the shell arguments.
  const std::string cmd = std::string("'") + LUMO_PYTHON + "' '" + LUMO_SOURCE_DIR + "/tools/dfn3/convert.py' '" +
                          LUMO_MODELS_DIR + "/deepfilternet3' '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Removed before the assertions below, so a mismatch leaves nothing behind.
  std::filesystem::remove_all(dir);
  auto embedded = embedded_archive_bytes();
  // Checking sizes first lets the three-iterator std::equal never read past the embedded bytes.
  ASSERT_EQ(bytes.size(), embedded.size());
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), embedded.begin()));
}

}  // namespace
}  // namespace lumo::denoiser
