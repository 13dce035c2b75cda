/*
 * Exercises lumo::format's {} substitution and the log module's sinks: with no sink installed no
 * level is enabled and calls are dropped, while a CaptureSink keeps records at or above its level
 * for as long as it lives.
 */
#include <gtest/gtest.h>

#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"

namespace {

TEST(Format, Placeholders) {
  struct Case {
    std::string got, want;
  };
  // {{ gives a literal brace, a placeholder with no argument left becomes empty, and an unsigned
  // char prints as the number 200.
  const Case cases[] = {
      {lumo::format("plain"), "plain"},
      {lumo::format("a {} b {}", 1, "two"), "a 1 b two"},
      {lumo::format("{}", true), "true"},
      {lumo::format("{{literal}} {}", 7u), "{literal} 7"},
      {lumo::format("missing {} {}", 1), "missing 1 "},
      {lumo::format("byte {}", static_cast<unsigned char>(200)), "byte 200"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Log, DiscardedWithoutSink) {
  EXPECT_FALSE(lumo::log::enabled(lumo::log::Level::Error));
  lumo::log::warn("kilu::audio::vad", "nobody hears {}", 1);  // must not crash
}

TEST(Log, CaptureSinkSeesEventsAndRestores) {
  {
    lumo::log::CaptureSink capture(lumo::log::Level::Warn);
    lumo::log::warn("kilu::audio::apm", "processing failed; {}", "bad length");
    lumo::log::debug("kilu::audio::apm", "too verbose");
    EXPECT_TRUE(capture.contains(lumo::log::Level::Warn, "kilu::audio::apm", "; bad length"));
    // The debug call falls below the sink's Warn level, so the warn call is the only record.
    EXPECT_EQ(capture.records().size(), 1u);
  }
  EXPECT_FALSE(lumo::log::enabled(lumo::log::Level::Error));
}

}  // namespace
