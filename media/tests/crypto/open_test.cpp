// Opening: replay windows, recognising sealed forms, the per-peer transitions of the key
// table and the errors of each refusal.

#include <gtest/gtest.h>

#include <optional>

#include "crypto_support.hpp"
#include "lumo/media/crypto/open.hpp"

namespace {

using namespace lumo::crypto;
using lumo::Expected;
using crypto_test::Bytes;
using crypto_test::concat;
using crypto_test::from_hex;
using crypto_test::to_hex;
using State = PeerEntry::State;

// ---------------------------------------------------------------------------------------------
// Replay windows

struct WindowCase {
  // Label printed with a failing step.
  std::string name;
  // Number of flag slots past the base; with zero, only counters above every accepted one pass.
  size_t slots;
  std::vector<std::pair<uint32_t, bool>> steps;  // counter, accepted
  // The base after the last step: one past the highest accepted counter when nothing is out of
  // order. It is 64 bits wide because accepting 0xFFFFFFFF moves it to 2^32.
  uint64_t final_base;
};

TEST(ReplayWindowTest, Sequences) {
  // Edge of the window, with 32 slots: 1 moves the base to 2. 33 is base plus 31, the last slot,
  // so it is flagged and the base stays. 2 moves the base to 3, so 34 again lands in the last
  // slot, and 3 leaves the base at 4. In slide and reset, 40 after 1 moves the base to 9, keeping
  // 9 through 40 in view: 5 is refused, while 39 and 9 still pass. 200 then leaves the base at
  // 201, and 199 is refused.
  const std::vector<WindowCase> cases = {
      {"in order", 32, {{1, true}, {2, true}, {3, true}}, 4},
      {"swapped", 32, {{1, true}, {3, true}, {2, true}, {3, false}}, 4},
      {"zero", 32, {{0, false}, {1, true}, {0, false}}, 2},
      {"slide and reset", 32, {{1, true}, {40, true}, {5, false}, {39, true}, {9, true}, {200, true}, {199, false}}, 201},
      {"edge of the window", 32, {{1, true}, {33, true}, {2, true}, {34, true}, {3, true}}, 4},
      {"last counter", 32, {{0xFFFFFFFF, true}, {0xFFFFFFFF, false}, {1, false}}, 0x100000000},
      {"no slots", 0, {{0, false}, {1, true}, {1, false}, {5, true}, {3, false}, {6, true}}, 7},
      {"no slots, last counter", 0, {{0xFFFFFFFF, true}, {0xFFFFFFFF, false}, {0, false}}, 0x100000000},
  };
  for (const auto& c : cases) {
    // A fresh window per case, so no case sees another's flags.
    ReplayWindow w(c.slots);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(w.check(c.steps[i].first), c.steps[i].second) << c.name << " step " << i;
    }
    EXPECT_EQ(w.base(), c.final_base) << c.name;
  }
}

TEST(ReplayWindowTest, InOrderLeavesNoFlags) {
  ReplayWindow w(32);
  // ASSERT so a refusal stops the run before the flag checks below.
  for (uint32_t c = 1; c <= 100; ++c) ASSERT_TRUE(w.check(c));
  EXPECT_EQ(w.base(), 101u);
  // In-order counters only move the base; no slot stays flagged.
  for (size_t s = 0; s < 32; ++s) EXPECT_FALSE(w.flag(s));
}

// The same slide as in the table, with the head checked: after the jump to 200 the window starts
// again at head 0.
TEST(ReplayWindowTest, SlideFromBaseTwo) {
  ReplayWindow w(32);
  ASSERT_TRUE(w.check(1));
  ASSERT_EQ(w.base(), 2u);
  EXPECT_TRUE(w.check(40));
  EXPECT_EQ(w.base(), 9u);
  EXPECT_FALSE(w.check(5));
  EXPECT_TRUE(w.check(200));
  EXPECT_EQ(w.base(), 201u);
  EXPECT_EQ(w.head(), 0u);
}

// ---------------------------------------------------------------------------------------------
// A sender and a receiving table

constexpr uint32_t kPeer = 5;

// The key is declared first because sender and table are built from it in declaration order;
// moving it below them would use it before it is set.
struct Pair {
  SharedMasterKey key = crypto_test::test_key(7);
  EncryptionState sender = EncryptionState::with_salt(*key, crypto_test::test_salt(0x20));
  PeerKeyTable table{key};

  // On a sealing failure a test failure is recorded and empty bytes come back, so the calling test
  // goes on.
  Bytes seal(DataKind kind, const Bytes& input) {
    auto sealed = crypto_test::seal_item(&sender, kind, input);
    EXPECT_TRUE(sealed);
    return sealed ? *sealed : Bytes{};
  }
};

Expected<Bytes, CryptoError> open(PeerKeyTable& table, DataKind kind, uint32_t sender, const Bytes& input) {
  return crypto_test::open_item(table, kind, sender, input);
}

// Returns the error's kind. When r succeeded, the check fails and Api comes back, a kind no test
// here expects, so the caller's comparison fails as well instead of reading an error that is not
// there.
CryptoErrorKind error_of(const Expected<Bytes, CryptoError>& r) {
  EXPECT_FALSE(r);
  return r ? CryptoErrorKind::Api : r.error().kind();
}

const Bytes kUserData = {0x81, 0xA1, 0x61, 0x01};
// An opened datagram is compared with this whole input, header included.
const Bytes kVoice = from_hex("0107919400010203" "83a1730102030405");

TEST(Open, MessagesAndDatagramsOfAKeyedPeer) {
  Pair p;
  // Opening sealed user data first keys the peer; the messages and datagrams after it rely on
  // that.
  auto ud = open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData));
  ASSERT_TRUE(ud);
  EXPECT_EQ(*ud, kUserData);
  EXPECT_EQ(p.table.entry(kPeer)->state, State::Keyed);

  const Bytes m1 = p.seal(DataKind::Message, {1, 2, 3});
  EXPECT_EQ(*open(p.table, DataKind::Message, kPeer, m1), (Bytes{1, 2, 3}));
  EXPECT_EQ(error_of(open(p.table, DataKind::Message, kPeer, m1)), CryptoErrorKind::Replayed);
  // Plain bytes from a keyed peer are refused as a missing key, as is any input from peer 6, which
  // has no entry.
  EXPECT_EQ(error_of(open(p.table, DataKind::Message, kPeer, {1, 2, 3})), CryptoErrorKind::MissingPeerKey);
  EXPECT_EQ(error_of(open(p.table, DataKind::Message, 6, m1)), CryptoErrorKind::MissingPeerKey);

  const Bytes d1 = p.seal(DataKind::Datagram, kVoice);
  const Bytes d2 = p.seal(DataKind::Datagram, kVoice);
  const Bytes d3 = p.seal(DataKind::Datagram, kVoice);
  // Opened in the order 1, 3, 2: the window accepts out-of-order counters once each, and 3 again
  // is then a replay.
  for (const Bytes* d : {&d1, &d3, &d2}) EXPECT_EQ(*open(p.table, DataKind::Datagram, kPeer, *d), kVoice);
  EXPECT_EQ(error_of(open(p.table, DataKind::Datagram, kPeer, d3)), CryptoErrorKind::Replayed);
  EXPECT_EQ(error_of(open(p.table, DataKind::Datagram, 6, d1)), CryptoErrorKind::MissingPeerKey);
}

TEST(Open, ServerMessagesPassUnchanged) {
  Pair p;
  // Sender 0 passes every message unchanged: a sealed-looking one, plain bytes, and a sealed
  // message with a trailing byte.
  const Bytes sealed_looking = p.seal(DataKind::Message, {1});
  for (const Bytes& m : {sealed_looking, Bytes{1, 2}, concat({p.seal(DataKind::Message, {}), {0}})}) {
    EXPECT_EQ(*open(p.table, DataKind::Message, 0, m), m);
  }
}

TEST(Open, PlainMessageFromUnknownPeerIsRefusedWithOrWithoutPassword) {
  // A plain message from a peer with no entry is refused whether or not the table has a master
  // key.
  for (SharedMasterKey key : {SharedMasterKey(), crypto_test::test_key(1)}) {
    PeerKeyTable table(key);
    EXPECT_EQ(error_of(open(table, DataKind::Message, kPeer, {1, 2})), CryptoErrorKind::MissingPeerKey);
  }
}

TEST(Open, PlainPeerMaySendPlainMessagesEvenWithPassword) {
  PeerKeyTable table(crypto_test::test_key(1));
  // Plain user data in a room with a password is refused, yet it leaves the peer plain. Plain
  // messages from it then pass, while a sealed one is refused.
  EXPECT_EQ(error_of(open(table, DataKind::UserData, kPeer, kUserData)), CryptoErrorKind::UnencryptedInEncryptedRoom);
  EXPECT_EQ(table.entry(kPeer)->state, State::Plain);
  EXPECT_EQ(*open(table, DataKind::Message, kPeer, {1, 2}), (Bytes{1, 2}));
  Pair p;
  EXPECT_EQ(error_of(open(table, DataKind::Message, kPeer, p.seal(DataKind::Message, {1}))),
            CryptoErrorKind::MissingPeerKey);
}

struct RecogniseCase {
  std::string input;  // hex after the 8-byte sealed header, or "plain:<hex>" for the whole input
  // Expected kind when the input is opened as a message.
  CryptoErrorKind message;
  // Expected kind when the same input is opened as user data.
  CryptoErrorKind user_data;
};

// Sealed-looking input that is not a valid sealed form; every case is refused before any key
// is looked at (the receiving table has a keyed entry for the peer).
TEST(Open, MalformedSealedForms) {
  // Most forms fail InvalidFormat either way; user data reports a cut-off salt or bin as
  // UnexpectedEnd. A 15-byte bin, too short for the 16-byte tag, a length of 17 over 16 bytes
  // present, and a trailing byte after a 16-byte bin are all InvalidFormat. Only the last case, a
  // complete message array, gets as far as decryption and fails Authentication; as user data it
  // lacks the salt.
  const std::vector<RecogniseCase> cases = {
      {"", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"c0", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"91", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"94", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"dc00", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"dd000000", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"93", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},          // user data: no salt
      {"93c0", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},        // salt not a bin
      {"93c70120aa", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},  // salt an ext
      {"93c6000000", CryptoErrorKind::InvalidFormat, CryptoErrorKind::UnexpectedEnd},  // salt head cut
      {"de0002", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},      // a map, not an array
      {"9201c600000010", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},  // bin head cut
      {"9201a410", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},    // a string, not a bin
      {"93c42001020304", CryptoErrorKind::InvalidFormat, CryptoErrorKind::UnexpectedEnd},
      {"93c500", CryptoErrorKind::InvalidFormat, CryptoErrorKind::UnexpectedEnd},
      {"93c40001", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},    // counter then no bin
      {"92", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},          // message: no counter
      {"9201", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"92ff" "c410" "00000000000000000000000000000000", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"9201c40f" "000000000000000000000000000000", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"9201c411" "00000000000000000000000000000000", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"9201c410" "0000000000000000000000000000000000", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"92cf0000000100000000c410" "00000000000000000000000000000000", CryptoErrorKind::InvalidFormat,
       CryptoErrorKind::InvalidFormat},
      {"9201c410" "00000000000000000000000000000000", CryptoErrorKind::Authentication, CryptoErrorKind::InvalidFormat},
  };
  for (const auto& c : cases) {
    // Each case follows the 8-byte sealed header, so the input is recognised as sealed and judged
    // by its body.
    const Bytes input = concat({from_hex("4c554d4f01516576"), from_hex(c.input)});
    // A fresh pair per case, keyed by its own user data, so refusals cannot come from a missing
    // key or from an earlier case's state.
    Pair p;
    ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
    EXPECT_EQ(error_of(open(p.table, DataKind::Message, kPeer, input)), c.message) << "message " << c.input;
    EXPECT_EQ(error_of(open(p.table, DataKind::UserData, kPeer, input)), c.user_data) << "user data " << c.input;
  }
}

TEST(Open, DatagramForms) {
  Pair p;
  // No master key; the same inputs show where a keyed table and a table without a password differ.
  PeerKeyTable plain_table(nullptr);
  ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  struct Case {
    std::string input;
    std::optional<CryptoErrorKind> keyed;  // nullopt: passes unchanged
    std::optional<CryptoErrorKind> no_password;
  };
  // Plain forms pass unchanged without a password but are refused in the keyed table. Cut-off
  // sealed forms are InvalidFormat when keyed and MissingPeerKey without a password.
  const std::vector<Case> cases = {
      {"", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"80", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"00079100", std::nullopt, std::nullopt},
      {"02ffff", std::nullopt, std::nullopt},
      {"0107", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"0107c40900", CryptoErrorKind::InvalidFormat, CryptoErrorKind::InvalidFormat},
      {"010790", CryptoErrorKind::UnencryptedInEncryptedRoom, std::nullopt},
      {"0107908100", CryptoErrorKind::UnencryptedInEncryptedRoom, std::nullopt},
      // {6: [a different number, ...]} is plain
      {"010790810693ce4c554d4e01c410", CryptoErrorKind::UnencryptedInEncryptedRoom, std::nullopt},
      {"010790810793ce4c554d4f01c410", CryptoErrorKind::UnencryptedInEncryptedRoom, std::nullopt},
      {"010790820693ce4c554d4f01c410", CryptoErrorKind::UnencryptedInEncryptedRoom, std::nullopt},
      {"0107908106920102", CryptoErrorKind::UnencryptedInEncryptedRoom, std::nullopt},
      {"010790810693ce4c554d4f", CryptoErrorKind::InvalidFormat, CryptoErrorKind::MissingPeerKey},
      {"010790810693ce4c554d4f01c40f", CryptoErrorKind::InvalidFormat, CryptoErrorKind::MissingPeerKey},
  };
  for (const auto& c : cases) {
    const Bytes input = from_hex(c.input);
    auto keyed = open(p.table, DataKind::Datagram, kPeer, input);
    if (c.keyed) {
      EXPECT_EQ(error_of(keyed), *c.keyed) << c.input;
    } else {
      // Passing unchanged means the output equals the input byte for byte.
      EXPECT_EQ(*keyed, input) << c.input;
    }
    auto plain = open(plain_table, DataKind::Datagram, kPeer, input);
    if (c.no_password) {
      EXPECT_EQ(error_of(plain), *c.no_password) << c.input;
    } else {
      EXPECT_EQ(*plain, input) << c.input;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Other encodings of the same fields: a sender may write any MessagePack form the reader
// accepts. Sealed here by hand with the sender's key.

Bytes hand_sealed(const MasterKey& key, std::span<const uint8_t> salt, const Bytes& front, const Bytes& counter_bytes,
                  uint32_t counter, DataKind kind, const Bytes& plaintext) {
  // Front, then counter, then a bin with a one-byte length holding plaintext plus tag, so the
  // plaintext must stay under 240 bytes.
  Bytes out = concat({front, counter_bytes, {0xC4, static_cast<uint8_t>(plaintext.size() + 16)}});
  // Everything before the ciphertext, bin head included, is the additional data.
  const size_t aad = out.size();
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  // Room for the 16-byte tag after the ciphertext.
  out.resize(out.size() + 16);
  AesGcmKey cipher = derive_peer_key(key, salt);
  // The nonce comes from the counter value, so value must equal what counter_bytes encodes, or the
  // receiver builds another nonce and authentication fails.
  const auto nonce = make_nonce(counter, kind);
  EXPECT_TRUE(cipher.seal_in_place(nonce, std::span(out).first(aad), std::span(out).subspan(aad, plaintext.size()),
                                   std::span<uint8_t, 16>(out.data() + aad + plaintext.size(), 16)));
  return out;
}

TEST(Open, OtherEncodingsOfCounterArrayAndMarker) {
  Pair p;
  ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  const auto salt = p.sender.salt();
  const Bytes header = from_hex("4c554d4f01516576");
  const Bytes payload = {0x42};
  struct Case {
    Bytes front;
    Bytes counter;
    uint32_t value;
    DataKind kind;
  };
  // Each case writes an array head, the counter or the datagram's map in a wider MessagePack form
  // than needed. Message counters rise from 1 to 0xFFFFFFFF and datagram counters from 1 to 2, so
  // on one table none is refused as a replay.
  const std::vector<Case> cases = {
      {concat({header, from_hex("dc0002")}), {0x01}, 1, DataKind::Message},
      {concat({header, from_hex("dd00000002")}), {0x02}, 2, DataKind::Message},
      {concat({header, {0x92}}), from_hex("cf0000000000000003"), 3, DataKind::Message},
      {concat({header, {0x92}}), from_hex("d200000004"), 4, DataKind::Message},
      {concat({header, {0x92}}), from_hex("d005"), 5, DataKind::Message},
      {concat({header, {0x92}}), from_hex("ceffffffff"), 0xFFFFFFFF, DataKind::Message},
      {from_hex("0107" "90" "de0001" "06" "dc0003" "cf000000004c554d4f"), {0x01}, 1, DataKind::Datagram},
      {from_hex("0107" "90" "df00000001" "06" "dd00000003" "d24c554d4f"), {0x02}, 2, DataKind::Datagram},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Sealed with the salt the table learned from the user data above, so the keyed entry opens
    // it.
    Bytes sealed = hand_sealed(*p.key, salt, c.front, c.counter, c.value, c.kind, payload);
    auto opened = open(p.table, c.kind, kPeer, sealed);
    ASSERT_TRUE(opened) << "case " << i << ": " << opened.error().message();
    if (c.kind == DataKind::Message) {
      EXPECT_EQ(*opened, payload) << i;
    } else {
      // An opened datagram keeps the bytes before its sealed map, with the plaintext in place of
      // the map.
      EXPECT_EQ(*opened, from_hex("010790" "42")) << i;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// User data and the peer's entry

TEST(Open, UserDataTransitions) {
  Pair p;
  const Bytes first = p.seal(DataKind::UserData, kUserData);

  // No password: sealed user data leaves the peer pending.
  PeerKeyTable no_key(nullptr);
  // Without a master key, sealed user data is refused and the peer waits as pending; plain user
  // data afterwards makes it plain.
  EXPECT_EQ(error_of(open(no_key, DataKind::UserData, kPeer, first)), CryptoErrorKind::EncryptedInUnencryptedRoom);
  EXPECT_EQ(no_key.entry(kPeer)->state, State::Pending);
  EXPECT_EQ(*open(no_key, DataKind::UserData, kPeer, kUserData), kUserData);
  EXPECT_EQ(no_key.entry(kPeer)->state, State::Plain);

  // Another password: pending.
  PeerKeyTable other(crypto_test::test_key(8));
  // A table with another key fails authentication and also leaves the peer pending.
  EXPECT_EQ(error_of(open(other, DataKind::UserData, kPeer, first)), CryptoErrorKind::Authentication);
  EXPECT_EQ(other.entry(kPeer)->state, State::Pending);

  // The same password: keyed; an identical copy is a replay and leaves the peer pending.
  EXPECT_EQ(*open(p.table, DataKind::UserData, kPeer, first), kUserData);
  // Sending the same sealed user data again is a replay, and the entry drops back to pending.
  EXPECT_EQ(error_of(open(p.table, DataKind::UserData, kPeer, first)), CryptoErrorKind::Replayed);
  EXPECT_EQ(p.table.entry(kPeer)->state, State::Pending);
  // The next user data with the same salt opens again.
  EXPECT_EQ(*open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)), kUserData);
  EXPECT_EQ(p.table.entry(kPeer)->state, State::Keyed);

  // A malformed salt changes nothing.
  EXPECT_EQ(error_of(open(p.table, DataKind::UserData, kPeer, from_hex("4c554d4f0151657693c0"))),
            CryptoErrorKind::InvalidFormat);
  EXPECT_EQ(p.table.entry(kPeer)->state, State::Keyed);
  // A new peer with a malformed salt gets a plain entry.
  EXPECT_EQ(error_of(open(p.table, DataKind::UserData, 9, from_hex("4c554d4f0151657693c0"))),
            CryptoErrorKind::InvalidFormat);
  EXPECT_EQ(p.table.entry(9)->state, State::Plain);
}

TEST(Open, SameSaltKeepsTheWindowsNewSaltRestartsThem) {
  Pair p;
  ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  const Bytes d1 = p.seal(DataKind::Datagram, kVoice);
  ASSERT_TRUE(open(p.table, DataKind::Datagram, kPeer, d1));
  // Kept to compare identity, not value, after the second user data.
  const PeerCipher* cipher = p.table.entry(kPeer)->cipher.get();

  ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  // The same salt keeps the same cipher object, windows included, so the datagram opened before is
  // a replay.
  EXPECT_EQ(p.table.entry(kPeer)->cipher.get(), cipher);
  EXPECT_EQ(error_of(open(p.table, DataKind::Datagram, kPeer, d1)), CryptoErrorKind::Replayed);

  // The sender renews its state: new salt, counters from 1 again.
  p.sender = EncryptionState::with_salt(*p.key, crypto_test::test_salt(0x70));
  ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  EXPECT_EQ(p.table.entry(kPeer)->state, State::Keyed);
  EXPECT_EQ(*open(p.table, DataKind::Datagram, kPeer, p.seal(DataKind::Datagram, kVoice)), kVoice);
  // A datagram under the old salt no longer opens.
  EXPECT_EQ(error_of(open(p.table, DataKind::Datagram, kPeer, d1)), CryptoErrorKind::Authentication);
}

TEST(Open, FailedOpeningLeavesTheWindowAlone) {
  Pair p;
  ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  Bytes d1 = p.seal(DataKind::Datagram, kVoice);
  Bytes forged = d1;
  // Flipping the last byte alters the tag.
  forged.back() ^= 1;
  EXPECT_EQ(error_of(open(p.table, DataKind::Datagram, kPeer, forged)), CryptoErrorKind::Authentication);
  // The refused forgery must not have marked its counter, so the genuine datagram with the same
  // counter still opens.
  EXPECT_EQ(*open(p.table, DataKind::Datagram, kPeer, d1), kVoice);
}

TEST(Open, RetryPendingUserData) {
  Pair p;
  PeerKeyTable other(crypto_test::test_key(8));
  // A table with another key leaves the peer pending, with its sealed user data kept for a retry.
  ASSERT_FALSE(open(other, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  const PendingUserData& pending = *other.entry(kPeer)->user_data;
  // A retry reads only the kept item and the key given: no key, a wrong key and the right key give
  // MissingMasterKey, Authentication and the plaintext.
  EXPECT_EQ(retry_pending_user_data(pending, nullptr).error().kind(), CryptoErrorKind::MissingMasterKey);
  EXPECT_EQ(retry_pending_user_data(pending, crypto_test::test_key(9)).error().kind(), CryptoErrorKind::Authentication);
  auto retried = retry_pending_user_data(pending, p.key);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->plaintext, kUserData);
  // No replay check on a retry, and the new windows start fresh.
  EXPECT_TRUE(retry_pending_user_data(pending, p.key));
  EXPECT_EQ(retried->cipher->windows[1].base(), 1u);
}

TEST(Open, OutputNeverWrittenPastItsEnd) {
  Pair p;
  ASSERT_TRUE(open(p.table, DataKind::UserData, kPeer, p.seal(DataKind::UserData, kUserData)));
  const Bytes sealed = p.seal(DataKind::Message, Bytes(40, 1));
  // One byte short of the 40-byte plaintext; the opening is refused as InvalidFormat rather than
  // writing past the buffer.
  Bytes out(39, 0xEE);
  auto n = p.table.decrypt_message(kPeer, sealed, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), CryptoErrorKind::InvalidFormat);
}

}  // namespace
