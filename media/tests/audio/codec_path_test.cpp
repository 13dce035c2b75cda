// The encoder and decoder as a pair and on their own: datagrams, silence, positions, loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "lumo/common/datagram.hpp"
#include "lumo/common/json.hpp"
#include "lumo/media/audio/decoder.hpp"
#include "lumo/media/audio/encoder.hpp"
#include "lumo/media/audio/json.hpp"

namespace lumo::audio {
namespace {

using namespace std::chrono_literals;

// Marks blocks silent by a script, block by block (a stand-in for voice-activity detection).
class ScriptedSilence : public CustomEffect {
 public:
  // The script receives the zero-based index of each block that reaches this effect and returns
  // whether to mark that block silent.
  explicit ScriptedSilence(std::function<bool(size_t)> silent) : silent_(std::move(silent)) {}
  void process(BlockSlot& slot) override {
    // Empty slots were already held back upstream, so they are neither marked nor counted, and the
    // index follows only blocks that actually arrive.
    if (slot) slot->is_silent = silent_(count_++);
  }
  // The Dumps test expects this object, with type "scripted", to appear as this effect's entry in
  // the encoder's pipeline array.
  std::string config() const override { return json::Object().set("type", json::string("scripted")).str(); }

 private:
  std::function<bool(size_t)> silent_;
  // Starts at zero, so the script sees 0 for the first block; a script of i < 3 marks the first
  // three blocks.
  size_t count_ = 0;
};

// Holds back every block.
class Swallow : public CustomEffect {
 public:
  // An emptied slot passes no block on, so the encoder only ever has positions to send and the
  // decoder never gets output. The positions-only tests and the 100-block test rely on this.
  void process(BlockSlot& slot) override { slot.reset(); }
  std::string config() const override { return "{}"; }
};

// Builds a sine of amplitude 0.3 that advances 0.05 radians per sample. The offset continues the
// same wave, so tone(960, 960) starts where tone(960) ended and split pushes form one unbroken
// signal.
std::vector<float> tone(size_t samples, size_t offset = 0) {
  std::vector<float> v(samples);
  for (size_t i = 0; i < samples; ++i) v[i] = 0.3f * std::sin(static_cast<float>(offset + i) * 0.05f);
  return v;
}

// Checks and strips the leading zero byte the encoder writes before each datagram, then decodes
// the rest. A failure is recorded without aborting and yields a default datagram, so the caller's
// own ASSERT on the variant stops the test.
wire::Datagram parse(const std::vector<uint8_t>& bytes) {
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 0);
  wire::ReadCursor cursor(std::span<const uint8_t>(bytes).subspan(1));
  auto d = wire::Datagram::decode(cursor);
  EXPECT_TRUE(d);
  return d ? *d : wire::Datagram{};
}

// Pops every due datagram.
std::vector<std::vector<uint8_t>> drain(AudioEncoder& enc) {
  std::vector<std::vector<uint8_t>> out;
  // One 2048-byte buffer is reused for every pop, and each result is copied out at the length pop
  // reports.
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = enc.pop(buf);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    // An error ends the loop as well as an empty result, so a failing encoder cannot keep the loop
    // spinning.
    if (!r || !*r) break;
    out.emplace_back(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**r));
  }
  return out;
}

// Baseline settings for mono at 48 kHz; each test changes only the fields it probes.
EncoderConfig mono48k() {
  EncoderConfig c;
  c.sample_rate = 48000;
  c.stereo = false;
  c.bitrate_bps = 32000;
  c.packet_loss_perc = 10;
  return c;
}

// With no effects, every full 960-sample block becomes one audio datagram, so 2880 samples give
// exactly three. Each carries the default position list of channel 0 at the origin and no
// end-of-spurt flag. The encoder reports silence before anything is pushed and stops reporting it
// after voiced blocks.
TEST(AudioEncoder, EveryBlockOfAnEmptyPipelineIsSent) {
  auto enc = AudioEncoder::create(0, mono48k());
  ASSERT_TRUE(enc);
  EXPECT_TRUE(enc->is_silent());
  enc->push(tone(960 * 3));
  auto datagrams = drain(*enc);
  ASSERT_EQ(datagrams.size(), 3u);
  EXPECT_FALSE(enc->is_silent());
  uint32_t ts0 = 0, seq0 = 0;
  for (size_t i = 0; i < 3; ++i) {
    auto d = parse(datagrams[i]);
    auto* audio = std::get_if<wire::Datagram::Audio>(&d.value);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->media.peer_id, 0u);
    ASSERT_EQ(audio->media.positions.size(), 1u);
    EXPECT_EQ(audio->media.positions[0], wire::Position::at_origin(0));
    EXPECT_FALSE(audio->packet.is_end_of_spurt);
    if (i == 0) {
      ts0 = audio->packet.timestamp;
      seq0 = audio->packet.sequence_number;
    }
    // Timestamps step 1800 per block and sequence numbers step by one. For example, the third
    // datagram must carry ts0 + 3600 and seq0 + 2.
    EXPECT_EQ(audio->packet.timestamp, ts0 + 1800 * i);
    EXPECT_EQ(audio->packet.sequence_number, seq0 + i);
  }
}

// Leading silence sends nothing. The first silent block after speech goes out flagged as end of
// spurt, and later silent blocks are skipped until voice resumes.
TEST(AudioEncoder, SilenceStopsSendingAfterTheEndOfSpurt) {
  auto enc = AudioEncoder::create(7, mono48k());
  ASSERT_TRUE(enc);
  // Blocks 0-2 silent, 3-4 voiced, 5-9 silent, 10 voiced.
  ASSERT_TRUE(enc->pipeline()->insert_effect(0, std::make_unique<ScriptedSilence>([](size_t i) {
    return i < 3 || (i >= 5 && i < 10);
  })));
  // Read before any push. The expectations below place block k at start_ts + 1800 * (k + 1), so
  // the timestamp advances before each block is stamped: block 3 gets start_ts + 7200 and block 10
  // gets start_ts + 19800.
  uint32_t start_ts = enc->codec().timestamp();
  std::vector<wire::AudioPacket> sent;
  std::vector<std::vector<uint8_t>> keep;
  // Draining right after each push keeps the collected datagrams in block order, which the
  // index-based checks below rely on.
  for (size_t i = 0; i < 11; ++i) {
    enc->push(tone(960, i * 960));
    for (auto& bytes : drain(*enc)) keep.push_back(std::move(bytes));
  }
  for (auto& bytes : keep) {
    auto d = parse(bytes);
    auto* audio = std::get_if<wire::Datagram::Audio>(&d.value);
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->media.peer_id, 7u);
    sent.push_back(audio->packet);
  }
  ASSERT_EQ(sent.size(), 4u);  // blocks 3, 4, 5 (end of spurt), 10
  const uint32_t expected_block[] = {3, 4, 5, 10};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ(sent[k].timestamp, start_ts + 1800 * (expected_block[k] + 1)) << k;
    // Skipped blocks 6 to 9 use no sequence numbers, so block 10 directly follows block 5's number
    // while its timestamp still counts the gap.
    EXPECT_EQ(sent[k].sequence_number, sent[0].sequence_number + k);
    EXPECT_EQ(sent[k].is_end_of_spurt, k == 2);
  }
  EXPECT_FALSE(enc->is_silent());
}

// The position table holds at most 12 entries, and a new channel beyond that is refused with the
// limit in the message. Setting a channel that already has an entry replaces it. Channels are
// added from 11 down to 0, yet positions() must list them in ascending channel order. Channel 0
// already exists by default, so the loop ends with exactly 12 entries.
TEST(AudioEncoder, PositionTableLimitAndPositionsOnlyUpdates) {
  auto enc = AudioEncoder::create(0, mono48k());
  ASSERT_TRUE(enc);
  for (uint8_t ch = 0; ch < 12; ++ch) ASSERT_TRUE(enc->set_position(wire::Position::from_raw(static_cast<uint8_t>(11 - ch), ch, 0, 0)));
  auto over = enc->set_position(wire::Position::at_origin(40));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "position limit reached (12)");
  // Replacing channel 5 at the limit succeeds because it adds no entry.
  ASSERT_TRUE(enc->set_position(wire::Position::from_raw(5, 1, 2, 3)));
  for (size_t i = 0; i < 12; ++i) EXPECT_EQ(enc->positions()[i].channel, i);
  EXPECT_EQ(enc->positions()[5], wire::Position::from_raw(5, 1, 2, 3));

  // Pop with an empty queue: nothing, even though the positions changed.
  std::vector<uint8_t> buf(2048);
  // A changed position alone writes nothing while no block is queued.
  auto none = enc->pop(buf);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Only held-back blocks: one positions-only datagram, then nothing.
  ASSERT_TRUE(enc->pipeline()->insert_effect(0, std::make_unique<Swallow>()));
  // Both queued blocks are held back, yet the first pop writes a single positions-only datagram
  // with all 12 entries. The next pop shows the update is not repeated while the positions stay
  // unchanged.
  enc->push(tone(960 * 2));
  auto first = enc->pop(buf);
  ASSERT_TRUE(first && *first);
  auto d = parse(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(**first)));
  auto* only = std::get_if<wire::Datagram::HeaderOnly>(&d.value);
  ASSERT_NE(only, nullptr);
  EXPECT_EQ(only->media.positions.size(), 12u);
  enc->push(tone(960));
  auto second = enc->pop(buf);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  enc->clear_position(5);
  enc->clear_position(63);  // no entry, still an update
  // Both clears above mark the table as changed, so this held block again yields a datagram. Only
  // channel 5 had an entry, which leaves 11.
  enc->push(tone(960));
  auto third = enc->pop(buf);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(enc->positions().size(), 11u);
}

// Removing the default channel 0 leaves an empty table, and the audio datagram then carries an
// empty list instead of falling back to the origin entry.
TEST(AudioEncoder, ClearingChannelZeroSendsAnEmptyList) {
  auto enc = AudioEncoder::create(0, mono48k());
  ASSERT_TRUE(enc);
  enc->clear_position(0);
  enc->push(tone(960));
  auto datagrams = drain(*enc);
  ASSERT_EQ(datagrams.size(), 1u);
  auto d = parse(datagrams[0]);
  ASSERT_NE(std::get_if<wire::Datagram::Audio>(&d.value), nullptr);
  EXPECT_TRUE(d.media()->positions.empty());
}

// The encoder reads time through the injected lambda, so the test sets now directly. A
// positions-only datagram goes out only when now is later than the due time. The next due time is
// the old one plus the interval, or now plus the interval when that sum is already past. For
// example, at 5500 ms the old due of 2000 ms plus 1000 is past, so the next due time is 6500 ms.
TEST(AudioEncoder, IntervalSchedule) {
  auto now = AudioEncoder::Clock::time_point(1h);
  auto cfg = mono48k();
  cfg.position_update_interval = 1000ms;
  auto enc = AudioEncoder::create(0, cfg, [&] { return now; });
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->pipeline()->insert_effect(0, std::make_unique<Swallow>()));
  std::vector<uint8_t> buf(2048);
  // Returns whether this pop (with one queued block) wrote a positions-only datagram.
  auto pop_at = [&](std::chrono::milliseconds t) {
    // The clock moves before the push, so both push and pop see the new time; Swallow holds the
    // block, so any write must be positions-only.
    now = AudioEncoder::Clock::time_point(1h) + t;
    enc->push(tone(960));
    auto r = enc->pop(buf);
    EXPECT_TRUE(r);
    return r && r->has_value();
  };
  EXPECT_FALSE(pop_at(0ms));      // due at creation time, not earlier than now
  EXPECT_TRUE(pop_at(1ms));       // due passed: next due at 1000 ms
  EXPECT_FALSE(pop_at(999ms));
  EXPECT_FALSE(pop_at(1000ms));
  EXPECT_TRUE(pop_at(1001ms));    // next due 2000 ms
  EXPECT_TRUE(pop_at(5500ms));    // fell behind: restarts at 6500 ms
  EXPECT_FALSE(pop_at(6500ms));
  EXPECT_TRUE(pop_at(6501ms));
  // set_position does not force a datagram when an interval is configured.
  ASSERT_TRUE(enc->set_position(wire::Position::at_origin(3)));
  // The send at 6501 ms set the next due time to 7500 ms, so 6600 ms writes nothing despite the
  // new position.
  EXPECT_FALSE(pop_at(6600ms));
}

// An interval of the largest millisecond count cannot be added to a time point without leaving its
// range. The test expects pop to still succeed, saturating_add to clamp to time_point::max, and
// small sums to stay exact.
TEST(AudioEncoder, HugeIntervalSaturates) {
  auto now = AudioEncoder::Clock::time_point(1h);
  auto cfg = mono48k();
  cfg.position_update_interval = std::chrono::milliseconds(std::numeric_limits<int64_t>::max());
  auto enc = AudioEncoder::create(0, cfg, [&] { return now; });
  ASSERT_TRUE(enc);
  std::vector<uint8_t> buf(2048);
  // One millisecond past creation makes the first due time pass, so this pop computes the next due
  // time from the huge interval.
  now += 1ms;
  enc->push(tone(960));
  ASSERT_TRUE(enc->pop(buf));
  EXPECT_EQ(saturating_add(now, std::chrono::milliseconds(std::numeric_limits<int64_t>::max())),
            AudioEncoder::Clock::time_point::max());
  EXPECT_EQ(saturating_add(now, 5ms), now + 5ms);
}

// An 8-byte buffer cannot hold an encoded datagram, and the error carries the encode prefix. The
// failed pop still takes its block off the queue, so nothing remains to retry.
TEST(AudioEncoder, SmallBufferIsAWriteFailure) {
  auto enc = AudioEncoder::create(0, mono48k());
  ASSERT_TRUE(enc);
  enc->push(tone(960));
  std::vector<uint8_t> small(8);
  auto r = enc->pop(small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to encode packet; ", 0), 0u) << r.error().message();
  std::vector<uint8_t> none;
  // With nothing queued, even an empty buffer is not an error, since there is nothing to write.
  auto empty = enc->pop(none);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);  // the block went with the failed pop: nothing left to send
  enc->push(tone(960));
  // With a block queued, the empty buffer fails with the exact write message.
  auto e2 = enc->pop(none);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().message(), "failed to encode packet; failed to write whole buffer");
}

TEST(AudioEncoder, Dump) {
  auto enc = AudioEncoder::create(0, mono48k());
  ASSERT_TRUE(enc);
  // The 1925 samples make two full 960-sample queue entries; the 5 extra samples do not form a
  // third. No pop has run yet, so is_silent is still true.
  enc->push(tone(960 * 2 + 5));
  std::string dump = enc->dump();
  // Both checks need compact JSON with keys in sorted order: the encoder object opens the text,
  // and pipeline, queue, sample_rate and stereo follow in that order.
  EXPECT_EQ(dump.rfind(R"({"encoder":{"is_silent":true,"opus":{)", 0), 0u) << dump;
  EXPECT_NE(dump.find(R"("pipeline":[],"queue":{"entries":2,"size":3840},"sample_rate":48000,"stereo":false})"),
            std::string::npos)
      << dump;
}

// The encoder dump nests the codec's settings under encoder.opus and lists each effect's config()
// in pipeline. The decoder dump reports its rate and channel mode, a null sequence number before
// any packet, and 15 jitter buffer members. Re-serialising the decoder dump must reproduce its
// text byte for byte.
TEST(Dumps, AreJsonWithTheDocumentedMembers) {
  auto enc = AudioEncoder::create(0, mono48k());
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->pipeline()->insert_effect(0, std::make_unique<ScriptedSilence>([](size_t) { return false; })));
  auto e = wire::parse_json(enc->dump());
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_TRUE(e->find("encoder") && e->find("encoder")->find("opus"));
  EXPECT_EQ(e->find("encoder")->find("opus")->find("sample_rate")->as_number().as_uint(), 48000u);
  EXPECT_EQ(e->find("pipeline")->as_array().size(), 1u);
  EXPECT_EQ(e->find("pipeline")->as_array()[0].find("type")->as_string(), "scripted");

  auto dec = AudioDecoder::create(16000, true, JitterBuffer());
  ASSERT_TRUE(dec);
  auto d = wire::parse_json(dec->dump());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->find("sample_rate")->as_number().as_uint(), 16000u);
  EXPECT_TRUE(d->find("stereo")->as_bool());
  EXPECT_TRUE(d->find("decoder")->find("sequence_number")->is_null());
  EXPECT_EQ(d->find("decoder")->find("jitter_buffer")->as_object().size(), 15u);
  EXPECT_EQ(wire::to_json_text(*d), dec->dump());  // already in key order, compact
}

// ---- decoder ----

std::vector<uint8_t> with_prefix(const wire::Datagram& d) {
  // Prepends the zero byte the decoder checks before decoding; the decoder reports a missing or
  // nonzero first byte as a bad frame id.
  std::vector<uint8_t> out{0};
  EXPECT_TRUE(wire::Datagram::encode(d, out));
  return out;
}

// Builds a positions-only datagram; the default peer 9 is what PushErrorsAndKinds later reads back
// through peer_id().
wire::Datagram header_only(wire::PositionList positions, uint32_t peer = 9) {
  wire::Datagram d;
  d.value = wire::Datagram::HeaderOnly{wire::MediaHeader{peer, positions}};
  return d;
}

// push fails with the same frame-id message on an empty input or a nonzero first byte. It refuses
// a socket datagram as not media, and fails on a truncated body with only the message prefix
// fixed. The two bytes 0, 7 are accepted and report no change. The peer and the channel bitmask
// (bit 0 for channel 0) stay as the earlier header set them.
TEST(AudioDecoder, PushErrorsAndKinds) {
  auto dec = AudioDecoder::create(48000, true, JitterBuffer());
  ASSERT_TRUE(dec);
  struct Case {
    std::vector<uint8_t> bytes;
    const char* message;
  };
  wire::Datagram socket;
  // A well-formed datagram of the socket kind, so decoding succeeds and only the media check
  // rejects it.
  socket.value = wire::Datagram::Socket{wire::SocketHeader{1, 0, 0}, {}};
  const Case cases[] = {
      {{}, "failed to decode packet; h3 frame id must be zero"},
      {{1, 0, 0, 0x90}, "failed to decode packet; h3 frame id must be zero"},
      {with_prefix(socket), "failed to decode packet; not a media datagram"},
  };
  for (const auto& c : cases) {
    auto r = dec->push(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
  // The zero prefix followed by a single byte is too short to decode.
  auto truncated = dec->push(std::vector<uint8_t>{0, 1});
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message().rfind("failed to decode packet; ", 0), 0u);

  ASSERT_TRUE(dec->push(with_prefix(header_only({wire::Position::at_origin(0)}))));
  auto unknown = dec->push(std::vector<uint8_t>{0, 7});
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  EXPECT_EQ(dec->peer_id(), 9u);
  EXPECT_EQ(dec->active_channels(), 1u);
}

TEST(AudioDecoder, PositionChanges) {
  auto dec = AudioDecoder::create(48000, true, JitterBuffer());
  ASSERT_TRUE(dec);
  // a is channel 1 and b is channel 2, so together they set bits 1 and 2 of active_channels.
  auto a = wire::Position::from_raw(1, 16, 0, 0), b = wire::Position::from_raw(2, 0, 16, 0);
  // push returns true only when the position list changes. An empty list at the start changes
  // nothing, and the same list from peer 10 changes only the peer. Reversing the order counts as a
  // change even though the channel bitmask stays 0b110.
  EXPECT_FALSE(*dec->push(with_prefix(header_only({}))));
  EXPECT_TRUE(*dec->push(with_prefix(header_only({a, b}))));
  EXPECT_FALSE(*dec->push(with_prefix(header_only({a, b}, 10))));
  EXPECT_EQ(dec->peer_id(), 10u);
  EXPECT_TRUE(*dec->push(with_prefix(header_only({b, a}))));
  EXPECT_EQ(dec->active_channels(), 0b110u);
  EXPECT_EQ(dec->codec().jitter().stats().packets_seen, 0u);  // positions only: nothing buffered
}

TEST(AudioDecoder, PopOfNothingAndSilenceBeforeAnyPush) {
  auto dec = AudioDecoder::create(44100, false, JitterBuffer());
  ASSERT_TRUE(dec);
  auto zero = dec->pop({});
  ASSERT_TRUE(zero);
  EXPECT_TRUE(*zero);
  EXPECT_EQ(dec->codec().jitter().stats().audio_silence, 0u);
  std::vector<float> out(441, 1.0f);
  auto r = dec->pop(out);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  for (float s : out) ASSERT_EQ(s, 0.0f);
  EXPECT_TRUE(dec->is_silent());
}

// With every block held back, the decoder keeps producing silent blocks for the pipeline and gives
// up with an error after 100, each counted in audio_silence.
TEST(AudioDecoder, PipelineThatHoldsEverythingGivesUpAfter100Blocks) {
  auto dec = AudioDecoder::create(48000, true, JitterBuffer());
  ASSERT_TRUE(dec);
  ASSERT_TRUE(dec->pipeline()->insert_effect(0, std::make_unique<Swallow>()));
  std::vector<float> out(10);
  auto r = dec->pop(out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to decode packet; pipeline processing failed to finish!");
  EXPECT_EQ(dec->codec().jitter().stats().audio_silence, 100u);
}

// ---- caller rates ----

// Caller rates against what the converter takes (a ratio to 48 kHz of at most 256 either way).
struct RateCase {
  // Rate in Hz, passed to both the encoder config and the decoder.
  uint32_t rate;
  // Whether both create calls must succeed.
  bool accepted;
};
// The edges follow from the 256 limit. 48000 / 256 = 187.5, so 188 is the lowest whole rate and
// 187 is refused. 48000 * 256 = 12288000 is the highest, and one more is refused. 0 and UINT32_MAX
// are checked too.
constexpr RateCase kRateCases[] = {{0, false},    {7, false},        {100, false},      {187, false},
                                   {188, true},   {48000, true},     {12288000, true},  {12288001, false},
                                   {UINT32_MAX, false}};

std::string rate_refused(uint32_t rate) {
  // The expected message, identical for the encoder and the decoder.
  return "sample rate " + std::to_string(rate) + " Hz cannot be converted; rates from 188 to 12288000 Hz are accepted";
}

// `frames` frames of a 50 Hz sine at `rate`, on both channels when stereo.
std::vector<float> low_tone(uint32_t rate, bool stereo, size_t frames) {
  // Samples are interleaved, with each frame's value copied to every channel. 50 Hz stays below
  // half of even the lowest accepted rate, 188 Hz.
  const size_t channels = stereo ? 2 : 1;
  std::vector<float> v(frames * channels);
  for (size_t f = 0; f < frames; ++f) {
    const float s = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 50.0 * static_cast<double>(f) / rate));
    for (size_t c = 0; c < channels; ++c) v[f * channels + c] = s;
  }
  return v;
}

// A rate the converter cannot take is refused when the encoder or decoder is made, naming the
// accepted range; the rates at the edges are taken and carry audio both ways.
TEST(AudioEngineRates, UnconvertibleRatesAreRefusedWhenMade) {
  for (const RateCase& c : kRateCases) {
    for (bool stereo : {false, true}) {
      // The trace names the rate and channel mode, so a failure among the 18 combinations shows
      // which one failed.
      SCOPED_TRACE(::testing::Message() << c.rate << (stereo ? " stereo" : " mono"));
      EncoderConfig config = mono48k();
      config.sample_rate = c.rate;
      config.stereo = stereo;
      config.application_voip = false;  // keeps the 50 Hz tone
      auto enc = AudioEncoder::create(0, config);
      auto dec = AudioDecoder::create(c.rate, stereo, JitterBuffer());
      if (!c.accepted) {
        ASSERT_FALSE(enc);
        EXPECT_EQ(enc.error().message(), rate_refused(c.rate));
        ASSERT_FALSE(dec);
        EXPECT_EQ(dec.error().message(), rate_refused(c.rate));
        continue;
      }
      ASSERT_TRUE(enc);
      ASSERT_TRUE(dec);
      // One second (at the lowest rate the converter holds back about a quarter of a second) or
      // 200 ms pushed 20 ms at a time makes datagrams; the decoder turns them back into sound at
      // the caller's rate.
      const size_t frames = c.rate < 1000 ? c.rate : c.rate / 5;
      // Input frames and expected 20 ms blocks: 188 Hz gives 188 frames and 50 blocks, and 48000
      // Hz gives 9600 frames and 10 blocks.
      const size_t blocks = frames * 50 / c.rate;
      const std::vector<float> in = low_tone(c.rate, stereo, frames);
      // Samples per push. Integer division rounds the low rates, so 188 Hz pushes 3 frames at a
      // time, and the last push is clamped to what is left.
      const size_t step = c.rate / 50 * (stereo ? 2 : 1);
      std::vector<std::vector<uint8_t>> packets;
      for (size_t at = 0; at < in.size(); at += step) {
        enc->push(std::span<const float>(in).subspan(at, std::min(step, in.size() - at)));
        for (auto& p : drain(*enc)) packets.push_back(std::move(p));
      }
      // The range allows for audio the converter still holds back at the end.
      EXPECT_GE(packets.size(), blocks / 2);
      EXPECT_LE(packets.size(), blocks);
      for (const auto& p : packets) ASSERT_TRUE(dec->push(p));
      // Half the input frames are popped, and only the second half of this output is measured for
      // the peak, so its start is left out.
      std::vector<float> out(frames / 2 * (stereo ? 2 : 1));
      auto r = dec->pop(out);
      ASSERT_TRUE(r) << r.error().message();
      // false means the decoder reports the output as not silent.
      EXPECT_FALSE(*r);
      float peak = 0;
      for (float s : std::span<const float>(out).subspan(out.size() / 2)) peak = std::max(peak, std::abs(s));
      EXPECT_GT(peak, 0.1f);
      EXPECT_LT(peak, 1.5f);
    }
  }
}

// Encoder to decoder with seeded loss and one-step reordering: the sender's timestamps run on
// through silence, the receiver plays every packet that arrived in its slot, conceals the lost
// ones, and reports silence exactly while the sender is silent.
TEST(Loopback, LossAndReorderingKeepTimelineAndSilenceFlags) {
  // Blocks 50 to 79 are marked silent, so block 50 goes out as end of spurt and blocks 51 to 79
  // send nothing.
  constexpr size_t kBlocks = 130;
  auto silent = [](size_t i) { return i >= 50 && i < 80; };
  auto enc = AudioEncoder::create(0, mono48k());
  ASSERT_TRUE(enc);
  ASSERT_TRUE(enc->pipeline()->insert_effect(0, std::make_unique<ScriptedSilence>(silent)));
  auto dec = AudioDecoder::create(48000, false, JitterBuffer());
  ASSERT_TRUE(dec);

  // A fixed seed keeps the drops and swaps the same on every run.
  std::mt19937 rng(1234);
  std::uniform_real_distribution<double> coin(0, 1);
  // Neither these blocks nor any block just before one is dropped or delayed, so the spurt edges
  // and the first and last packets always arrive in order.
  auto protected_block = [](size_t i) { return i == 0 || i == 49 || i == 50 || i == 80 || i == 129; };

  std::vector<uint8_t> late;  // a datagram held back one step
  uint32_t first_ts = 0, first_seq = 0;
  size_t sent = 0, dropped = 0, swapped = 0;
  std::vector<bool> pop_silent;
  for (size_t i = 0; i < kBlocks; ++i) {
    enc->push(tone(960, i * 960));
    auto datagrams = drain(*enc);
    ASSERT_LE(datagrams.size(), 1u);
    std::vector<std::vector<uint8_t>> deliver;
    if (!datagrams.empty()) {
      auto d = parse(datagrams[0]);
      auto* audio = std::get_if<wire::Datagram::Audio>(&d.value);
      ASSERT_NE(audio, nullptr);
      if (sent == 0) {
        // Worked back from the first sent block, so the check below holds whichever block sends
        // first.
        first_ts = audio->packet.timestamp - 1800 * static_cast<uint32_t>(i);
        first_seq = audio->packet.sequence_number;
      }
      EXPECT_EQ(audio->packet.timestamp, first_ts + 1800 * static_cast<uint32_t>(i)) << i;
      EXPECT_EQ(audio->packet.sequence_number, first_seq + sent) << i;
      EXPECT_EQ(audio->packet.is_end_of_spurt, i == 50) << i;
      ++sent;
      double x = coin(rng);
      // Only one datagram is held at a time. The block after a held one is never disturbed,
      // because late is no longer empty.
      bool free_to_disturb = late.empty() && !protected_block(i) && !protected_block(i + 1);
      // Draws below 0.06 drop the datagram (about 6%), and draws from 0.06 to 0.16 hold it back
      // one step (about 10%).
      if (free_to_disturb && x < 0.06) {
        ++dropped;
      } else if (free_to_disturb && x < 0.16 && !silent(i + 1)) {
        // Delaying needs a successor that sends; a silent next block would leave this datagram
        // with nothing to follow.
        late = std::move(datagrams[0]);
        ++swapped;
        datagrams.clear();
      } else {
        deliver.push_back(std::move(datagrams[0]));
      }
    }
    // The held datagram is pushed right after its successor and before this step's pop, so it
    // still arrives ahead of its own playout.
    if (!late.empty() && deliver.size() == 1) {
      deliver.push_back(std::move(late));  // arrives after its successor
      late.clear();
    }
    for (auto& bytes : deliver) ASSERT_TRUE(dec->push(bytes));
    // One 960-sample pop per block keeps the receiver in step with the sender.
    std::vector<float> out(960);
    auto r = dec->pop(out);
    ASSERT_TRUE(r) << r.error().message();
    pop_silent.push_back(*r);
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_GT(swapped, 0u);
  // Voiced blocks 0 to 49, the end-of-spurt block 50, and voiced blocks 80 to 129.
  EXPECT_EQ(sent, 50u + 1u + 50u);

  // Block k plays on pop k + 1: silence before the first packet, voice up to the end-of-spurt
  // packet (block 50, played on pop 51), silence until block 80 plays on pop 81.
  for (size_t k = 0; k < kBlocks; ++k) {
    // Pops for dropped packets are concealed and are expected to report not silent.
    bool expected = k == 0 || (k >= 52 && k <= 80);
    EXPECT_EQ(pop_silent[k], expected) << "pop " << k;
  }
  const auto& s = dec->codec().jitter().stats();
  EXPECT_EQ(s.packets_invalid, 0u);
  // Reordered packets arrive before their slot is played, so none is counted too late.
  EXPECT_EQ(s.packets_too_late, 0u);
  EXPECT_EQ(s.packets_too_early, 0u);
  EXPECT_EQ(s.packets_repeated, 0u);
  // A datagram still held when the loop ends was never pushed, so it is subtracted.
  EXPECT_EQ(s.packets_seen, sent - dropped - (late.empty() ? 0 : 1));
  // Block 129 would play on pop 130, which the loop never makes.
  EXPECT_EQ(s.packets_processed + (late.empty() ? 0 : 1), sent - dropped - 1);  // the last one is still queued
  EXPECT_EQ(s.packets_lost, dropped);
  // Each drop shows up once as a sequence gap and once as a concealed slot.
  EXPECT_EQ(s.audio_lost, dropped);
}

}  // namespace
}  // namespace lumo::audio
