// Records and datagrams against python3-msgpack: the fixture file holds records that
// python3-msgpack packed (our writers must produce the same bytes), server records it packed
// (our readers must accept them) and datagrams it wrote with numbers in their shortest forms
// (our reader must decode them); and python reads the datagrams we write.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lumo/common/datagram.hpp"
#include "lumo/common/records.hpp"
#include "lumo/testing/bytes.hpp"
#include "records_test_util.hpp"

using namespace lumo::wire;

namespace {

// Fixture files and the python peer script are read from this directory, which the build supplies.
const std::string kDir = LUMO_TEST_DATA_DIR;

// kind chooses the test that uses the line (record, read or datagram), name identifies the case,
// hex holds the bytes, and expected holds the describe text for datagrams.
struct Fixture {
  std::string kind, name, hex, expected;
};

// Fields are tab-separated, blank lines and lines starting with '#' are skipped, and a field
// missing at the end of a line stays empty. If the file cannot be opened, the result is empty, and
// the count checks in each test then fail instead of passing with nothing checked.
std::vector<Fixture> load_fixtures() {
  std::ifstream in(kDir + "/records_fixtures.txt");
  std::vector<Fixture> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::stringstream ss(line);
    Fixture f;
    std::getline(ss, f.kind, '\t');
    std::getline(ss, f.name, '\t');
    std::getline(ss, f.hex, '\t');
    std::getline(ss, f.expected, '\t');
    out.push_back(f);
  }
  return out;
}

using lumo::testing::from_hex;
using lumo::testing::to_hex;

MsgpackValue str(const std::string& s) { return MsgpackValue::string(s); }

// Builds our writers' bytes, keyed by the fixture name that holds python's bytes for the same
// record. A fixture with no entry here fails the ASSERT, and an entry with no fixture fails the
// final count.
std::map<std::string, Bytes> our_records() {
  std::map<std::string, Bytes> out;
  // EXPECT rather than ASSERT keeps going after a failed write, so the partial bytes still reach
  // the comparison.
  auto call = [&](const std::string& name, Call c) { EXPECT_TRUE(Call::write(c, out[name])); };
  call("ping_7", Call{Call::Ping{7}});
  call("ping_max", Call{Call::Ping{4294967295u}});
  call("masks", Call{Call::SetChannelMasks{{{3, ChannelMask{1}}, {0, ChannelMask{uint64_t{1} << 63}}, {70000, ChannelMask{255}}},
                                           true}});
  call("masks_empty", Call{Call::SetChannelMasks{}});
  call("send_binary", Call{Call::SendMessage{{1, 2, 300}, UserData::binary({1, 2})}});
  std::vector<uint32_t> twenty;
  for (uint32_t i = 0; i < 20; ++i) twenty.push_back(i);
  call("send_structured",
       Call{Call::SendMessage{
           twenty, UserData::structured(MsgpackValue::map(
                       {{str("text"), str("hi")},
                        {str("n"), MsgpackValue::array({MsgpackValue::uint(1), MsgpackValue::integer(-1),
                                                        MsgpackValue::f64(2.5), MsgpackValue::nil(),
                                                        MsgpackValue::boolean(true)})}}))}});
  call("change_self_empty", Call{Call::ChangeSelf{}});
  PeerChange full;
  full.user_data = UserData::binary({0xc0});
  full.tags = std::vector<std::string>{"a", "bc"};
  full.parameters = JsonObject{{"a", JsonValue::f64(1.0)}, {"b", JsonValue::integer(-200)},
                               {"c", JsonValue::string(std::string(40, 'x'))}};
  call("change_self_full", Call{Call::ChangeSelf{full}});

  HelloRoom token;
  token.token = "t";
  EXPECT_TRUE(BidiHello::write_room(token, out["hello_room_token"]));
  HelloRoom room;
  // A 300-character token and 512 bytes of user data push both lengths past 255, into the two-byte
  // length forms.
  for (int i = 0; i < 100; ++i) room.token += "tok";
  room.room_id = "room";
  Bytes user;
  for (int r = 0; r < 2; ++r) {
    for (int i = 0; i < 256; ++i) user.push_back(static_cast<uint8_t>(i));
  }
  room.user_data = UserData::binary(user);
  room.parameters = JsonObject{
      {"__internal", JsonValue::object({{"allow_invalid_certificates", JsonValue::boolean(true)}})},
      {"z", JsonValue::array({JsonValue::uint(1), JsonValue::f64(2.5), JsonValue::string("s")})}};
  // Covers extremes: the largest 32-bit channel key with an all-ones mask, and raw coordinates at
  // both int32 limits.
  room.channel_masks = {{0, ChannelMask{3}}, {4294967295u, ChannelMask{18446744073709551615ull}}};
  room.positions = {Position::from_raw(2, 16, -8, INT32_MIN), Position::from_raw(63, INT32_MAX, 0, 300)};
  room.platform_identifiers = {"kilup-2.0.0", "system-processor"};
  EXPECT_TRUE(BidiHello::write_room(room, out["hello_room_full"]));
  // Address 2^53 - 1 is the largest integer a double holds exactly, and it takes the eight-byte
  // unsigned form.
  EXPECT_TRUE(UniHello::write_socket(HelloSocket{(uint64_t{1} << 53) - 1, -5, 200}, out["uni_hello"]));
  return out;
}

TEST(RecordsPython, WritersMatchPythonMsgpack) {
  auto ours = our_records();
  size_t checked = 0;
  for (const auto& f : load_fixtures()) {
    if (f.kind != "record") continue;
    ASSERT_TRUE(ours.count(f.name)) << f.name;
    EXPECT_EQ(to_hex(ours[f.name]), f.hex) << f.name;
    ++checked;
  }
  // Counting checks that every writer entry was compared, provided fixture names are unique.
  EXPECT_EQ(checked, ours.size());
}

TEST(RecordsPython, ReadersAcceptPythonRecords) {
  std::map<std::string, std::string> expected = {
      {"ok", "Ok"},
      {"ok_extra", "Ok"},
      {"rejected", "Rejected:room is full"},
      {"rejected_unicode", "Rejected:voll \xc3\xbc" "berf\xc3\xbcllt \xe2\x82\xac"},
      {"socket", "Socket:9007199254740991,-2147483648,2147483647"},
      {"socket_reordered", "Socket:3,2,1"},
  };
  size_t checked = 0;
  for (const auto& f : load_fixtures()) {
    if (f.kind != "read") continue;
    Bytes in = from_hex(f.hex);
    std::string got;
    // rfind at position 0 is a prefix test: names starting with socket go to the UniHello reader,
    // and the rest go to BidiHelloResponse.
    if (f.name.rfind("socket", 0) == 0) {
      auto r = UniHello::read(in);
      ASSERT_TRUE(r) << f.name << ": " << r.error().message();
      got = "Socket:" + std::to_string(r->socket.address) + "," + std::to_string(r->socket.priority) + "," +
            std::to_string(r->socket.label);
    } else {
      auto r = BidiHelloResponse::read(in);
      ASSERT_TRUE(r) << f.name << ": " << r.error().message();
      got = r->kind == BidiHelloResponse::Kind::Ok ? "Ok" : "Rejected:" + r->message;
    }
    // operator[] yields an empty string for a name missing from expected, so an unlisted fixture
    // fails here.
    EXPECT_EQ(got, expected[f.name]) << f.name;
    ++checked;
  }
  EXPECT_EQ(checked, expected.size());
}

// What a datagram holds, in the JSON shape the fixtures and the python peer use.
std::string describe(const Datagram& d, bool with_keys) {
  // Builds the text by hand with its fields in a fixed order, so it has to match the python peer's
  // output character for character.
  std::string out = "{";
  auto positions = [](const MediaHeader& m) {
    std::string s = "[";
    for (size_t i = 0; i < m.positions.size(); ++i) {
      const auto& p = m.positions[i];
      if (i) s += ",";
      s += "[" + std::to_string(p.channel) + "," + std::to_string(p.x.bits) + "," + std::to_string(p.y.bits) + "," +
           std::to_string(p.z.bits) + "]";
    }
    return s + "]";
  };
  // A datagram of any other kind would be described as just {}.
  if (auto* h = std::get_if<Datagram::HeaderOnly>(&d.value)) {
    out += "\"kind\":0,\"peer\":" + std::to_string(h->media.peer_id) + ",\"positions\":" + positions(h->media);
  } else if (auto* a = std::get_if<Datagram::Audio>(&d.value)) {
    out += "\"kind\":1,\"peer\":" + std::to_string(a->media.peer_id) + ",\"positions\":" + positions(a->media) +
           ",\"seq\":" + std::to_string(a->packet.sequence_number) + ",\"ts\":" + std::to_string(a->packet.timestamp) +
           ",\"eos\":" + (a->packet.is_end_of_spurt ? "true" : "false") + ",\"payload\":\"" +
           to_hex(a->packet.payload) + "\"";
    // Only the python peer's output carries a keys list, [1,2,3,4] for an end-of-spurt packet and
    // [1,2,4] otherwise, so decoded fixtures are described without it.
    if (with_keys) out += a->packet.is_end_of_spurt ? ",\"keys\":[1,2,3,4]" : ",\"keys\":[1,2,4]";
  } else if (auto* s = std::get_if<Datagram::Socket>(&d.value)) {
    out += "\"kind\":2,\"address\":" + std::to_string(s->socket.address) + ",\"priority\":" +
           std::to_string(s->socket.priority) + ",\"label\":" + std::to_string(s->socket.label) + ",\"payload\":\"" +
           to_hex(s->payload) + "\"";
  }
  return out + "}";
}

TEST(RecordsPython, DatagramReaderAcceptsPythonDatagrams) {
  size_t checked = 0;
  for (const auto& f : load_fixtures()) {
    if (f.kind != "datagram") continue;
    Bytes in = from_hex(f.hex);
    ReadCursor cursor(in);
    auto d = Datagram::decode(cursor);
    ASSERT_TRUE(d) << f.name << ": " << d.error().message();
    EXPECT_EQ(describe(*d, false), f.expected) << f.name;
    ++checked;
  }
  // Exactly five datagram fixtures are expected.
  EXPECT_EQ(checked, 5u);
}

TEST(RecordsPython, PythonReadsOurDatagrams) {
  // The fixed seed makes the generated datagrams the same on every run.
  std::mt19937 rng(7);
  std::vector<Datagram> datagrams;
  std::vector<Bytes> payloads(40);
  for (size_t i = 0; i < payloads.size(); ++i) {
    payloads[i].resize(rng() % 400);
    for (auto& b : payloads[i]) b = static_cast<uint8_t>(rng());
    MediaHeader m;
    // Shifting a random word right by 0 to 31 bits spreads peer ids over all magnitudes, so every
    // unsigned integer width gets encoded.
    m.peer_id = static_cast<uint32_t>(rng() >> (rng() % 32));
    // Each datagram gets zero to twelve positions, twelve being the PositionList capacity.
    size_t n = rng() % 13;
    for (size_t k = 0; k < n; ++k) {
      // The arithmetic shift of a signed word keeps its sign, so coordinates of both signs and all
      // widths occur.
      auto coord = [&]() { return static_cast<int32_t>(rng()) >> (rng() % 32); };
      // About one coordinate in three is zero. The order in which these arguments call rng is
      // unspecified, which does not matter because python's output is compared with describe of
      // these same objects.
      m.positions.push_back(Position::from_raw(static_cast<uint8_t>(rng() % 64), rng() % 3 ? coord() : 0,
                                               rng() % 3 ? coord() : 0, rng() % 3 ? coord() : 0));
    }
    // Every fourth datagram is header-only and the rest carry audio, so socket datagrams are never
    // generated here.
    if (i % 4 == 0) {
      datagrams.push_back(Datagram{Datagram::HeaderOnly{m}});
    } else {
      AudioPacket p;
      p.sequence_number = static_cast<uint32_t>(rng());
      p.timestamp = static_cast<uint32_t>(rng());
      p.is_end_of_spurt = rng() % 2;
      p.payload = payloads[i];
      datagrams.push_back(Datagram{Datagram::Audio{m, p}});
    }
  }
  std::string input_path = std::string(LUMO_BINARY_DIR) + "/records_python_datagrams.txt";
  {
    // The inner scope closes the file, so every line is flushed before python reads it.
    std::ofstream in(input_path);
    for (const auto& d : datagrams) {
      Bytes out;
      ASSERT_TRUE(Datagram::encode(d, out));
      in << to_hex(out) << "\n";
    }
  }
  // The script reads one hex datagram per line on stdin and is expected to print one
  // describe-shaped line per datagram, in order.
  std::string cmd = std::string(LUMO_PYTHON) + " " + kDir + "/records_peer.py unpack-datagrams < " + input_path;
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // pclose returns the script's exit status, and a nonzero status fails the test and prints
  // whatever the script wrote.
  ASSERT_EQ(pclose(pipe), 0) << output;
  std::stringstream lines(output);
  std::string line;
  size_t i = 0;
  while (std::getline(lines, line)) {
    // Lines must match datagrams one for one: surplus lines fail this ASSERT, and missing ones
    // fail the final count.
    ASSERT_LT(i, datagrams.size());
    EXPECT_EQ(line, describe(datagrams[i], true)) << i;
    ++i;
  }
  EXPECT_EQ(i, datagrams.size());
}

}  // namespace
