// Cipher state: peer statuses, password changes, room events, key rotation, the room filter
// and datagram hooks, and the cipher core's binding.

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "crypto_support.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/random.hpp"
#include "lumo/media/crypto/cipher_state.hpp"

namespace {

using namespace lumo::crypto;
using lumo::Expected;
using crypto_test::Bytes;
using crypto_test::from_hex;
using crypto_test::RecordingLink;
using crypto_test::to_hex;

// This one-entry map appears as {"a":1} in the PeerChanged event.
const Bytes kUserData = {0x81, 0xA1, 0x61, 0x01};
// The layout is a one-byte stream prefix, the eight-byte clear header used in the seal tests, then
// an eight-byte body.
const Bytes kVoice = from_hex("00" "0107919400010203" "83a1730102030405");  // stream prefix 00

// Room stands for one side of a call, with its own recording link and cipher state. Each helper
// takes the state lock around the state method it calls.
struct Room {
  std::shared_ptr<RecordingLink> link = std::make_shared<RecordingLink>();
  std::shared_ptr<CipherState> state;
  // The binding id 11 is what the link records with each event and each re-send request this state
  // makes.
  explicit Room(SharedMasterKey key, uint64_t binding = 11) {
    auto made = CipherState::create(binding, std::move(key), link);
    EXPECT_TRUE(made);
    state = *made;
  }
  // What this room's own user data looks like on the wire.
  Bytes own_user_data(const Bytes& plain = kUserData) {
    auto lock = state->lock();
    auto out = state->filter_outgoing_user_data(plain);
    EXPECT_TRUE(out);
    // On failure this returns empty bytes, so the remaining cases still run after the EXPECT has
    // marked the failure.
    return out ? *out : Bytes{};
  }
  Expected<Bytes, CryptoError> receive_user_data(uint32_t peer, const Bytes& data) {
    auto lock = state->lock();
    return state->filter_incoming_user_data(peer, data);
  }
  PeerStatus status(uint32_t peer) {
    auto lock = state->lock();
    return state->peer_status(peer);
  }
};

// The status of peer 7 after own has received what that peer sends. It depends on whether each
// side has a key and whether the two keys match.
TEST(Status, Table) {
  auto k1 = crypto_test::test_key(1);
  auto k2 = crypto_test::test_key(2);
  struct Case {
    std::string name;
    SharedMasterKey own;
    std::optional<SharedMasterKey> peer;  // nullopt: the peer sends nothing; null key: plain
    PeerStatus expected;
  };
  const std::vector<Case> cases = {
      {"no entry", k1, std::nullopt, PeerStatus::Unknown},
      {"plain, no password", nullptr, SharedMasterKey(), PeerStatus::Unencrypted},
      {"plain, password", k1, SharedMasterKey(), PeerStatus::PasswordMismatch},
      {"same password", k1, k1, PeerStatus::Encrypted},
      {"other password", k1, k2, PeerStatus::PasswordMismatch},
      {"sealed, no password", nullptr, k1, PeerStatus::PasswordMismatch},
  };
  for (const auto& c : cases) {
    Room own(c.own);
    if (c.peer) {
      // The result is ignored because a refused item still records the peer's status.
      Room peer(*c.peer);
      (void)own.receive_user_data(7, peer.own_user_data());
    }
    EXPECT_EQ(own.status(7), c.expected) << c.name;
  }
}

TEST(PasswordChange, PendingPeerBecomesReadableAndIsAnnounced) {
  Room own(crypto_test::test_key(1));
  Room peer(crypto_test::test_key(2));
  // User data sealed under key 2 cannot be opened with key 1, so it is refused and the peer is
  // held as mismatched.
  ASSERT_FALSE(own.receive_user_data(7, peer.own_user_data()));
  ASSERT_EQ(own.status(7), PeerStatus::PasswordMismatch);
  const auto salt_before = own.state->encryption()->salt();

  {
    auto lock = own.state->lock();
    // Changing the key retries the held peer with the new key.
    own.state->set_master_key(crypto_test::test_key(2));
  }
  EXPECT_EQ(own.status(7), PeerStatus::Encrypted);
  ASSERT_EQ(own.link->rpcs.size(), 1u);
  // The peer that has become readable is announced once, with its user data written as JSON, on
  // binding 11.
  EXPECT_EQ(own.link->rpcs[0], R"({"PeerChanged":{"peer_id":7,"user_data":{"a":1}}})");
  EXPECT_EQ(own.link->rpc_bindings, std::vector<uint64_t>{11});
  // Each key change asks the room to re-send its own user data, which carries the new salt.
  EXPECT_EQ(own.link->resends, std::vector<uint64_t>{11});
  EXPECT_NE(own.state->encryption()->salt(), salt_before);
}

// Setting a key with equal bytes still renews the salt and asks for one re-send. It announces
// nobody, because peer 7 was already readable and peer 8 sends in clear.
TEST(PasswordChange, SamePasswordKeepsPeersButRenewsTheSalt) {
  Room own(crypto_test::test_key(1));
  Room keyed(crypto_test::test_key(1));
  Room plain(nullptr);
  ASSERT_TRUE(own.receive_user_data(7, keyed.own_user_data()));
  ASSERT_FALSE(own.receive_user_data(8, plain.own_user_data()));
  const auto salt_before = own.state->encryption()->salt();
  {
    auto lock = own.state->lock();
    own.state->set_master_key(crypto_test::test_key(1));  // another value, the same bytes
  }
  EXPECT_EQ(own.status(7), PeerStatus::Encrypted);
  // A plain peer stays mismatched for as long as own holds a key.
  EXPECT_EQ(own.status(8), PeerStatus::PasswordMismatch);
  EXPECT_NE(own.state->encryption()->salt(), salt_before);
  EXPECT_EQ(own.link->resends.size(), 1u);
  EXPECT_TRUE(own.link->rpcs.empty());
}

TEST(PasswordChange, RemovingThePassword) {
  Room own(crypto_test::test_key(1));
  Room keyed(crypto_test::test_key(1));
  Room plain(nullptr);
  ASSERT_TRUE(own.receive_user_data(7, keyed.own_user_data()));
  ASSERT_FALSE(own.receive_user_data(8, plain.own_user_data()));
  {
    auto lock = own.state->lock();
    own.state->set_master_key(nullptr);
  }
  // Without a key the roles swap: the keyed peer becomes mismatched and the plain one unencrypted.
  EXPECT_EQ(own.status(7), PeerStatus::PasswordMismatch);
  EXPECT_EQ(own.status(8), PeerStatus::Unencrypted);
  // With no key there is no sending state.
  EXPECT_FALSE(own.state->encryption());
  // Without a password outgoing data leaves unchanged.
  EXPECT_EQ(own.own_user_data(), kUserData);
}

// Every case starts from two plain peers, 7 and 8. A valid PeerLeft removes its peer, a valid
// RoomStatusChanged clears all peers, and anything else changes nothing.
TEST(RoomEvents, StatusChangeDropsAllPeerLeftDropsOne) {
  Room own(nullptr);
  ASSERT_TRUE(own.receive_user_data(7, kUserData));
  ASSERT_TRUE(own.receive_user_data(8, kUserData));
  struct Case {
    std::string text;
    size_t peers_after;  // starting from peers 7 and 8
  };
  // For example, "Aaa" sorts before "PeerLeft", so that event is read as "Aaa" and removes nobody.
  // "Zzz" sorts after it and leaves PeerLeft first. The peer_id must be a non-negative integer
  // that fits in 32 bits: -7, 7.0, 4294967296 and "7" are all rejected.
  const std::vector<Case> cases = {
      {R"({"PeerLeft":{"peer_id":7}})", 1},
      {R"( {"PeerLeft" : {"x":[1,{"y":2}],"peer_id":8} } )", 1},
      {R"({"RoomStatusChanged":{"status":"joined","message":""}})", 0},
      {R"({"RoomStatusChanged":{"status":"closed","message":"bye","extra":null}})", 0},
      {R"({"RoomStatusChanged":{"message":"","status":"joining"}})", 0},
      {R"({"PeerChanged":{"peer_id":7,"user_data":null}})", 2},
      {R"({"PeerJoined":{"peer_id":7}})", 2},
      // Read as the program reads the event into a dict: the name is the key first in byte
      // order, a repeated key or field counting with its last value.
      {R"({"PeerLeft":{"peer_id":7,"peer_id":7}})", 1},
      {R"({"PeerLeft":{"peer_id":"7","peer_id":7}})", 1},
      {R"({"PeerLeft":{"peer_id":7,"peer_id":-1}})", 2},
      {R"({"PeerLeft":{"peer_id":8},"PeerLeft":{"peer_id":7}})", 1},
      {R"({"Zzz":1,"PeerLeft":{"peer_id":7}})", 1},
      {R"({"PeerLeft":{"peer_id":7},"Aaa":1})", 2},
      {R"({"Peer\u004ceft":{"peer_id":7}})", 1},
      {R"({"PeerLefu":{"peer_id":7},"PeerLeft":{"peer_id":7},"PeerLefs":{}})", 2},
      {R"({"RoomStatusChanged":{"status":"gone","message":"","status":"closed"}})", 0},
      {R"({"PeerLeft":{}})", 2},                                 // missing field
      {R"({"PeerLeft":{"peer_id":-7}})", 2},
      {R"({"PeerLeft":{"peer_id":7.0}})", 2},
      {R"({"PeerLeft":{"peer_id":4294967296}})", 2},
      {R"({"PeerLeft":{"peer_id":"7"}})", 2},
      {R"({"PeerLeft":{"peer_id":7},"PeerJoined":{}})", 2},      // two keys
      {R"({"PeerLeft":{"peer_id":7}} x)", 2},
      {R"({"RoomStatusChanged":{"status":"gone","message":""}})", 2},
      {R"({"RoomStatusChanged":{"status":"joined"}})", 2},
      {R"(["PeerLeft",{"peer_id":7}])", 2},
      {"not json", 2},
      {"", 2},
  };
  // Each case gets a fresh room, so every event is counted from the same two peers.
  for (const auto& c : cases) {
    Room room(nullptr);
    ASSERT_TRUE(room.receive_user_data(7, kUserData));
    ASSERT_TRUE(room.receive_user_data(8, kUserData));
    // Text that is not exactly one JSON object, such as one followed by "x" or a top-level array,
    // is ignored.
    forward_event_to_cipher(*room.state, c.text);
    auto lock = room.state->lock();
    EXPECT_EQ(room.state->peers().size(), c.peers_after) << c.text;
  }
}

// User data is read as one msgpack value and rewritten as JSON where JSON can hold it. If it
// cannot, such as two values (ffff), a string that is not UTF-8, or a key JSON cannot name, the
// raw bytes are written as an array of numbers. A bin becomes an array of its bytes, and an ext a
// pair of its type and its data.
TEST(PeerChangedEvent, Encoding) {
  struct Case {
    std::string user_data;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"81a16101", R"({"a":1})"},
      {"ffff", "[255,255]"},
      {"", "[]"},
      {"c0", "null"},
      {"93c3ff cb3ff8000000000000", "[true,-1,1.5]"},
      {"c40201ff", "[1,255]"},
      {"a2c328", "[195,40]"},          // a string that is not UTF-8
      {"d40105", "[1,[5]]"},           // ext
      {"810102", R"({"1":2})"},
      {"81900102", "[129,144,1,2]"},   // a key JSON cannot name: the raw bytes
  };
  for (const auto& c : cases) {
    std::string hex;
    for (char ch : c.user_data) if (ch != ' ') hex.push_back(ch);
    EXPECT_EQ(encode_peer_changed_event(7, from_hex(hex)),
              R"({"PeerChanged":{"peer_id":7,"user_data":)" + c.json + "}}")
        << c.user_data;
  }
  // The largest 32-bit peer id is written in full, and empty user data becomes [].
  EXPECT_EQ(encode_peer_changed_event(4294967295u, {}), R"({"PeerChanged":{"peer_id":4294967295,"user_data":[]}})");
}

// User data nested deeper than the JSON reader takes (127 levels, the event's own two included)
// is written as its bytes: the event stays readable JSON at any depth.
TEST(PeerChangedEvent, UserDataTooDeepForJsonIsWrittenAsItsBytes) {
  // The innermost value, and the levels of arrays it takes in JSON.
  const std::pair<const char*, std::size_t> innermost[] = {{"01", 0}, {"c40102", 1}, {"d40105", 2}, {"90", 1}};
  // Around the limit: with the event's own two levels and 127 allowed in all, the user data may
  // add at most 125 levels.
  for (const auto& [inner, inner_levels] : innermost) {
    for (std::size_t depth : {2, 100, 122, 123, 124, 125, 126, 300}) {
      std::string hex;
      // Each 0x91, or 145, adds one array level.
      for (std::size_t i = 0; i < depth; ++i) hex += "91";  // an array of one item
      hex += inner;
      const Bytes bytes = from_hex(hex);
      const std::string event = encode_peer_changed_event(7, bytes);
      EXPECT_TRUE(lumo::wire::parse_json(event)) << inner << " in " << depth << " levels";
      // The byte fallback begins with two 145s, while the JSON form would begin with "[[".
      const bool as_bytes = event.find(R"("user_data":[145,145)") != std::string::npos;
      // For example, "01" stays JSON at 125 levels and becomes bytes at 126. A bin already takes
      // one JSON level, so "c40102" becomes bytes at 125.
      EXPECT_EQ(as_bytes, depth + inner_levels > 125) << inner << " in " << depth << " levels";
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rotation

TEST(Rotation, TriggersOnceAtAMillionItemsOrTwoGibibytes) {
  // Each sealed datagram adds 19 bytes. 999,997 items become 999,999 after the two seals and never
  // reach a million. 2^31-100 bytes becomes 2^31-62. 999,999 items reach 1,000,000 on the first
  // seal, and 2^31-19 bytes reaches exactly 2^31.
  struct Case {
    std::string name;
    uint64_t count_before;
    uint64_t bytes_before;
    bool fires;
  };
  const std::vector<Case> cases = {
      {"999,998 items, then 999,999", 999'997, 0, false},
      {"the 1,000,000th item", 999'999, 0, true},
      {"just below 2^31 bytes", 0, (1ull << 31) - 100, false},
      {"2^31 bytes reached", 0, (1ull << 31) - 19, true},
  };
  for (const auto& c : cases) {
    Room room(crypto_test::test_key(1));
    auto lock = room.state->lock();
    room.state->encryption()->sealed_count = c.count_before;
    room.state->encryption()->sealed_bytes = c.bytes_before;
    // The datagram has prefix 00, a 3-byte clear header and 3 body bytes, so each seal adds 3 + 16
    // to sealed_bytes.
    auto sent = encrypt_sent_datagram(*room.state, from_hex("00" "010790" "aabbcc"));  // 3 + 16 bytes sealed
    ASSERT_TRUE(sent) << c.name;
    EXPECT_EQ(room.state->rotation_requested(), c.fires) << c.name;
    EXPECT_EQ(room.link->resends.size(), c.fires ? 1u : 0u) << c.name;
    // Further items do not ask again.
    ASSERT_TRUE(encrypt_sent_datagram(*room.state, from_hex("00" "010790" "aabbcc")));
    // Rotation is requested only once: a further seal past the limit asks for no second re-send.
    EXPECT_EQ(room.link->resends.size(), c.fires ? 1u : 0u) << c.name;
  }
}

// A requested rotation happens when the room next sends its user data: the sending state is
// replaced with a new salt and zeroed counters before that user data is sealed.
TEST(Rotation, OutgoingUserDataRenewsTheSendingState) {
  Room own(crypto_test::test_key(1));
  Room peer(crypto_test::test_key(1));
  ASSERT_TRUE(peer.receive_user_data(3, own.own_user_data()));
  {
    auto lock = own.state->lock();
    own.state->encryption()->sealed_count = 999'999;
    // A high datagram counter shows that the new state starts its counters over.
    own.state->encryption()->counters[0] = 4'000'000'000u;
    ASSERT_TRUE(encrypt_sent_datagram(*own.state, kVoice));
    ASSERT_TRUE(own.state->rotation_requested());
  }
  const auto old_salt = own.state->encryption()->salt();
  const Bytes renewed = own.own_user_data();  // the room re-sends through the filter
  EXPECT_FALSE(own.state->rotation_requested());
  EXPECT_NE(own.state->encryption()->salt(), old_salt);
  // Only the user data just sealed has used a counter in the new state.
  EXPECT_EQ(own.state->encryption()->counters, (std::array<uint32_t, 3>{0, 1, 0}));
  EXPECT_EQ(own.state->encryption()->sealed_count, 1u);

  // The peer picks up the new salt; the new counters start at 1 again.
  ASSERT_TRUE(peer.receive_user_data(3, renewed));
  auto lock_own = own.state->lock();
  // Once the peer has the new salt, a datagram sealed from the restarted counters opens there.
  auto sent = encrypt_sent_datagram(*own.state, kVoice);
  // Own's lock is released before the peer's lock is taken, so the test never holds both at once.
  lock_own.unlock();
  ASSERT_TRUE(sent);
  auto lock_peer = peer.state->lock();
  auto received = decrypt_received_datagram(*peer.state, 3, *sent);
  ASSERT_TRUE(received);
  EXPECT_EQ(*received, kVoice);
}

int failing_source(uint8_t*, size_t) { return EIO; }

TEST(Rotation, WithoutRandomnessTheUserDataIsRefusedAndTheRequestStays) {
  Room own(crypto_test::test_key(1));
  CipherRoomFilter filter(own.state);
  {
    auto lock = own.state->lock();
    own.state->encryption()->sealed_bytes = 1ull << 31;
    // This compares the totals with the limits directly, without sealing anything; 2^31 bytes
    // meets the limit.
    own.state->check_key_rotation();
  }
  {
    lumo::random::testing::ScopedRandomSource broken(&failing_source);
    // Renewing needs a new salt, so with the source broken the user data is refused rather than
    // sealed under the old state, and the request stays set.
    EXPECT_FALSE(filter.filter_outgoing_user_data(kUserData));
    EXPECT_TRUE(own.state->rotation_requested());
    // The old state still seals messages in the meantime.
    EXPECT_TRUE(filter.filter_outgoing_message({1}));
  }
  // Once the scope ends the source is restored, and the next user data renews the state and clears
  // the request.
  EXPECT_TRUE(filter.filter_outgoing_user_data(kUserData));
  EXPECT_FALSE(own.state->rotation_requested());
}

// ---------------------------------------------------------------------------------------------
// Never in clear

TEST(NoSendingKey, OutgoingDataIsRefusedNotSentInClear) {
  // A key change that cannot draw a salt leaves no sending state. Kinds that need sealing are
  // refused with Randomness instead of going out unencrypted, while the re-send is still
  // requested.
  Room own(crypto_test::test_key(1));
  CipherRoomFilter filter(own.state);
  {
    lumo::random::testing::ScopedRandomSource broken(&failing_source);
    auto lock = own.state->lock();
    own.state->set_master_key(crypto_test::test_key(2));
    ASSERT_TRUE(own.state->sending_key_missing());
    EXPECT_EQ(own.link->resends.size(), 1u);

    auto sealed = encrypt_sent_datagram(*own.state, kVoice);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), CryptoErrorKind::Randomness);
    // What is never sealed still passes.
    EXPECT_EQ(*encrypt_sent_datagram(*own.state, from_hex("00" "00079100")), from_hex("00" "00079100"));
    // The filter calls below are made, as elsewhere, without the test holding the state lock.
    lock.unlock();
    EXPECT_FALSE(filter.filter_outgoing_message({1, 2}));
    EXPECT_FALSE(filter.filter_outgoing_user_data(kUserData));
  }
  // With randomness back, the re-sent user data makes a new sending state.
  auto user_data = filter.filter_outgoing_user_data(kUserData);
  ASSERT_TRUE(user_data);
  // 8 header + 1 array marker + 34 (bin8 header and 32-byte salt) + 1 counter + 2 bin header + 4
  // plaintext + 16 tag = 66.
  EXPECT_EQ(user_data->size(), 8 + 1 + 34 + 1 + 2 + kUserData.size() + 16);
  EXPECT_TRUE(filter.filter_outgoing_message({1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Datagram hooks and the filter

TEST(Hooks, StreamPrefixIsKept) {
  // The prefix length comes from the top two bits of the first byte: 0x00 gives one byte, 0x40
  // two, 0x80 four and 0xC0 eight. Input shorter than its prefix is refused by both hooks.
  Room own(crypto_test::test_key(1));
  auto lock = own.state->lock();
  struct Case {
    std::string input;
    std::optional<size_t> prefix;  // nullopt: InvalidFormat
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"40", std::nullopt},
      {"4000", 2},
      {"80000000", 4},
      {"800000", std::nullopt},
      {"c0000000000000", std::nullopt},
      {"c000000000000000", 8},
  };
  for (const auto& c : cases) {
    const Bytes body = from_hex("010790aabb");
    // Refused cases use the prefix bytes alone, with no body.
    const Bytes input = c.prefix ? crypto_test::concat({from_hex(c.input), body}) : from_hex(c.input);
    auto sealed = encrypt_sent_datagram(*own.state, input);
    // Opening the unsealed input checks only that the receiving hook refuses the same bad
    // prefixes.
    auto opened = decrypt_received_datagram(*own.state, 7, input);
    if (!c.prefix) {
      ASSERT_FALSE(sealed) << c.input;
      EXPECT_EQ(sealed.error().kind(), CryptoErrorKind::InvalidFormat);
      ASSERT_FALSE(opened) << c.input;
      EXPECT_EQ(opened.error().kind(), CryptoErrorKind::InvalidFormat);
      continue;
    }
    ASSERT_TRUE(sealed) << c.input;
    // The prefix and the clear header 010790 pass through unchanged, and the sealed datagram
    // prefix follows them.
    EXPECT_EQ(to_hex(std::span(*sealed).first(*c.prefix + 11)), c.input + "010790" "810693ce4c554d4f");
    // For example, "4000" with the 5-byte body is 7 bytes in and 7 + 27 = 34 bytes out.
    EXPECT_EQ(sealed->size(), input.size() + 8 + 1 + 2 + 16);
  }
}

// Bob must first receive Alice's user data under peer id 1, because it carries the salt he needs
// to open her datagrams.
TEST(Hooks, DatagramRoundTripBetweenTwoRooms) {
  Room alice(crypto_test::test_key(1));
  Room bob(crypto_test::test_key(1));
  ASSERT_TRUE(bob.receive_user_data(1, alice.own_user_data()));
  Bytes sealed;
  {
    auto lock = alice.state->lock();
    sealed = *encrypt_sent_datagram(*alice.state, kVoice);
  }
  auto lock = bob.state->lock();
  EXPECT_EQ(*decrypt_received_datagram(*bob.state, 1, sealed), kVoice);
  // The same counter from the same peer is refused the second time.
  EXPECT_EQ(decrypt_received_datagram(*bob.state, 1, sealed).error().kind(), CryptoErrorKind::Replayed);
  // Peer 2 never sent user data, so Bob has no key for it.
  EXPECT_EQ(decrypt_received_datagram(*bob.state, 2, sealed).error().kind(), CryptoErrorKind::MissingPeerKey);
  // An unsealed datagram from a peer known to encrypt is refused, not passed on.
  EXPECT_EQ(decrypt_received_datagram(*bob.state, 1, kVoice).error().kind(),
            CryptoErrorKind::UnencryptedInEncryptedRoom);
}

TEST(Hooks, FilterRoundTripBetweenTwoRooms) {
  Room alice(crypto_test::test_key(1));
  Room bob(crypto_test::test_key(1));
  CipherRoomFilter alice_filter(alice.state);
  CipherRoomFilter bob_filter(bob.state);
  auto ud = alice_filter.filter_outgoing_user_data(kUserData);
  ASSERT_TRUE(ud);
  EXPECT_EQ(*bob_filter.filter_incoming_user_data(1, *ud), kUserData);
  auto message = alice_filter.filter_outgoing_message({'h', 'i'});
  ASSERT_TRUE(message);
  EXPECT_EQ(*bob_filter.filter_incoming_message(1, *message), (Bytes{'h', 'i'}));
  EXPECT_FALSE(bob_filter.filter_incoming_message(1, *message));  // replayed
  EXPECT_FALSE(bob_filter.filter_incoming_message(2, *message));  // unknown sender
  // Bytes from peer 0 pass through unchanged, unlike those from peer 1.
  EXPECT_EQ(*bob_filter.filter_incoming_message(0, {'s'}), Bytes{'s'});
  EXPECT_EQ(bob.status(1), PeerStatus::Encrypted);
}

// The pass-through filter ignores the peer id and returns every input as it is.
TEST(Hooks, PassThroughFilterReturnsItsInput) {
  lumo::PassThroughFilter filter;
  const Bytes b = {1, 2, 3};
  EXPECT_EQ(*filter.filter_outgoing_user_data(b), b);
  EXPECT_EQ(*filter.filter_incoming_user_data(4, b), b);
  EXPECT_EQ(*filter.filter_outgoing_message(b), b);
  EXPECT_EQ(*filter.filter_incoming_message(4, b), b);
}

// ---------------------------------------------------------------------------------------------
// Cipher core

TEST(Core, BindsOnceAndForwardsPasswordChanges) {
  // Sets the iteration count used to derive a master key to 3 for this test's scope.
  lumo::crypto::testing::ScopedMasterKeyIterations fast(3);
  auto link = std::make_shared<RecordingLink>();
  CipherCore core(derive_master_key(crypto_test::bytes_of("pw")));
  EXPECT_EQ(core.peer_status(5), PeerStatus::Unknown);

  // Binding creates the room's cipher state with the core's key, so the state has a sending state
  // at once.
  auto bound = core.bind_to_room(link);
  ASSERT_TRUE(bound);
  EXPECT_GT(bound->binding_id, 0u);
  EXPECT_EQ(bound->state->binding_id(), bound->binding_id);
  EXPECT_TRUE(bound->state->encryption());
  // A core binds only once; a second attempt fails with AlreadyBound.
  auto again = core.bind_to_room(link);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), BindError::Kind::AlreadyBound);
  EXPECT_EQ(again.error().message(), "already bound");

  CipherCore other;
  auto other_bound = other.bind_to_room(nullptr);
  ASSERT_TRUE(other_bound);
  // Binding ids keep growing across cores.
  EXPECT_GT(other_bound->binding_id, bound->binding_id);
  EXPECT_FALSE(other_bound->state->encryption());

  // Clearing the password removes the bound state's sending state and asks the bound link for one
  // re-send under this binding's id.
  core.set_password(std::nullopt);
  EXPECT_FALSE(core.master_key());
  EXPECT_FALSE(bound->state->encryption());
  EXPECT_EQ(link->resends, std::vector<uint64_t>{bound->binding_id});
  // An empty password still derives a key, so it turns encryption on.
  core.set_password(crypto_test::bytes_of(""));  // the empty password encrypts
  EXPECT_TRUE(core.master_key());
  EXPECT_TRUE(bound->state->encryption());
}

TEST(Core, BindingWithoutRandomnessFailsAndStaysUnbound) {
  CipherCore core(crypto_test::test_key(1));
  {
    lumo::random::testing::ScopedRandomSource broken(&failing_source);
    // Binding makes a sending state, which needs a salt, so with the source broken binding fails.
    // The core keeps no half-made binding and can bind later.
    auto bound = core.bind_to_room(nullptr);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().message(), "failed to get randomized value");
  }
  EXPECT_FALSE(core.bound_state());
  EXPECT_TRUE(core.bind_to_room(nullptr));
}

// The network thread filters and opens while a Python thread changes the password and asks
// for statuses: each side takes the locks in its own fixed order and never waits on the other
// for longer than one operation.
TEST(Core, NetworkAndPythonThreadsShareTheState) {
  auto link = std::make_shared<RecordingLink>();
  CipherCore core(crypto_test::test_key(1));
  auto bound = core.bind_to_room(link);
  ASSERT_TRUE(bound);
  Room peer(crypto_test::test_key(1));
  const Bytes peer_user_data = peer.own_user_data();
  CipherRoomFilter filter(bound->state);

  // The network thread uses the filter with no explicit lock, while the main thread locks only
  // around each encrypt call.
  std::thread network([&] {
    for (int i = 0; i < 100; ++i) {
      (void)filter.filter_incoming_user_data(2, peer_user_data);
      (void)filter.filter_outgoing_message({1, 2, 3});
      (void)filter.filter_outgoing_user_data(kUserData);
      forward_event_to_cipher(*bound->state, R"({"PeerLeft":{"peer_id":2}})");
    }
  });
  for (int i = 0; i < 50; ++i) {
    core.set_master_key(crypto_test::test_key(static_cast<uint8_t>(1 + i % 2)));
    (void)core.peer_status(2);
    auto lock = bound->state->lock();
    (void)encrypt_sent_datagram(*bound->state, kVoice);
  }
  network.join();
  // The 50 re-sends match the 50 key changes, one for each.
  EXPECT_EQ(link->resends.size(), 50u);
}

}  // namespace
