/*
 * Tests the two resamplers that sit between a caller's sample rate and channel count and the
 * engine's 48 kHz stereo blocks of kBlockSamples. The ingress side takes caller samples through a
 * span that next_block consumes, hands back whole blocks, and carries any remainder into the next
 * push. The egress side fills a caller buffer by pulling blocks from a source callable, and
 * returns true unless a non-silent block contributed. The tests check exact passthrough at 48 kHz,
 * the mono spread and fold gains, non-finite input, that chunked pushes and fills match single
 * ones, refused rates, and a near-lossless tone round trip.
 */
#include "lumo/media/audio/resampler.hpp"

#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <deque>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace lumo::audio {
namespace {

// next_block advances the span it is given, so the loop drains all input. The closing check shows
// nothing is left unread; a partial block stays inside the resampler.
std::vector<AudioBlock> push_all(IngressResampler& r, std::span<const float> input) {
  std::vector<AudioBlock> out;
  while (auto block = r.next_block(input)) out.push_back(std::move(*block));
  EXPECT_TRUE(input.empty());
  return out;
}

// A block source over a queue of blocks that counts its pulls.
struct QueueSource {
  std::deque<AudioBlock> blocks;
  int pulls = 0;
  // Counts every call, including the failing one once the queue is empty, so tests can check how
  // many blocks a fill took.
  Expected<AudioBlock, std::string> operator()() {
    ++pulls;
    if (blocks.empty()) return unexpected(std::string("no more blocks"));
    AudioBlock b = std::move(blocks.front());
    blocks.pop_front();
    return b;
  }
};

// A ramp rising by 1e-4 per sample makes the samples distinct, so tests can tell which block and
// offset an output came from.
AudioBlock ramp_block(float start, bool silent) {
  AudioBlock b;
  for (size_t i = 0; i < kBlockSamples; ++i) b.samples()[i] = start + static_cast<float>(i) * 1e-4f;
  b.is_silent = silent;
  return b;
}

TEST(IngressResampler, Stereo48kMakesBlocksOfExactly1920) {
  auto r = *IngressResampler::create(48000, true);
  std::vector<float> in(1919);
  for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(i) / 4096.0f;
  // 1919 samples is one short of a block, so nothing comes out yet.
  EXPECT_TRUE(push_all(r, in).empty());
  float last = 0.5f;
  auto blocks = push_all(r, std::span<const float>(&last, 1));
  ASSERT_EQ(blocks.size(), 1u);
  // At 48 kHz stereo the samples pass through unchanged: the buffered 1919 followed by the new
  // one.
  for (size_t i = 0; i < 1919; ++i) ASSERT_EQ(blocks[0].samples()[i], in[i]);
  EXPECT_EQ(blocks[0].samples()[1919], 0.5f);
  EXPECT_FALSE(blocks[0].is_silent);
  EXPECT_TRUE(push_all(r, {}).empty());
}

TEST(IngressResampler, Mono48kSpreadsEachSampleOverBothChannels) {
  auto r = *IngressResampler::create(48000, false);
  // 1930 mono samples make two 960-frame blocks, with 10 left over.
  std::vector<float> in(960 * 2 + 10);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.001f * static_cast<float>(i % 500) - 0.25f;
  auto blocks = push_all(r, in);
  ASSERT_EQ(blocks.size(), 2u);
  for (size_t b = 0; b < 2; ++b) {
    for (size_t i = 0; i < 960; ++i) {
      // Each mono sample is scaled by 0.70710677 and written to both channels, matching bit for
      // bit.
      float expected = in[b * 960 + i] * 0.70710677f;
      ASSERT_EQ(blocks[b].samples()[2 * i], expected);
      ASSERT_EQ(blocks[b].samples()[2 * i + 1], expected);
    }
  }
}

TEST(IngressResampler, NonFiniteSamplesBecomeZero) {
  // Checked both at 48 kHz, which needs no conversion, and at 44.1 kHz, which goes through the
  // converter.
  for (uint32_t rate : {48000u, 44100u}) {
    auto r = *IngressResampler::create(rate, true);
    std::vector<float> in(48000, 0.0f);
    in[10] = std::numeric_limits<float>::quiet_NaN();
    in[11] = std::numeric_limits<float>::infinity();
    in[12] = -std::numeric_limits<float>::infinity();
    for (const auto& block : push_all(r, in)) {
      for (float s : block.samples()) ASSERT_EQ(s, 0.0f) << rate;
    }
  }
}


TEST(IngressResampler, LargePushMakesEveryBlockAndOddStereoSampleIsCarried) {
  // 10 s at 44.1 kHz stereo in one push, then the same length split at an odd sample count.
  std::vector<float> in(441000 * 2);
  // i / 2 gives both channels of a frame the same value.
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5f * std::sin(static_cast<float>(i / 2) * 0.01f);
  auto whole = *IngressResampler::create(44100, true);
  auto a = push_all(whole, in);
  auto split = *IngressResampler::create(44100, true);
  // 12345 is odd, so the first push ends halfway through a stereo frame, and the lone sample must
  // be carried into the next push.
  auto b = push_all(split, std::span<const float>(in).first(12345));
  auto b2 = push_all(split, std::span<const float>(in).subspan(12345));
  b.insert(b.end(), std::make_move_iterator(b2.begin()), std::make_move_iterator(b2.end()));
  // The converter's delay keeps some samples inside it: about 480000 output frames minus that.
  EXPECT_GE(a.size(), 495u);
  EXPECT_LE(a.size(), 500u);
  // The split run must give the same number of blocks, with every sample within 1e-6 of the single
  // push.
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    for (size_t i = 0; i < kBlockSamples; ++i) ASSERT_NEAR(a[k].samples()[i], b[k].samples()[i], 1e-6f) << k << " " << i;
  }
}

TEST(EgressResampler, ZeroFillPullsNothing) {
  auto r = *EgressResampler::create(48000, true);
  QueueSource src;
  // An empty fill returns true without pulling from the source.
  auto ok = r.fill({}, src);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(src.pulls, 0);
}

TEST(EgressResampler, BufferedRestKeepsLastSilentAndMixedBlocksAreVoiced) {
  auto r = *EgressResampler::create(48000, true);
  QueueSource src;
  src.blocks.push_back(ramp_block(0.0f, true));
  src.blocks.push_back(ramp_block(1.0f, false));
  std::vector<float> out(1000);
  // All 1000 samples come from the first, silent block, so the fill reports true and out[999] is
  // that block's sample 999.
  auto first = r.fill(out, src);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);  // one silent block
  EXPECT_EQ(out[999], ramp_block(0.0f, true).samples()[999]);
  std::vector<float> none;
  // The other 920 samples of that block are still buffered, so an empty fill neither pulls nor
  // turns the result false.
  auto zero = r.fill(none, src);
  ASSERT_TRUE(zero);
  EXPECT_TRUE(*zero);  // rest of the silent block still buffered
  std::vector<float> more(1000);
  // 1920 − 1000 = 920 buffered silent samples come first, then 80 from the voiced block, which
  // turns the result false; only two pulls happen in all.
  auto second = r.fill(more, src);  // 920 silent + 80 voiced
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(more[919], ramp_block(0.0f, true).samples()[1919]);
  EXPECT_EQ(more[920], ramp_block(1.0f, false).samples()[0]);
  EXPECT_EQ(src.pulls, 2);
}

TEST(EgressResampler, MonoAt48kFoldsPairs) {
  auto r = *EgressResampler::create(48000, false);
  QueueSource src;
  AudioBlock b;
  for (size_t i = 0; i < 960; ++i) b.samples()[2 * i] = b.samples()[2 * i + 1] = 0.001f * static_cast<float>(i);
  src.blocks.push_back(std::move(b));
  std::vector<float> out(960);
  ASSERT_TRUE(r.fill(out, src));
  for (size_t i = 0; i < 960; ++i) {
    float x = 0.001f * static_cast<float>(i);
    // The fold scales each channel by 1.4142135 and averages the pair. The test computes this in
    // the same float arithmetic, so equality is exact.
    ASSERT_EQ(out[i], (x * 1.4142135f + x * 1.4142135f) * 0.5f);
  }
}

TEST(EgressResampler, SourceErrorsFailTheFill) {
  auto r = *EgressResampler::create(48000, true);
  QueueSource empty;
  std::vector<float> out(10);
  // The source's error text is returned unchanged as the fill's error.
  auto e = r.fill(out, empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "no more blocks");
}

TEST(EgressResampler, OddStereoOutputsKeepChannelOrder) {
  // Converting at 24 kHz with fills of odd lengths gives the same samples as one big fill.
  auto make_source = [] {
    QueueSource src;
    for (int k = 0; k < 20; ++k) {
      AudioBlock b;
      for (size_t i = 0; i < 960; ++i) {
        // The left channel carries a sine of the running frame number and the right a constant
        // −0.25, so swapped channels would show as differences.
        float t = static_cast<float>(k * 960 + static_cast<int>(i));
        b.samples()[2 * i] = 0.5f * std::sin(t * 0.02f);
        b.samples()[2 * i + 1] = -0.25f;
      }
      src.blocks.push_back(std::move(b));
    }
    return src;
  };
  auto a = *EgressResampler::create(24000, true);
  auto b = *EgressResampler::create(24000, true);
  auto sa = make_source(), sb = make_source();
  std::vector<float> whole(9001);
  ASSERT_TRUE(a.fill(whole, sa));
  std::vector<float> pieces;
  // 1 + 3 + 1000 + 7 + 7990 = 9001 samples, the same as the single fill; the odd lengths split
  // stereo frames across fills.
  for (size_t len : {1u, 3u, 1000u, 7u, 7990u}) {
    std::vector<float> part(len);
    ASSERT_TRUE(b.fill(part, sb));
    pieces.insert(pieces.end(), part.begin(), part.end());
  }
  ASSERT_EQ(pieces.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i) ASSERT_EQ(pieces[i], whole[i]) << i;
}

// Caller rates against libsamplerate's limit (a ratio to 48 kHz of at most 256 either way): both
// resamplers refuse a rate beyond it when made, naming the accepted range; the rates at the
// edges are taken and convert.
TEST(Resamplers, RatesTheConverterCannotTakeAreRefusedWhenMade) {
  struct Case {
    uint32_t rate;
    bool accepted;
  };
  // 188 and 12288000 are the accepted edges, and 187 and 12288001 fall just outside. For example,
  // 12288000 / 48000 = 256, while 48000 / 187 is just over 256.
  for (const Case c : {Case{0, false}, Case{7, false}, Case{100, false}, Case{187, false}, Case{188, true},
                       Case{44100, true}, Case{48000, true}, Case{12288000, true}, Case{12288001, false},
                       Case{UINT32_MAX, false}}) {
    // The table agrees with libsamplerate's own check of both directions' ratios.
    const double rate = c.rate;
    // 48000 is exempt from the check because it needs no conversion; for any other rate, both
    // directions' ratios must be valid.
    EXPECT_EQ(c.rate == 48000 || (src_is_valid_ratio(48000.0 / rate) && src_is_valid_ratio(rate / 48000.0)),
              c.accepted)
        << c.rate;
    for (const bool stereo : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.rate << (stereo ? " stereo" : " mono"));
      auto ingress = IngressResampler::create(c.rate, stereo);
      auto egress = EgressResampler::create(c.rate, stereo);
      if (!c.accepted) {
        const std::string message = "sample rate " + std::to_string(c.rate) +
                                    " Hz cannot be converted; rates from 188 to 12288000 Hz are accepted";
        ASSERT_FALSE(ingress);
        EXPECT_EQ(ingress.error().message(), message);
        ASSERT_FALSE(egress);
        EXPECT_EQ(egress.error().message(), message);
        continue;
      }
      ASSERT_TRUE(ingress);
      ASSERT_TRUE(egress);
      EXPECT_EQ(ingress->sample_rate(), c.rate);
      EXPECT_EQ(egress->sample_rate(), c.rate);
      // One second at the lowest rate (the converter holds back about a quarter of a second
      // there), else 100 ms, pushed 20 ms at a time: at least half of its blocks come out ...
      const size_t frames = c.rate < 1000 ? c.rate : c.rate / 10;
      const size_t expected = frames * 50 / c.rate;
      const size_t samples = frames * (stereo ? 2 : 1);
      const std::vector<float> in(samples, 0.25f);
      // Each push is rate / 50 frames (20 ms, rounded down) times the channel count, for example 3
      // frames at 188 Hz; the last push takes whatever remains.
      const size_t step = c.rate / 50 * (stereo ? 2 : 1);
      std::vector<AudioBlock> blocks;
      for (size_t at = 0; at < in.size(); at += step) {
        for (auto& b : push_all(*ingress, std::span<const float>(in).subspan(at, std::min(step, in.size() - at)))) {
          blocks.push_back(std::move(b));
        }
      }
      EXPECT_GE(blocks.size(), expected / 2);
      EXPECT_LE(blocks.size(), expected);
      // ... and as much output takes no more than twice its blocks.
      QueueSource src;
      // Twice the expected number of voiced ramp blocks are queued; if the fill needed more, the
      // source's error would fail it.
      for (size_t k = 0; k < expected * 2; ++k) src.blocks.push_back(ramp_block(0.0f, false));
      std::vector<float> out(samples);
      auto filled = egress->fill(out, src);
      ASSERT_TRUE(filled) << filled.error();
      // The output came from voiced blocks, so the fill reports false.
      EXPECT_FALSE(*filled);
    }
  }
}

// A tone taken to 48 kHz and back keeps at least 100 dB SNR once the converters' delay is
// aligned.
TEST(Resamplers, ToneRoundTripSnr) {
  for (uint32_t rate : {44100u, 16000u}) {
    for (bool stereo : {false, true}) {
      const size_t ch = stereo ? 2 : 1;
      // Two seconds of input are made, but only nine tenths of that length is asked of the egress
      // side, leaving room for the delay.
      const size_t frames = rate * 2;
      const double freq = 440.0;
      std::vector<float> in(frames * ch);
      for (size_t f = 0; f < frames; ++f) {
        float v = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * freq * static_cast<double>(f) / rate));
        for (size_t c = 0; c < ch; ++c) in[f * ch + c] = v;
      }
      auto ingress = *IngressResampler::create(rate, stereo);
      auto blocks = push_all(ingress, in);
      QueueSource src;
      for (auto& b : blocks) src.blocks.push_back(std::move(b));
      auto egress = *EgressResampler::create(rate, stereo);
      size_t out_frames = frames * 9 / 10;
      std::vector<float> out(out_frames * ch);
      ASSERT_TRUE(egress.fill(out, src));
      // Find the delay (in frames) that best aligns output with input.
      size_t best_delay = 0;
      double best = -1;
      // The delay is chosen by correlating the first channel over frames 2000 to 3999 against
      // shifts of 0 to 399 frames, keeping the shift with the largest sum.
      for (size_t d = 0; d < 400; ++d) {
        double acc = 0;
        for (size_t f = 2000; f < 4000; ++f) acc += static_cast<double>(out[(f + d) * ch]) * in[f * ch];
        if (acc > best) best = acc, best_delay = d;
      }
      double signal = 0, noise = 0;
      // Starting a quarter second in and stopping 100 frames before the end of the output keeps
      // the converters' settling and tail out of the measurement.
      for (size_t f = rate / 4; f + best_delay < out_frames - 100; ++f) {
        for (size_t c = 0; c < ch; ++c) {
          // Undo the mono spread/fold gains (0.70710677 then x 1.4142135) exactly as the engine does.
          double x = in[f * ch + c];
          double y = out[(f + best_delay) * ch + c];
          if (!stereo) x = static_cast<double>(static_cast<float>(static_cast<float>(x) * 0.70710677f) * 1.4142135f);
          signal += x * x;
          noise += (y - x) * (y - x);
        }
      }
      double snr = 10 * std::log10(signal / noise);
      RecordProperty("snr_" + std::to_string(rate) + (stereo ? "_stereo" : "_mono"), std::to_string(snr));
      EXPECT_GE(snr, 100.0) << rate << " Hz stereo=" << stereo << " delay=" << best_delay;
    }
  }
}

}  // namespace
}  // namespace lumo::audio
