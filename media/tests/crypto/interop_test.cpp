// Cross-checks with an independent peer: Python's cryptography (AESGCM), hashlib (PBKDF2)
// and msgpack, through data/gcm_peer.py. What we seal opens there, what it seals opens here,
// and altered items give the same verdict on both sides.

#include <gtest/gtest.h>

#include <optional>

#include "crypto_support.hpp"
#include "lumo/media/crypto/cipher_state.hpp"

namespace {

using namespace lumo::crypto;
using lumo::Expected;
using lumo::wire::JsonValue;
using crypto_test::Bytes;
using crypto_test::from_hex;
using crypto_test::num;
using crypto_test::str;
using crypto_test::to_hex;

// Sender id under which every table in this file looks the peer up; the Python requests carry no
// id, so only our side uses it.
constexpr uint32_t kPeer = 9;
// One salt for every sealing here and every Python request, so both sides derive the same sender
// key from the master key and this salt.
const auto kSalt = crypto_test::test_salt(0x31);

// Maps a kind to the name the Python peer reads from "kind"; any kind other than Message and
// UserData is sent as "datagram".
std::string kind_name(DataKind kind) {
  return kind == DataKind::Message ? "message" : kind == DataKind::UserData ? "user_data" : "datagram";
}

// Seals with the encryption function of the kind. The buffer is the input plus the user-data
// overhead for all three kinds. On failure the check records a test failure and the result is
// emptied, so the caller goes on with an empty item.
Bytes seal(EncryptionState& state, DataKind kind, const Bytes& input) {
  Bytes out(input.size() + kUserDataOverhead);
  auto n = kind == DataKind::Message    ? encrypt_message(&state, input, out)
           : kind == DataKind::UserData ? encrypt_peer_user_data(&state, input, out)
                                        : encrypt_datagram(&state, input, out);
  EXPECT_TRUE(n);
  out.resize(n ? *n : 0);
  return out;
}

// Opens under kPeer with the table's function for the kind. The output is sized to the input, as
// opening only removes bytes. An error is passed on unchanged so tests can compare its kind; on
// success the output is cut to the length returned.
Expected<Bytes, CryptoError> open(PeerKeyTable& table, DataKind kind, const Bytes& input) {
  Bytes out(input.size());
  auto n = kind == DataKind::Message    ? table.decrypt_message(kPeer, input, out)
           : kind == DataKind::UserData ? table.decrypt_peer_user_data(kPeer, input, out)
                                        : table.decrypt_datagram(kPeer, input, out);
  if (!n) return lumo::unexpected(n.error());
  out.resize(*n);
  return out;
}

// One "open" request for the Python peer: every byte field as hex, with the master key and salt
// from which the peer derives the sender key itself.
JsonValue open_request(DataKind kind, const MasterKey& key, std::span<const uint8_t> salt, const Bytes& sealed) {
  return JsonValue::object({{"op", str("open")},
                            {"kind", str(kind_name(kind))},
                            {"master", str(to_hex(key.bytes()))},
                            {"salt", str(to_hex(salt))},
                            {"sealed", str(to_hex(sealed))}});
}

// One interop case; the same list drives both directions, so each item must seal and open on both
// sides.
struct Item {
  DataKind kind;
  uint32_t counter;  // the counter the item carries
  Bytes plaintext;   // for a datagram: the body after its header
  Bytes header;      // datagrams: kind byte and the two header values
};

// Counters step across MessagePack integer widths: 1 and 2 as fixints, 128 in one byte, 65536 and
// 0xFFFFFFFF in four. Message sizes step across bin widths: 239 plus the 16-byte tag is 255, the
// largest one-byte bin length, 240 gives 256, and 70000 plus 16 needs a four-byte length. The list
// starts with user data, so a receiving table is keyed before the messages and datagrams after it.
std::vector<Item> items() {
  return {
      {DataKind::UserData, 1, from_hex("81a161cd0100"), {}},
      {DataKind::Message, 1, {}, {}},
      {DataKind::Message, 2, Bytes(1, 0x41), {}},
      {DataKind::Message, 128, Bytes(239, 0x42), {}},
      {DataKind::Message, 65536, Bytes(240, 0x43), {}},
      {DataKind::Message, 0xFFFFFFFF, Bytes(70000, 0x44), {}},
      {DataKind::Datagram, 1, Bytes(100, 0x45), from_hex("0107919400010203")},
      {DataKind::Datagram, 3, {}, from_hex("01cd1234920000")},
      {DataKind::Datagram, 300, from_hex("83a17301"), from_hex("05ce00010000dc000194d0ff010203")},
      {DataKind::UserData, 2, Bytes(300, 0x46), {}},
  };
}

TEST(Interop, WhatWeSealOpensInPython) {
  auto key = crypto_test::test_key(0x5C);
  auto state = EncryptionState::with_salt(*key, kSalt);
  lumo::wire::JsonArray requests;
  std::vector<Bytes> expected;
  for (const auto& item : items()) {
    // Sets the kind's counter one below the item's, so the sealing carries item.counter; for the
    // last message the stored value is 0xFFFFFFFE.
    state.counters[static_cast<size_t>(item.kind)] = item.counter - 1;
    // The header is empty except for datagrams, where it goes in front of the body.
    const Bytes input = crypto_test::concat({item.header, item.plaintext});
    requests.push_back(open_request(item.kind, *key, kSalt, seal(state, item.kind, input)));
    // Python answers with the body alone, so the expected value leaves a datagram's header out.
    expected.push_back(item.plaintext);
  }
  // One batch: results come back in request order and are matched to items by index.
  auto results = crypto_test::python_peer(requests);
  ASSERT_EQ(results.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    // An item the peer could not open has no "plaintext" field; stop there rather than dereference
    // nothing.
    ASSERT_TRUE(results[i].find("plaintext")) << "item " << i;
    EXPECT_EQ(results[i].find("plaintext")->as_string(), to_hex(expected[i])) << "item " << i;
  }
}

TEST(Interop, WhatPythonSealsOpensInOurs) {
  auto key = crypto_test::test_key(0x5D);
  lumo::wire::JsonArray requests;
  for (const auto& item : items()) {
    // The peer seals with the counter given here, not with a state of its own; a datagram's header
    // travels separately from its body.
    requests.push_back(JsonValue::object({{"op", str("seal")},
                                          {"kind", str(kind_name(item.kind))},
                                          {"master", str(to_hex(key->bytes()))},
                                          {"salt", str(to_hex(kSalt))},
                                          {"counter", num(item.counter)},
                                          {"plaintext", str(to_hex(item.plaintext))},
                                          {"header", str(to_hex(item.header))}}));
  }
  auto results = crypto_test::python_peer(requests);
  const auto all = items();
  ASSERT_EQ(results.size(), all.size());
  // A single table for all items. The first item, user data, keys kPeer, and the messages and
  // datagrams after it open only because of that. The later user data with counter 2 opens under
  // the same salt.
  PeerKeyTable table(key);
  for (size_t i = 0; i < all.size(); ++i) {
    const Bytes sealed = from_hex(results[i].find("sealed")->as_string());
    auto opened = open(table, all[i].kind, sealed);
    ASSERT_TRUE(opened) << "item " << i << ": " << opened.error().message();
    // Our opening of a datagram returns header and body together, unlike the Python side.
    EXPECT_EQ(*opened, crypto_test::concat({all[i].header, all[i].plaintext})) << "item " << i;
  }
  EXPECT_EQ(table.peer_status(kPeer), PeerStatus::Encrypted);
}

TEST(Interop, EmptyAndShortSaltsDeriveTheSameKeys) {
  auto key = crypto_test::test_key(0x5E);
  // Salts one byte apart (empty, a zero byte, a one byte) and one of 64 bytes. No two may give the
  // same key, so an empty salt is not treated as a zero byte.
  const std::vector<Bytes> salts = {{}, {0x00}, {0x01}, Bytes(64, 0x7A)};
  lumo::wire::JsonArray requests;
  for (const auto& salt : salts) {
    requests.push_back(JsonValue::object({{"op", str("seal")},
                                          {"kind", str("message")},
                                          {"master", str(to_hex(key->bytes()))},
                                          {"salt", str(to_hex(salt))},
                                          {"counter", num(1)},
                                          {"plaintext", str("68656c6c6f")}}));
  }
  auto results = crypto_test::python_peer(requests);
  ASSERT_EQ(results.size(), salts.size());
  for (size_t i = 0; i < salts.size(); ++i) {
    const Bytes sealed = from_hex(results[i].find("sealed")->as_string());
    for (size_t j = 0; j < salts.size(); ++j) {
      // A cipher for each salt; the item sealed under salt i must open only under salt i, as the
      // check below requires.
      PeerCipher cipher = PeerCipher::create(*key, salts[j]);
      Bytes out(sealed.size());
      auto n = open_payload(cipher, sealed, 9, out, DataKind::Message, true);
      EXPECT_EQ(static_cast<bool>(n), i == j) << i << " under " << j;  // one byte apart: unrelated keys
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Tampering

struct Tamper {
  std::string what;
  DataKind kind;
  size_t offset;  // from the start, or from the end when `from_end`
  bool from_end;
  std::optional<CryptoErrorKind> ours;  // nullopt: not expected to fail (never happens here)
  // Only cases that leave the form parseable are sent to Python, which must then refuse the tag;
  // format refusals are checked on our side alone.
  bool python_rejects_tag;              // the peer parses it and refuses the tag
};

// A flipped bit in the sealed header makes the input no longer look sealed, so it is judged as
// plain: plain user data in a room with a password, or a plain message from a keyed peer. A
// flipped datagram marker byte likewise makes the datagram look plain.
TEST(Interop, TamperTable) {
  auto key = crypto_test::test_key(0x60);
  // Offsets: user data: header 0-7, 93 at 8, C4 20 at 9-10, salt 11-42, counter 43, bin 44-45.
  // Message: header 0-7, 92 at 8, counter 9, bin 10-11. Datagram (kind 1, peer 7, one
  // position): kind 0, peer id 1, positions 2-7, marker entry 8-15, counter 16, bin 17-18.
  const std::vector<Tamper> cases = {
      {"user data: salt", DataKind::UserData, 20, false, CryptoErrorKind::Authentication, true},
      {"user data: counter", DataKind::UserData, 43, false, CryptoErrorKind::Authentication, true},
      {"user data: ciphertext", DataKind::UserData, 46, false, CryptoErrorKind::Authentication, true},
      {"user data: tag", DataKind::UserData, 1, true, CryptoErrorKind::Authentication, true},
      {"user data: sealed header", DataKind::UserData, 2, false, CryptoErrorKind::UnencryptedInEncryptedRoom, false},
      {"user data: array header", DataKind::UserData, 8, false, CryptoErrorKind::InvalidFormat, false},
      {"user data: bin length", DataKind::UserData, 45, false, CryptoErrorKind::InvalidFormat, false},
      {"message: counter", DataKind::Message, 9, false, CryptoErrorKind::Authentication, true},
      {"message: ciphertext", DataKind::Message, 12, false, CryptoErrorKind::Authentication, true},
      {"message: tag", DataKind::Message, 16, true, CryptoErrorKind::Authentication, true},
      {"message: sealed header", DataKind::Message, 5, false, CryptoErrorKind::MissingPeerKey, false},
      {"datagram: kind byte", DataKind::Datagram, 0, false, CryptoErrorKind::Authentication, true},
      {"datagram: sender peer id", DataKind::Datagram, 1, false, CryptoErrorKind::Authentication, true},
      {"datagram: position", DataKind::Datagram, 5, false, CryptoErrorKind::Authentication, true},
      {"datagram: marker", DataKind::Datagram, 15, false, CryptoErrorKind::UnencryptedInEncryptedRoom, false},
      {"datagram: counter", DataKind::Datagram, 16, false, CryptoErrorKind::Authentication, true},
      {"datagram: ciphertext", DataKind::Datagram, 19, false, CryptoErrorKind::Authentication, true},
      {"datagram: tag", DataKind::Datagram, 16, true, CryptoErrorKind::Authentication, true},
  };
  const Bytes user_data = from_hex("81a16101");
  const Bytes message = Bytes(20, 0x33);
  const Bytes datagram = crypto_test::concat({from_hex("0107919400010203"), Bytes(30, 0x34)});

  lumo::wire::JsonArray requests;
  std::vector<size_t> asked;
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // A fresh sender and table per case, so counters and replay windows are the same each time and
    // one case's opening cannot make the next one a replay.
    auto sender = EncryptionState::with_salt(*key, kSalt);
    PeerKeyTable table(key);
    // User data is sealed first in every case. For messages and datagrams the table is then keyed
    // by opening it, so the altered item reaches decryption instead of failing for a missing key.
    const Bytes sealed_user_data = seal(sender, DataKind::UserData, user_data);
    Bytes item;
    if (c.kind == DataKind::UserData) {
      item = sealed_user_data;
    } else {
      ASSERT_TRUE(open(table, DataKind::UserData, sealed_user_data));
      item = seal(sender, c.kind, c.kind == DataKind::Message ? message : datagram);
    }
    // Counted from the end, offset 1 is the last byte and 16 the first byte of the 16-byte tag; a
    // 40-byte item altered at 16 from the end changes byte 24.
    const size_t at = c.from_end ? item.size() - c.offset : c.offset;
    ASSERT_LT(at, item.size()) << c.what;
    // XOR with 1 would turn kind 1 into 0, and a datagram starting with 0 passes unchanged in the
    // opening tests' datagram forms, so it would not be refused.
    item[at] ^= (c.kind == DataKind::Datagram && at == 0) ? 0x02 : 0x01;  // kind 1 becomes 3
    auto opened = open(table, c.kind, item);
    // Every case must be refused on our side before Python is asked about it.
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error().kind(), *c.ours) << c.what << ": " << opened.error().message();
    if (c.python_rejects_tag) {
      requests.push_back(open_request(c.kind, *key, kSalt, item));
      asked.push_back(i);
    }
  }
  // Python gets only the tag-refused cases, in table order; asked maps each result back to its
  // case.
  auto results = crypto_test::python_peer(requests);
  ASSERT_EQ(results.size(), asked.size());
  for (size_t j = 0; j < asked.size(); ++j) {
    const JsonValue* e = results[j].find("error");
    ASSERT_TRUE(e) << cases[asked[j]].what;
    // For the same bytes, the peer must report a tag failure, not a parse error.
    EXPECT_EQ(e->as_string(), "tag") << cases[asked[j]].what;
  }
}

}  // namespace
