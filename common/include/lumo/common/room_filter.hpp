#pragma once
// The filter through which a room transforms its peer user data and RPC messages.
//
// A room holds one filter for its whole life and calls it on the network thread. Each
// operation takes ownership of the bytes and returns new bytes, or nothing to refuse them:
//   - outgoing user data: nothing is the room error "filter rejected user data";
//   - incoming user data ("PeerJoined", "PeerChanged"): nothing delivers a "PeerJoined" with
//     empty user data and drops a "PeerChanged";
//   - outgoing message: nothing means the message is not sent;
//   - incoming message ("MessageReceived"): nothing drops the message.
// The end-to-end cipher is one implementation; a room without a cipher uses
// `PassThroughFilter`.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace lumo {

// The most bytes a filter's outgoing operations add to what passes them: what the room's
// check of a command's length counts for the filter (the cipher's seal; nothing for the
// pass-through filter).
struct FilterGrowth {
  std::size_t message = 0;
  std::size_t user_data = 0;
};

class RoomFilter {
 public:
  using Bytes = std::vector<std::uint8_t>;

  virtual ~RoomFilter() = default;

  virtual std::optional<Bytes> filter_outgoing_user_data(Bytes user_data) = 0;
  virtual std::optional<Bytes> filter_incoming_user_data(std::uint32_t peer_id, Bytes user_data) = 0;
  virtual std::optional<Bytes> filter_outgoing_message(Bytes message) = 0;
  virtual std::optional<Bytes> filter_incoming_message(std::uint32_t sender_peer_id, Bytes message) = 0;
};

// Returns every input unchanged.
class PassThroughFilter final : public RoomFilter {
 public:
  std::optional<Bytes> filter_outgoing_user_data(Bytes user_data) override { return user_data; }
  std::optional<Bytes> filter_incoming_user_data(std::uint32_t, Bytes user_data) override { return user_data; }
  std::optional<Bytes> filter_outgoing_message(Bytes message) override { return message; }
  std::optional<Bytes> filter_incoming_message(std::uint32_t, Bytes message) override { return message; }
};

}  // namespace lumo
