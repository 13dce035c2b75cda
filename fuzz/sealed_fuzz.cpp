// Opening sealed user data, messages and datagrams. Two rooms share a password: one seals
// items made from the input, the other opens them, in an order the input chooses; the input
// also flips bytes of sealed items, replays them, and hands raw bytes to the opener.
// Oracles: what was sealed opens to the same bytes; a message or datagram opens at most once;
// a message with a changed byte does not open (it may pass as plain from a plain peer); a replay window never accepts a counter twice.

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "fuzz_support.hpp"
#include "lumo/common/datagram.hpp"
#include "lumo/media/crypto/cipher_state.hpp"
#include "lumo/media/crypto/keys.hpp"
#include "lumo/media/crypto/open.hpp"

using namespace lumo::crypto;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::uint32_t kSender = 7;

class SilentLink final : public RoomLink {
 public:
  void request_user_data_resend(std::uint64_t) override {}
  void deliver_rpc_message(std::uint64_t, std::string) override {}
};

SharedMasterKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return std::make_shared<const MasterKey>(std::span<const std::uint8_t, 32>(bytes));
}

std::shared_ptr<CipherState> room(std::uint64_t binding, SharedMasterKey master) {
  auto made = CipherState::create(binding, std::move(master), std::make_shared<SilentLink>());
  FUZZ_CHECK(made.has_value());
  return *made;
}

// A voice datagram with the stream prefix 0x00 and the given Opus payload.
Bytes voice(std::uint32_t sequence, std::span<const std::uint8_t> payload) {
  lumo::wire::Datagram d;
  lumo::wire::AudioPacket packet;
  packet.sequence_number = sequence;
  packet.timestamp = sequence * 960;
  packet.payload = payload;
  lumo::wire::MediaHeader media;
  media.peer_id = kSender;
  d.value = lumo::wire::Datagram::Audio{media, packet};
  Bytes out{0x00};
  FUZZ_CHECK(lumo::wire::Datagram::encode(d, out).has_value());
  return out;
}

enum class Kind { UserData, Message, Datagram };

struct Sealed {
  Kind kind;
  Bytes bytes;
  Bytes plain;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lumo::fuzz::Input in(data, size);
  auto sender = room(1, key(1));
  // The receiver shares the password unless the first byte says otherwise.
  auto receiver = room(2, key(in.byte() % 8 == 0 ? 2 : 1));
  std::optional<Sealed> last;
  std::uint32_t sequence = 0;

  auto open = [&](Kind kind, std::span<const std::uint8_t> bytes) -> lumo::Expected<Bytes, CryptoError> {
    auto lock = receiver->lock();
    switch (kind) {
      case Kind::UserData: return receiver->filter_incoming_user_data(kSender, bytes);
      case Kind::Message: return receiver->filter_incoming_message(kSender, bytes);
      default: return decrypt_received_datagram(*receiver, kSender, bytes);
    }
  };

  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const std::uint8_t op = in.byte();
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {
        // Seal an item and open it: it opens to what was sealed once the receiver has the
        // sender's key (its user data) and the password is the same.
        const Kind kind = static_cast<Kind>(op % 3);
        const auto payload = in.piece();
        Bytes plain = kind == Kind::Datagram ? voice(++sequence, payload) : Bytes(payload.begin(), payload.end());
        lumo::Expected<Bytes, CryptoError> sealed = Bytes{};
        {
          auto lock = sender->lock();
          if (kind == Kind::UserData) sealed = sender->filter_outgoing_user_data(plain);
          else if (kind == Kind::Message) sealed = sender->filter_outgoing_message(plain);
          else sealed = encrypt_sent_datagram(*sender, plain);
        }
        if (!sealed) break;
        auto opened = open(kind, *sealed);
        bool keyed = false;
        {
          auto lock = receiver->lock();
          keyed = receiver->peer_status(kSender) == PeerStatus::Encrypted;
        }
        if (keyed) {
          FUZZ_CHECK(opened.has_value());
          FUZZ_CHECK(*opened == plain);
        }
        if (opened) FUZZ_CHECK(*opened == plain);
        last = Sealed{kind, std::move(*sealed), std::move(plain)};
        break;
      }
      case 3: {
        // Replay the last item: a message or datagram never opens twice.
        if (!last) break;
        auto opened = open(last->kind, last->bytes);
        if (last->kind != Kind::UserData) FUZZ_CHECK(!opened.has_value());
        break;
      }
      case 4: {
        // Change one byte of the last item: a message no longer opens. (With its sealed
        // header changed it is a plain message, which passes unchanged from a peer whose
        // user data came plain, and only from such a peer.)
        if (!last || last->bytes.empty()) break;
        Bytes changed = last->bytes;
        const std::size_t at = in.u16() % changed.size();
        changed[at] ^= static_cast<std::uint8_t>(in.byte() | 1);
        auto opened = open(last->kind, changed);
        if (last->kind == Kind::Message && opened) {
          auto lock = receiver->lock();
          FUZZ_CHECK(*opened == changed);
          FUZZ_CHECK(receiver->peer_status(kSender) != PeerStatus::Encrypted);
        }
        break;
      }
      default: {
        // Raw bytes from the room, as any of the three kinds.
        const Kind kind = static_cast<Kind>(in.byte() % 3);
        (void)open(kind, in.piece());
        break;
      }
    }
  }

  // A replay window on its own: counters from the rest of the input.
  ReplayWindow window(in.byte() % (ReplayWindow::kMaxSlots + 1));
  std::set<std::uint32_t> accepted;
  while (!in.empty()) {
    std::uint32_t counter = in.u32();
    if (counter % 4 != 0) counter = static_cast<std::uint32_t>(window.base() + (counter >> 8) % 48);
    if (window.check(counter)) {
      FUZZ_CHECK(counter != 0);
      FUZZ_CHECK(accepted.insert(counter).second);
    }
  }
  return 0;
}
