// Sealed forms: layouts, counters, length headers, datagram headers, and the sending state's
// limits.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "crypto_support.hpp"
#include "lumo/common/random.hpp"
#include "lumo/media/crypto/seal.hpp"

namespace {

using namespace lumo::crypto;
using lumo::Expected;
using crypto_test::Bytes;
using crypto_test::from_hex;
using crypto_test::to_hex;

// Every test state comes from the same key and a fixed salt, so sealed bytes repeat from run to
// run and the salt can be compared byte for byte.
EncryptionState fresh_state() {
  return EncryptionState::with_salt(*crypto_test::test_key(7), crypto_test::test_salt(0x40));
}

// A null state is accepted here and means no sealing at all, as the pass-through test shows.
Expected<Bytes, CryptoError> seal(EncryptionState* state, DataKind kind, const Bytes& input) {
  return crypto_test::seal_item(state, kind, input);
}

// Every sealed message and user data item opens with these eight bytes; a sealed datagram instead
// carries its own eight-byte prefix after its clear header.
const Bytes kHeader = {0x4C, 0x55, 0x4D, 0x4F, 0x01, 0x51, 0x65, 0x76};

// Each kind keeps its own counter, so the datagram sealed in between does not move the message
// counter: the second message carries 2, not 3.
TEST(Seal, MessageCountersAdvancePerKind) {
  auto state = fresh_state();
  auto first = seal(&state, DataKind::Message, {1, 2, 3});
  ASSERT_TRUE(first);
  // The ninth byte, 0x92, is a two-element array marker after the header, and the counter is the
  // next byte.
  EXPECT_EQ(Bytes(first->begin(), first->begin() + 9), crypto_test::concat({kHeader, {0x92}}));
  EXPECT_EQ((*first)[9], 0x01);
  ASSERT_TRUE(seal(&state, DataKind::Datagram, from_hex("0107919400010203aabb")));
  auto second = seal(&state, DataKind::Message, {1, 2, 3});
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[9], 0x02);
  // Counters are indexed by kind: slot 0 for datagrams, slot 1 for user data, slot 2 for messages.
  EXPECT_EQ(state.counters, (std::array<uint32_t, 3>{1, 0, 2}));
  EXPECT_EQ(state.sealed_count, 3u);
  // sealed_bytes counts each sealed body plus its 16-byte tag, not the headers. Two 3-byte
  // messages give 19 each, and the datagram body "aabb" after its 8-byte clear header gives 2 +
  // 16, for 56 in all.
  EXPECT_EQ(state.sealed_bytes, (3u + 16) * 2 + (2 + 16));
  // The plaintext is the same but the counter differs, so the sealed bytes differ.
  EXPECT_NE(*first, *second);
}

TEST(Seal, EmptyMessageIsTwentyEightBytes) {
  auto state = fresh_state();
  auto sealed = seal(&state, DataKind::Message, {});
  ASSERT_TRUE(sealed);
  // 8 header + 1 array marker + 1 counter + 2 bin header + 0 plaintext + 16 tag = 28.
  ASSERT_EQ(sealed->size(), 28u);
  // After the header come 0x92, counter 1, then c4 10: a bin8 of 16 bytes that holds only the tag.
  EXPECT_EQ(to_hex(std::span(*sealed).first(12)), "4c554d4f0151657692" "01c410");
}

TEST(Seal, UserDataCarriesTheSalt) {
  auto state = fresh_state();
  auto sealed = seal(&state, DataKind::UserData, {0x81, 0xA1, 0x61, 0x01});
  ASSERT_TRUE(sealed);
  // User data adds the salt. The parts are 8 header, 1 array marker, c4 20 (a bin of 32) with the
  // 32 salt bytes, 1 counter, the c4 14 bin header, 4 plaintext bytes and the 16-byte tag, for 66
  // in all.
  ASSERT_EQ(sealed->size(), 8 + 1 + 2 + 32 + 1 + 2 + 4 + 16u);
  // 0x93 marks a three-element array, one element more than a message, to make room for the salt.
  EXPECT_EQ(to_hex(std::span(*sealed).subspan(8, 3)), "93c420");
  EXPECT_EQ(Bytes(sealed->begin() + 11, sealed->begin() + 43), Bytes(state.salt().begin(), state.salt().end()));
  EXPECT_EQ((*sealed)[43], 0x01);
  // 0x14 is 20: the 4 plaintext bytes plus the 16-byte tag.
  EXPECT_EQ(to_hex(std::span(*sealed).subspan(44, 2)), "c414");
}

struct LengthCase {
  size_t plaintext;
  std::string bin_header;
};

// The bin length is plaintext + 16. For 239 that gives 255, the largest length bin8 (c4) holds;
// 240 gives 256 and needs bin16 (c5 0100). 65519 gives 65535, the top of bin16, and 65520 needs
// bin32 (c6).
TEST(Seal, BinHeaderTakesItsShortestForm) {
  const std::vector<LengthCase> cases = {
      {0, "c410"}, {239, "c4ff"}, {240, "c50100"}, {65519, "c5ffff"}, {65520, "c600010000"}};
  for (const auto& c : cases) {
    auto state = fresh_state();
    // A fresh state per case keeps the counter at 1 byte, so the bin header always starts at
    // offset 10.
    auto sealed = seal(&state, DataKind::Message, Bytes(c.plaintext, 0x5A));
    ASSERT_TRUE(sealed) << c.plaintext;
    EXPECT_EQ(to_hex(std::span(*sealed).subspan(10, c.bin_header.size() / 2)), c.bin_header) << c.plaintext;
    EXPECT_EQ(sealed->size(), 10 + c.bin_header.size() / 2 + c.plaintext + 16) << c.plaintext;
  }
}

struct CounterCase {
  uint32_t counter;
  std::string encoded;
};

// Counters up to 127 fit in one byte. From 128 to 255 they take cc plus one byte, up to 65535 cd
// plus two bytes, and above that ce plus four bytes.
TEST(Seal, CounterTakesItsShortestForm) {
  const std::vector<CounterCase> cases = {{1, "01"},         {127, "7f"},         {128, "cc80"},
                                          {255, "ccff"},     {256, "cd0100"},     {65535, "cdffff"},
                                          {65536, "ce00010000"}, {0xFFFFFFFF, "ceffffffff"}};
  for (const auto& c : cases) {
    auto state = fresh_state();
    // Sealing increments the counter before using it, so the counter is set one below the value
    // expected on the wire; for 0xFFFFFFFF it starts at 0xFFFFFFFE.
    state.counters[static_cast<size_t>(DataKind::Message)] = c.counter - 1;
    auto sealed = seal(&state, DataKind::Message, {9});
    ASSERT_TRUE(sealed) << c.counter;
    EXPECT_EQ(to_hex(std::span(*sealed).subspan(9, c.encoded.size() / 2)), c.encoded) << c.counter;
    EXPECT_EQ(state.counters[static_cast<size_t>(DataKind::Message)], c.counter);
  }
}

// A counter at UINT32_MAX has no next value. Sealing is refused for every kind and nothing in the
// state changes, so no counter value is used twice under one salt.
TEST(Seal, CounterNeverWraps) {
  for (DataKind kind : {DataKind::Datagram, DataKind::UserData, DataKind::Message}) {
    auto state = fresh_state();
    state.counters[static_cast<size_t>(kind)] = UINT32_MAX;
    // A datagram needs a valid clear header to get as far as the counter. "01079000" has an empty
    // positions array and a one-byte body.
    const Bytes input = kind == DataKind::Datagram ? from_hex("01079000") : Bytes{1};
    auto sealed = seal(&state, kind, input);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().kind(), CryptoErrorKind::CounterExhausted);
    EXPECT_EQ(sealed.error().message(), "sending counter exhausted, waiting for a new key");
    EXPECT_EQ(state.counters[static_cast<size_t>(kind)], UINT32_MAX);
    EXPECT_EQ(state.sealed_count, 0u);
    EXPECT_EQ(state.sealed_bytes, 0u);
  }
}

struct DatagramCase {
  std::string input;
  std::optional<size_t> header;  // bytes kept in clear; nullopt: InvalidFormat
  bool copied = false;           // returned unchanged, no counter used
};

TEST(Seal, DatagramHeaders) {
  const std::vector<DatagramCase> cases = {
      {"", std::nullopt},
      {"80079000", std::nullopt},                  // kind not a positive fixint
      {"ff", std::nullopt},
      {"00079100", 0, true},                       // positions only: never sealed
      {"02", 0, true},                             // socket message: never sealed, not read
      {"0107919400010203aabb", 8},
      {"0107900000", 3},
      {"010790", 3},                               // empty body: the tail holds only the tag
      {"01a178c0ff", 4},                           // kind 1 takes any two values
      {"0107", std::nullopt},                      // second value missing
      {"0107c40500", std::nullopt},                // bin claims more than the input holds
      {"010791", std::nullopt},                    // array element missing
      {"01c190", std::nullopt},                    // C1 is never valid
      {"01dd0000000100", std::nullopt},
      {"0307919400010203aa", 8},                   // other kinds: a strict media header
      {"03d005dc000193d0ff0102", 11},              // any integer forms, array 16
      {"7f0090", 3},
      {"03cf0000010000000000 90 aa", 11},          // the shape only: a peer id above 32 bits,
      {"0307 9d 90909090909090909090909090", 16},  // thirteen entries,
      {"0307 91 93 ff cf0000010000000000 40", 15}, // a negative channel, a large coordinate
      {"03a17890", std::nullopt},                  // peer id not an integer
      {"03ff90", std::nullopt},                    // negative peer id
      {"0307919500010203", std::nullopt},          // an entry of five values
      {"03079192 00c0", std::nullopt},             // a coordinate that is no integer
      {"030781", std::nullopt},                    // positions not an array
  };
  for (const auto& c : cases) {
    std::string hex;
    // Spaces in the case hex only group the fields for reading; they are stripped before decoding.
    for (char ch : c.input) if (ch != ' ') hex.push_back(ch);
    const Bytes input = from_hex(hex);
    auto state = fresh_state();
    auto sealed = seal(&state, DataKind::Datagram, input);
    if (!c.header) {
      ASSERT_FALSE(sealed) << c.input;
      EXPECT_EQ(sealed.error().kind(), CryptoErrorKind::InvalidFormat) << c.input;
      // A refused datagram uses up no counter.
      EXPECT_EQ(state.counters[0], 0u);
      continue;
    }
    ASSERT_TRUE(sealed) << c.input;
    if (c.copied) {
      // Kinds 0 and 2 leave the input as it is, without using a counter or adding to the totals.
      EXPECT_EQ(*sealed, input);
      EXPECT_EQ(state.sealed_count, 0u);
      EXPECT_EQ(state.counters[0], 0u);
      continue;
    }
    const size_t h = *c.header;
    // Everything after the clear header is the body that gets sealed.
    const size_t body = input.size() - h;
    EXPECT_EQ(Bytes(sealed->begin(), sealed->begin() + h), Bytes(input.begin(), input.begin() + h)) << c.input;
    // After the clear header come an eight-byte prefix, counter 1 and a bin8 whose length is body
    // + 16. For "0107919400010203aabb", h is 8 and the body is 2 bytes, so the length byte is
    // 0x12.
    EXPECT_EQ(to_hex(std::span(*sealed).subspan(h, 11)), "810693ce4c554d4f" "01c4" + to_hex(std::array<uint8_t, 1>{static_cast<uint8_t>(body + 16)}))
        << c.input;
    // For that same case: 8 + 8 + 1 + 2 + 2 + 16 = 37 bytes.
    EXPECT_EQ(sealed->size(), h + 8 + 1 + 2 + body + 16) << c.input;
    EXPECT_EQ(state.sealed_count, 1u);
  }
}

TEST(Seal, WithoutStateEverythingPassesUnchanged) {
  const Bytes message = {1, 2, 3, 4};
  const Bytes datagram = from_hex("0107919400010203aabb");
  // Without a state nothing is checked, not even the datagram header, so an empty datagram that a
  // state would refuse also passes.
  EXPECT_EQ(*seal(nullptr, DataKind::Message, message), message);
  EXPECT_EQ(*seal(nullptr, DataKind::UserData, message), message);
  EXPECT_EQ(*seal(nullptr, DataKind::Datagram, datagram), datagram);
  EXPECT_EQ(*seal(nullptr, DataKind::Datagram, {}), Bytes{});
}

TEST(Seal, OutputTooSmallWritesNothing) {
  auto state = fresh_state();
  // This buffer is one byte short of the 31 bytes a 3-byte message needs (8 + 1 + 1 + 2 + 3 + 16).
  Bytes out(8 + 1 + 1 + 2 + 3 + 16 - 1, 0xEE);
  auto n = encrypt_message(&state, Bytes{1, 2, 3}, out);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), CryptoErrorKind::InvalidFormat);
  // The size is checked before anything is written, so the buffer keeps its fill byte and the
  // message counter stays at 0.
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
  EXPECT_EQ(state.counters[2], 0u);
  out.push_back(0xEE);
  // With exactly 31 bytes the call succeeds and returns the count it wrote.
  EXPECT_EQ(*encrypt_message(&state, Bytes{1, 2, 3}, out), out.size());
}

TEST(Seal, NonceLayout) {
  // The nonce is twelve bytes. The counter comes first in little-endian order (0x04030201 becomes
  // 01020304), then two kind bytes (0001 datagram, 0002 user data, 0003 message), then six zero
  // bytes.
  EXPECT_EQ(to_hex(make_nonce(0x04030201, DataKind::Datagram)), "010203040001000000000000");
  EXPECT_EQ(to_hex(make_nonce(1, DataKind::UserData)), "010000000002000000000000");
  EXPECT_EQ(to_hex(make_nonce(0xFFFFFFFF, DataKind::Message)), "ffffffff0003000000000000");
}

// Returning a nonzero errno value makes every random draw fail.
int failing_source(uint8_t*, size_t) { return EIO; }

TEST(EncryptionStateTest, RandomSourceFailureIsRandomness) {
  lumo::random::testing::ScopedRandomSource broken(&failing_source);
  // Creating a state draws its salt, so with a failing source creation fails with a Randomness
  // error.
  auto state = EncryptionState::create(*crypto_test::test_key(1));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), CryptoErrorKind::Randomness);
  EXPECT_EQ(state.error().message(), "failed to get randomized value");
  auto optional_state = new_encryption_state(crypto_test::test_key(1));
  ASSERT_FALSE(optional_state);
  // With no key there is no state to make and no salt to draw, so this succeeds with an empty
  // optional even while the source is broken.
  EXPECT_TRUE(*new_encryption_state(nullptr) == std::nullopt);
}

TEST(EncryptionStateTest, FreshStatesDrawFreshSalts) {
  auto a = EncryptionState::create(*crypto_test::test_key(1));
  auto b = EncryptionState::create(*crypto_test::test_key(1));
  ASSERT_TRUE(a && b);
  // The salt is drawn at random, not derived from the key, so equal keys still give different
  // salts.
  EXPECT_NE(a->salt(), b->salt());
  EXPECT_EQ(a->counters, (std::array<uint32_t, 3>{0, 0, 0}));
  EXPECT_EQ(a->sealed_count, 0u);
}

// Key material does not outlive its holder: the storage of a released master key or sending
// state no longer holds the key or the salt.
TEST(Wiping, MasterKeyAndSaltAreWipedOnRelease) {
  // Building the objects in local storage lets the test read the same bytes after the destructor
  // has run.
  alignas(MasterKey) unsigned char key_storage[sizeof(MasterKey)];
  std::array<uint8_t, 32> bytes{};
  bytes.fill(0xA7);
  auto* key = new (key_storage) MasterKey(std::span<const uint8_t, 32>(bytes));
  // The key bytes sit at the very start of the object.
  EXPECT_EQ(std::memcmp(key_storage, bytes.data(), 32), 0);
  key->~MasterKey();
  // No byte of the fill value may remain anywhere in the object's storage.
  EXPECT_EQ(std::count(key_storage, key_storage + sizeof key_storage, 0xA7), 0);

  alignas(EncryptionState) unsigned char state_storage[sizeof(EncryptionState)];
  const auto salt = crypto_test::test_salt(0x90);
  auto* state = new (state_storage) EncryptionState(EncryptionState::with_salt(*crypto_test::test_key(3), salt));
  auto find_salt = [&] {
    return std::search(state_storage, state_storage + sizeof state_storage, salt.begin(), salt.end()) !=
           state_storage + sizeof state_storage;
  };
  // The salt is present before destruction, so its absence afterwards shows that the destructor
  // removed it.
  EXPECT_TRUE(find_salt());
  state->~EncryptionState();
  EXPECT_FALSE(find_salt());
}

}  // namespace
