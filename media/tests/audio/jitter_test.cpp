/*
 * Drives the jitter buffer through scripted insert and pop sequences, checking which packet or
 * kind each pop returns and the final counters. Each scenario runs on a fresh buffer once per base
 * pair of timestamp and sequence number, placed so the scenarios wrap past 2^32 and straddle the
 * signed boundary. Targeted tests cover anchoring and re-anchoring, the spacing of accelerated
 * drops, a half-range sequence gap and a very long silence. A fixture with a private temporary
 * directory checks the per-pop log file, its naming and permissions, planted links, and enabling
 * the log through an environment variable.
 */
#include "lumo/media/audio/jitter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumo::audio {
namespace {

using Kind = JitterPop::Kind;

// Payload bytes carry the packet's sequence number, so a test can tell which packet came out.
Payload payload_of(uint32_t seq) {
  // Four bytes, lowest first, so seq_of can read the number back.
  return std::make_shared<const std::vector<uint8_t>>(
      std::vector<uint8_t>{uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)});
}
// The top byte is widened to uint32_t before the shift by 24, which keeps that shift unsigned.
uint32_t seq_of(const Payload& p) { return (*p)[0] | (*p)[1] << 8 | (*p)[2] << 16 | uint32_t((*p)[3]) << 24; }

struct Op {
  // Insert feeds a packet; Pop checks one result.
  enum Type { Insert, Pop } type;
  int64_t ticks = 0;     // Insert: timestamp offset from the scenario's base
  uint32_t seq = 0;      // Insert: sequence offset; Pop: expected packet (or FEC payload)
  bool eos = false;      // Insert: end of spurt
  // Pop only: the kind the pop must return.
  Kind expect = Kind::Silence;
  bool has_payload = false;  // Pop: Loss carries a payload / Packet (always)
};

// Slots are 1800 ticks apart, so ins(2, 3) inserts sequence offset 3 at the base timestamp + 3600;
// a negative slot lands before the base.
Op ins(int64_t slot, uint32_t seq, bool eos = false) { return Op{Op::Insert, slot * 1800, seq, eos}; }
// For timestamps off the slot grid, such as 900 ticks.
Op ins_ticks(int64_t ticks, uint32_t seq) { return Op{Op::Insert, ticks, seq}; }
// A Packet pop always carries a payload, and seq names which packet it must be.
Op pop_packet(uint32_t seq) { return Op{Op::Pop, 0, seq, false, Kind::Packet, true}; }
Op pop_silence() { return Op{Op::Pop, 0, 0, false, Kind::Silence}; }
Op pop_loss() { return Op{Op::Pop, 0, 0, false, Kind::Loss}; }
// A Loss pop that carries the payload named by seq; used when the next packet is already queued.
Op pop_loss_fec(uint32_t seq) { return Op{Op::Pop, 0, seq, false, Kind::Loss, true}; }

struct Scenario {
  const char* name;
  std::vector<Op> ops;
  // Compared as JSON with the final stats, so every counter not named in the designated
  // initializer must stay at its default.
  JitterStats expected;
};

// Returns head, then n copies of op, then tail.
std::vector<Op> repeat(std::vector<Op> head, Op op, int n, std::vector<Op> tail = {}) {
  for (int i = 0; i < n; ++i) head.push_back(op);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// In "sequence gap counts lost packets", offsets 10 and 13 make 11 and 12 count as two lost.
// "first packet lands in slot 1" shows one silent pop before the first packet plays. "ten losses
// then silence" shows ten concealed pops after a packet without end of spurt, followed by silence.
const Scenario kScenarios[] = {
    {"first packet lands in slot 1", {ins(0, 0), pop_silence(), pop_packet(0)},
     {.packets_seen = 1, .packets_processed = 1, .audio_voice = 1, .audio_silence = 1}},
    {"off the 1800-tick spacing", {ins(0, 0), ins_ticks(900, 1)}, {.packets_seen = 2, .packets_invalid = 1}},
    {"same packet twice", {ins(0, 0), ins(0, 0)}, {.packets_seen = 2, .packets_repeated = 1}},
    {"sequence gap counts lost packets", {ins(0, 10), ins(1, 13), pop_silence(), pop_packet(10), pop_packet(13)},
     {.packets_seen = 2, .packets_processed = 2, .packets_lost = 2, .audio_voice = 2, .audio_silence = 1}},
    {"already played is too late", {ins(0, 10), pop_silence(), pop_packet(10), ins(0, 10)},
     {.packets_seen = 2, .packets_too_late = 1, .packets_processed = 1, .audio_voice = 1, .audio_silence = 1}},
    {"slot popped empty rewinds", {ins(1, 11), pop_silence(), ins(0, 10), pop_packet(10), pop_packet(11)},
     {.packets_seen = 2, .packets_processed = 2, .rewinds = 1, .audio_voice = 2, .audio_silence = 1}},
    {"late packet for a concealed slot rewinds",
     {ins(0, 1), pop_silence(), pop_packet(1), ins(2, 3), pop_loss_fec(3), ins(1, 2), pop_packet(2), pop_packet(3)},
     {.packets_seen = 3, .packets_processed = 3, .rewinds = 1, .audio_voice = 3, .audio_silence = 1, .audio_lost = 1,
      .audio_lost_fec = 1}},
    {"deep queue skips an empty head", {ins(0, 0), ins(1, 1), ins(2, 2), ins(3, 3), ins(4, 4), pop_packet(0)},
     {.packets_seen = 5, .packets_processed = 1, .audio_voice = 1, .audio_silence_accelerated = 1}},
    {"deeper queue drops a packet",
     {ins(0, 1), ins(-1, 0), ins(1, 2), ins(2, 3), ins(3, 4), ins(4, 5), ins(5, 6), ins(6, 7), pop_packet(1), pop_packet(2)},
     {.packets_seen = 8, .packets_processed = 2, .packets_lost = 0, .audio_voice = 2, .audio_voice_accelerated = 1}},
    {"far ahead skips forward", {ins(0, 0), ins(-1, 1), ins(200, 2)},
     {.packets_seen = 3, .packets_too_early = 1, .packets_dropped = 2}},
    {"ten losses then silence",
     repeat({ins(0, 1), pop_silence(), pop_packet(1)}, pop_loss(), 10, {pop_silence(), pop_silence()}),
     {.packets_seen = 1, .packets_processed = 1, .audio_voice = 1, .audio_silence = 3, .audio_lost = 10}},
    {"end of spurt turns gaps into silence", {ins(0, 1, true), pop_silence(), pop_packet(1), pop_silence(), pop_silence()},
     {.packets_seen = 1, .packets_processed = 1, .audio_voice = 1, .audio_silence = 3}},
    {"loss with the next packet for FEC",
     {ins(0, 1), ins(2, 3), pop_silence(), pop_packet(1), pop_loss_fec(3), pop_packet(3)},
     {.packets_seen = 2, .packets_processed = 2, .packets_lost = 1, .audio_voice = 2, .audio_silence = 1, .audio_lost = 1,
      .audio_lost_fec = 1}},
};

// Timestamps and sequence numbers placed so that every scenario crosses 2^32.
struct Base {
  // Added to each op's tick offset modulo 2^32; with base 0u - 3600, slot 2 lands on timestamp 0.
  uint32_t ts;
  // Added to each sequence offset the same way; base 0u - 2 plus offset 2 gives 0.
  uint32_t seq;
};
// The last two put the signed 32-bit boundary between packets, where a plain signed comparison
// of timestamps would take a later packet for an earlier one.
const Base kBases[] = {{1800u * 1000u, 100},
                       {0u - 2u * 1800u, 0u - 2u},
                       {0u - 1800u, 0u - 11u},
                       {0x7fffffffu - 899u, 0x7ffffffeu},
                       {0x80000000u - 1800u, 0x7fffffffu}};

// Every pop checks the kind, whether a payload came and, through seq_of, which packet it was. The
// whole stats object must then match.
TEST(JitterBuffer, ScenariosOverCounters) {
  for (const auto& base : kBases) {
    for (const auto& sc : kScenarios) {
      SCOPED_TRACE(::testing::Message() << sc.name << " base ts " << base.ts);
      JitterBuffer jb;
      for (const auto& op : sc.ops) {
        if (op.type == Op::Insert) {
          JitterPacket p;
          // The signed offset converts and adds with wraparound, so slot -1 gives base - 1800.
          p.timestamp = base.ts + static_cast<uint32_t>(op.ticks);
          p.sequence_number = base.seq + op.seq;
          p.payload = payload_of(p.sequence_number);
          p.is_end_of_spurt = op.eos;
          jb.insert(std::move(p));
        } else {
          JitterPop r = jb.pop();
          ASSERT_EQ(static_cast<int>(r.kind), static_cast<int>(op.expect));
          ASSERT_EQ(r.payload != nullptr, op.has_payload);
          if (op.has_payload) {
            EXPECT_EQ(seq_of(r.payload), base.seq + op.seq);
          }
        }
      }
      EXPECT_EQ(jb.stats().to_json(), sc.expected.to_json());
    }
  }
}

// The first packet anchors the playout two slots (3600 ticks) behind it, matching the target depth
// of 2. A packet 200 slots further on is past the window, so the buffer re-anchors with it in slot
// 99 and the playout 100 slots behind it.
TEST(JitterBuffer, AnchorsAndJumps) {
  JitterBuffer jb;
  JitterPacket p;
  p.timestamp = 100000 * 1800u;
  p.payload = payload_of(0);
  jb.insert(p);
  EXPECT_EQ(jb.playout_timestamp(), static_cast<int32_t>(p.timestamp - 3600));
  EXPECT_EQ(jb.depth(), 2u);
  EXPECT_EQ(jb.target_depth(), 2);
  p.timestamp += 200 * 1800;
  jb.insert(p);
  EXPECT_EQ(jb.depth(), 100u);  // landed in slot 99
  EXPECT_EQ(jb.playout_timestamp(), static_cast<int32_t>(p.timestamp - 100 * 1800));
}

TEST(JitterBuffer, DropsAreSpacedBy9000Ticks) {
  JitterBuffer jb;
  uint32_t seq = 0;
  uint32_t ts = 1800 * 50;
  auto push = [&] {
    JitterPacket p;
    p.timestamp = ts;
    p.sequence_number = seq++;
    p.payload = payload_of(p.sequence_number);
    ts += 1800;
    jb.insert(std::move(p));
  };
  for (int i = 0; i < 10; ++i) push();  // first lands in slot 1; nine follow
  std::vector<int> drops;
  // Two pushes per pop keep the queue growing past the drop threshold; a pop returning a packet
  // marked accelerated is recorded as a drop.
  for (int k = 0; k < 12; ++k) {
    push();
    push();  // keep the queue deeper than target + 5
    JitterPop r = jb.pop();
    if (r.kind == Kind::Packet && r.accelerated) drops.push_back(k);
  }
  // Each drop advances the playout by 2 slots (drop + play) and every pop adds 1 more: a new
  // drop is allowed once the playout has moved 9000 ticks (5 slots) since the last one.
  ASSERT_GE(drops.size(), 2u);
  // For example, a drop at pop k leaves the playout 2 slots on, and pops k+1 to k+3 bring it to 5
  // slots, so pop k+4 is the earliest that can drop again.
  for (size_t i = 1; i < drops.size(); ++i) EXPECT_GE(drops[i] - drops[i - 1], 4);
  EXPECT_EQ(jb.stats().audio_voice_accelerated, drops.size());
}

// The second packet's sequence number is exactly 2^31 past the first, a gap with no defined sign.
// It must count no losses while both packets still play.
TEST(JitterBuffer, SequenceGapAtHalfRangeCountsNothing) {
  JitterBuffer jb;
  JitterPacket p;
  p.timestamp = 1800 * 10;
  p.sequence_number = 5;
  p.payload = payload_of(5);
  jb.insert(p);
  p.timestamp += 1800;
  p.sequence_number = 5u + 0x80000000u;  // difference -2^31: overflow, counts 0
  jb.insert(p);
  // One silent pop for the anchor slot, then the two packets.
  jb.pop();
  jb.pop();
  jb.pop();
  EXPECT_EQ(jb.stats().packets_processed, 2u);
  EXPECT_EQ(jb.stats().packets_lost, 0u);
}

TEST(JitterBuffer, LongSilenceStillReanchors) {
  // More pops than 2^32 / 1800: the underrun count must not wrap below the re-anchoring limit.
  JitterBuffer jb;
  // About 2.39 million silent pops before any packet arrives.
  for (uint32_t i = 0; i < (0xffffffffu / 1800u) + 10u; ++i) {
    if (jb.pop().kind != Kind::Silence) FAIL() << i;
  }
  JitterPacket p;
  p.timestamp = 12345 * 1800u;
  p.payload = payload_of(1);
  jb.insert(p);
  // The packet still re-anchors as a first packet would: one silent pop, then it plays.
  EXPECT_EQ(jb.pop().kind, Kind::Silence);
  EXPECT_EQ(jb.pop().kind, Kind::Packet);
}

// Gives each test a fresh directory from mkdtemp and removes it with its contents afterwards.
class JitterLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/lumo-jitter-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Reads the log back as one entry per line.
  std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string dir_;
};

TEST_F(JitterLogTest, OneLinePerPopInAPrivateFile) {
  // Passing a directory turns the log on.
  JitterBuffer jb{std::optional<std::string>(dir_)};
  JitterPacket p;
  p.timestamp = 3600;
  // The largest sequence number, which the log writes as -1.
  p.sequence_number = 0xffffffffu;
  p.payload = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{'h', 'i'});
  p.is_end_of_spurt = true;
  // Inserted before the pops, this packet appears in the first line's pushes with its payload
  // bytes base64-encoded.
  jb.insert(p);
  jb.pop();
  jb.pop();
  const std::string& path = jb.log()->path();
  ASSERT_FALSE(path.empty());
  std::string name = std::filesystem::path(path).filename();
  EXPECT_EQ(name.rfind("jitter_0_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), ".json");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The log file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto l = lines(path);
  // One line per pop; the second line has no pushes because nothing was inserted between the pops.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].rfind("{\"time\":1800,\"timestamp\":", 0), 0u) << l[0];
  EXPECT_NE(l[0].find(R"("pushes":[{"ssrc_id":0,"sequence_number":-1,"time_point":3600,"payload":"aGk=","is_end_of_spurt":true,"full_rtt_hint":{"secs":0,"nanos":100000000},"qos":null}]})"),
            std::string::npos)
      << l[0];
  EXPECT_NE(l[1].find(R"("pushes":[]})"), std::string::npos) << l[1];
}

// Links are planted under each name the clock part could take over the next five seconds. Both
// logs must pick distinct plain files and leave the linked-to file unchanged.
TEST_F(JitterLogTest, TwoLogsNeverShareAFileAndSymlinksAreNotFollowed) {
  // A symbolic link planted under every name the clock could give now points at a victim file.
  std::string victim = dir_ + "/victim";
  { std::ofstream(victim) << "keep"; }
  long now = static_cast<long>(time(nullptr));
  for (long t = now; t < now + 5; ++t) {
    std::filesystem::create_symlink(victim, dir_ + "/jitter_0_" + std::to_string(t) + ".json");
  }
  // Both logs use the same directory and flush once before their paths are checked.
  JitterLog a(dir_), b(dir_);
  a.flush(1);
  b.flush(2);
  ASSERT_FALSE(a.path().empty());
  ASSERT_FALSE(b.path().empty());
  EXPECT_NE(a.path(), b.path());
  EXPECT_FALSE(std::filesystem::is_symlink(a.path()));
  EXPECT_FALSE(std::filesystem::is_symlink(b.path()));
  std::ifstream in(victim);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
}

// LUMO_JITTER_LOG set to a directory makes from_environment enable the log. Leaving it unset keeps
// the log off, and so does the raw two-byte value below.
TEST_F(JitterLogTest, EnvironmentEnablesTheLog) {
  ASSERT_EQ(setenv("LUMO_JITTER_LOG", dir_.c_str(), 1), 0);
  JitterBuffer on = JitterBuffer::from_environment();
  ASSERT_EQ(unsetenv("LUMO_JITTER_LOG"), 0);
  JitterBuffer off = JitterBuffer::from_environment();
  EXPECT_NE(on.log(), nullptr);
  EXPECT_EQ(off.log(), nullptr);
  ASSERT_EQ(setenv("LUMO_JITTER_LOG", "\xff\xfe", 1), 0);
  EXPECT_EQ(JitterBuffer::from_environment().log(), nullptr);
  unsetenv("LUMO_JITTER_LOG");
  // The buffer made while the variable was set keeps its log after the variable is unset, and one
  // pop writes one line.
  on.pop();
  EXPECT_EQ(lines(on.log()->path()).size(), 1u);
}

}  // namespace
}  // namespace lumo::audio
