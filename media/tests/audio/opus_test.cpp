/*
 * Tests the Opus packet path: an encoder turns 20 ms stereo blocks into numbered, timestamped
 * packets, and a decoder pulls packets from its jitter buffer to play one block per call. Helpers
 * build tone blocks, copy encoded packets into the jitter buffer's shared-payload form, and
 * produce whole runs of packets. The tests check the counters and their wraparound, bitrate
 * clamping and refused settings, a tone's round-trip SNR, a lost packet rebuilt from the next
 * packet's redundancy, a decode failure that costs only one block, and the JSON dumps, which each
 * test searches for fixed substrings.
 */
#include "lumo/media/audio/opus.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lumo/common/format.hpp"

namespace lumo::audio {
namespace {

// Builds block `index` of a sine at 48 kHz: 960 interleaved stereo frames with both channels
// equal. Time is taken from index * 960 + f, so consecutive blocks join without a phase jump; for
// example, block 2 starts at frame 1920, t = 0.04 s.
AudioBlock tone_block(size_t index, double freq, double amp = 0.5) {
  AudioBlock b;
  for (size_t f = 0; f < 960; ++f) {
    double t = static_cast<double>(index * 960 + f) / 48000.0;
    auto v = static_cast<float>(amp * std::sin(2 * std::numbers::pi * freq * t));
    b.samples()[2 * f] = v;
    b.samples()[2 * f + 1] = v;
  }
  return b;
}

// Copies the encoded payload into a new shared const vector, so the jitter packet holds its own
// bytes rather than referring to the encoder's packet.
JitterPacket to_jitter(const EncodedPacket& p) {
  JitterPacket j;
  j.sequence_number = p.sequence_number;
  j.timestamp = p.timestamp;
  j.is_end_of_spurt = p.is_end_of_spurt;
  j.payload = std::make_shared<const std::vector<uint8_t>>(p.payload.begin(), p.payload.end());
  return j;
}

// `count` packets of a 300 Hz tone from a new encoder, as the jitter buffer receives them.
std::vector<JitterPacket> tone_packets(size_t count, int32_t loss_perc) {
  // Uses the given loss percentage, 32000 for the bitrate and true as the third argument. A failed
  // create is recorded, but the loop guard then yields an empty list, which callers catch with
  // their size assertion.
  auto enc = PacketEncoder::create(loss_perc, 32000, true);
  EXPECT_TRUE(enc);
  std::vector<JitterPacket> out;
  for (size_t i = 0; enc && i < count; ++i) {
    enc->advance_timestamp();
    auto p = enc->encode(tone_block(i, 300.0), false);
    EXPECT_TRUE(p);
    if (p) out.push_back(to_jitter(*p));
  }
  return out;
}

bool contains(const std::string& s, const std::string& needle) { return s.find(needle) != std::string::npos; }

TEST(PacketEncoder, CountersAndDump) {
  auto enc = PacketEncoder::create(10, 32000, true);
  ASSERT_TRUE(enc) << enc.error().message();
  uint32_t seq = enc->sequence_number();
  uint32_t ts = enc->timestamp();
  // The timestamp moves only through advance_timestamp, while encode hands out the current
  // sequence number and then bumps it; the first packet is expected to carry ts + 1800.
  enc->advance_timestamp();
  auto a = enc->encode(AudioBlock(), false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sequence_number, seq);
  EXPECT_EQ(a->timestamp, ts + 1800);
  EXPECT_EQ(a->ssrc_id, enc->ssrc_id());
  EXPECT_GT(a->payload.size(), 0u);
  // The second encode gets the next sequence number without another advance, and its end-of-spurt
  // flag follows the last argument.
  auto b = enc->encode(AudioBlock(), true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->sequence_number, seq + 1);
  EXPECT_TRUE(b->is_end_of_spurt);

  std::string dump = enc->dump();
  EXPECT_TRUE(contains(dump, R"j("bitrate":"Bits(32000)")j")) << dump;
  EXPECT_TRUE(contains(dump, R"("signal":"Voice")")) << dump;
  EXPECT_TRUE(contains(dump, R"("vbr":false,"vbr_constraint":false})")) << dump;
  EXPECT_TRUE(contains(dump, R"("inband_fec":1)")) << dump;
  EXPECT_TRUE(contains(dump, R"("packet_loss_perc":10)")) << dump;
  // rfind at position 0 checks that the dump begins with this prefix, which reports is_silent true
  // after encoding default blocks.
  EXPECT_EQ(dump.rfind(R"({"is_silent":true,"opus":{"bandwidth":)", 0), 0u) << dump;
}

TEST(PacketEncoder, SequenceWrapsAndDumpShowsSigned) {
  auto enc = PacketEncoder::create(0, 64000, false);
  ASSERT_TRUE(enc);
  // The assertions that follow show the argument order. The first argument is the timestamp and
  // the second the sequence number: the packet carries 0xffffffff, the counter wraps to 0, and the
  // dump prints the timestamp 0x80000000 as the signed -2147483648.
  enc->set_counters(0x80000000u, 0xffffffffu);
  auto a = enc->encode(AudioBlock(), false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->sequence_number, 0xffffffffu);
  EXPECT_EQ(enc->sequence_number(), 0u);
  std::string dump = enc->dump();
  EXPECT_TRUE(contains(dump, R"("sequence_number":0,"timestamp":-2147483648})")) << dump;
  EXPECT_TRUE(contains(dump, R"("signal":"Music")")) << dump;
}

TEST(PacketEncoder, BitrateAboveOpusRangeIsClampedNotAuto) {
  // Every bitrate above 600000, including values that are negative as signed 32-bit, is clamped to
  // 600000 rather than failing or switching to automatic.
  for (uint32_t bitrate : {600001u, 0x7fffffffu, 0xffffffffu, 0xfffffc18u /* -1000 as i32 */}) {
    auto enc = PacketEncoder::create(0, bitrate, true);
    ASSERT_TRUE(enc) << bitrate;
    EXPECT_TRUE(contains(enc->dump(), R"j("bitrate":"Bits(600000)")j")) << bitrate << " " << enc->dump();
  }
  // Zero is not clamped: create fails with the bitrate ctl's error. A loss percentage of 101 fails
  // the same way through its own ctl.
  auto zero = PacketEncoder::create(0, 0, true);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "opus_encoder_ctl(OPUS_SET_BITRATE): invalid argument");
  auto bad_loss = PacketEncoder::create(101, 32000, true);
  ASSERT_FALSE(bad_loss);
  EXPECT_EQ(bad_loss.error().message(), "opus_encoder_ctl(OPUS_SET_PACKET_LOSS_PERC): invalid argument");
}

TEST(PacketCodec, ToneRoundTripSnr) {
  auto enc = PacketEncoder::create(0, 64000, false);
  ASSERT_TRUE(enc);
  auto dec = PacketDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec);
  const size_t blocks = 50;
  std::vector<float> in, out;
  // One packet arrives per 20 ms and one block is played per 20 ms.
  for (size_t i = 0; i < blocks + 2; ++i) {
    if (i < blocks) {
      AudioBlock b = tone_block(i, 440.0);
      in.insert(in.end(), b.samples().begin(), b.samples().end());
      enc->advance_timestamp();
      auto p = enc->encode(std::move(b), false);
      ASSERT_TRUE(p);
      // The packet goes in before next_block, so each step can play what has arrived so far; the
      // two extra steps after the last packet let the decoder reach the final packets.
      dec->jitter().insert(to_jitter(*p));
    }
    auto b = dec->next_block();
    ASSERT_TRUE(b) << b.error().message();
    if (i == 0) {
      EXPECT_TRUE(b->is_silent);  // the anchor slot before the first packet
    }
    out.insert(out.end(), b->samples().begin(), b->samples().end());
  }
  // The output lags by the anchor slot (one block) and the codec's lookahead.
  std::string dump = enc->dump();
  size_t at = dump.find("\"lookahead\":");
  ASSERT_NE(at, std::string::npos);
  // The offset 12 skips the 12 characters of "lookahead":, and stoul stops at the first non-digit.
  // So best_delay is 960 frames for the anchor slot plus the encoder's lookahead in frames.
  size_t best_delay = 960 + std::stoul(dump.substr(at + 12));
  double signal = 0, noise = 0;
  // Frames 4800 to 44999 (0.1 s to about 0.94 s) are compared, leaving out the start. f +
  // best_delay stays inside the 52 blocks (49920 frames) of output as long as the lookahead is
  // under 3961 frames.
  for (size_t f = 4800; f < 45000; ++f) {
    for (size_t c = 0; c < 2; ++c) {
      double x = in[2 * f + c], y = out[2 * (f + best_delay) + c];
      signal += x * x;
      noise += (y - x) * (y - x);
    }
  }
  // SNR in dB is 10 log10 of signal energy over error energy; 20 dB means the error energy is at
  // most a hundredth of the signal's.
  double snr = 10 * std::log10(signal / noise);
  RecordProperty("snr_db", std::to_string(snr));
  RecordProperty("delay_frames", std::to_string(best_delay));
  EXPECT_GE(snr, 20.0);
}

TEST(PacketDecoder, LossWithNextPacketUsesFecThenDecodesItNormally) {
  auto dec = PacketDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec);
  // A 30 percent loss setting, under which packet 4 carries the redundancy the test uses to
  // rebuild packet 3.
  std::vector<JitterPacket> jp = tone_packets(6, 30);
  ASSERT_EQ(jp.size(), 6u);
  // Arrivals interleaved with playout; packet 3 never arrives.
  auto play = [&](bool expect_silent) {
    auto b = dec->next_block();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->is_silent, expect_silent);
  };
  dec->jitter().insert(jp[0]);
  // The first call only sets the anchor slot and plays silence, even though packet 0 is already
  // buffered.
  play(true);
  dec->jitter().insert(jp[1]);
  play(false);
  dec->jitter().insert(jp[2]);
  play(false);
  play(false);  // packet 2
  dec->jitter().insert(jp[4]);
  play(false);  // packet 3 rebuilt from packet 4's redundancy
  dec->jitter().insert(jp[5]);
  play(false);  // packet 4
  play(false);  // packet 5
  const auto& s = dec->jitter().stats();
  // Five packets were decoded (0, 1, 2, 4, 5); the one gap counts both as lost audio and as audio
  // recovered through FEC.
  EXPECT_EQ(s.audio_lost, 1u);
  EXPECT_EQ(s.audio_lost_fec, 1u);
  EXPECT_EQ(s.packets_processed, 5u);
  EXPECT_EQ(s.packets_lost, 1u);
  std::string dump = dec->dump();
  EXPECT_TRUE(contains(dump, R"("is_silent":false,"jitter_buffer":{"audio_lost":1,"audio_lost_fec":1,)")) << dump;
  // The dump prints the last played sequence number as a signed 32-bit value.
  EXPECT_TRUE(contains(dump, lumo::format(R"("sequence_number":{},)", static_cast<int32_t>(jp[5].sequence_number)))) << dump;
}

TEST(PacketDecoder, CorruptPayloadFailsThatPopOnly) {
  auto dec = PacketDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec);
  std::vector<JitterPacket> jp = tone_packets(3, 0);
  ASSERT_EQ(jp.size(), 3u);
  // A code-3 packet header that announces more frames than the bytes hold.
  jp[1].payload = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{0xff, 0xff});
  dec->jitter().insert(jp[0]);
  ASSERT_TRUE(dec->next_block());  // anchor silence
  dec->jitter().insert(jp[1]);
  // This call plays packet 0, so the corrupt packet 1 is decoded, and fails, only on the next
  // call.
  ASSERT_TRUE(dec->next_block());
  dec->jitter().insert(jp[2]);
  auto bad = dec->next_block();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("opus_decode_float: ", 0), 0u) << bad.error().message();
  // The failure costs that one block: the following call decodes packet 2 normally.
  auto next = dec->next_block();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE(next->is_silent);
}

TEST(PacketDecoder, NewDecoderDump) {
  auto dec = PacketDecoder::create(JitterBuffer());
  ASSERT_TRUE(dec);
  std::string dump = dec->dump();
  EXPECT_TRUE(contains(dump, R"("is_silent":true,)")) << dump;
  // A new decoder has no sequence number yet (null) and a zero timestamp.
  EXPECT_TRUE(contains(dump, R"("sequence_number":null,"timestamp":0})")) << dump;
  EXPECT_TRUE(contains(dump, R"("sample_rate":48000)")) << dump;
}

}  // namespace
}  // namespace lumo::audio
