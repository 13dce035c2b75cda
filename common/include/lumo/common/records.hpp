#pragma once
// Control records of the room protocol and their MessagePack form.
//
// The client writes `BidiHello` (the room hello), `Call` (RPCs on the room stream) and
// `UniHello` (the first record of a reliable peer-socket stream), and reads
// `BidiHelloResponse` and `UniHello`. Records are maps keyed by field name with empty
// optional fields left out; enumerations are one-entry maps from the variant name to its
// body. Each record is one MessagePack value, with no length prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lumo/common/error.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/msgpack.hpp"
#include "lumo/common/position.hpp"

namespace lumo::wire {

// A refusal of a record reader; the text says what was wrong (for example
// "missing field `message`").
class RecordReadError final : public Error {
 public:
  RecordReadError() = default;
  explicit RecordReadError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }
  std::string debug() const override;

 private:
  std::string text_;
};

// The record writer's failure: the output could not grow. Its text is
// "invalid value write: error while writing multi-byte MessagePack value"; its cause is the
// buffer's I/O error ("failed to write whole buffer").
class RecordWriteError final : public Error {
 public:
  RecordWriteError();
  std::string message() const override;
  const Error* cause() const override { return &io_; }
  std::string debug() const override;

 private:
  IoError io_;
};

// A peer's user data: a structured value not yet packed, or packed bytes (normally the
// value's MessagePack encoding, sent as one binary value).
class UserData {
 public:
  UserData() : v_(std::in_place_index<1>) {}  // empty binary
  static UserData structured(MsgpackValue value) { return UserData(Storage(std::in_place_index<0>, std::move(value))); }
  static UserData binary(Bytes bytes) { return UserData(Storage(std::in_place_index<1>, std::move(bytes))); }

  // User data read from JSON: every decoded value is taken as structured user data.
  static UserData read_untagged(MsgpackValue decoded) { return structured(std::move(decoded)); }

  bool is_structured() const { return v_.index() == 0; }
  bool is_binary() const { return v_.index() == 1; }
  const MsgpackValue& as_structured() const { return std::get<0>(v_); }
  const Bytes& as_binary() const { return std::get<1>(v_); }
  Bytes& as_binary() { return std::get<1>(v_); }

  // Writes binary user data as bin, structured user data as the value itself.
  void write(MsgpackWriter& w) const;

  bool operator==(const UserData& other) const { return v_ == other.v_; }

 private:
  using Storage = std::variant<MsgpackValue, Bytes>;
  explicit UserData(Storage v) : v_(std::move(v)) {}
  Storage v_;
};

// The channel mask that applies to one peer; peer id 0 is the default for all peers.
struct PeerChannelMask {
  uint32_t peer_id = 0;
  ChannelMask mask;
  bool operator==(const PeerChannelMask&) const = default;
};

// Writes one coordinate as {"bits": raw}.
void write_fixed_bits(MsgpackWriter& w, Fixed value);
// The JSON form of a position, as written above.
JsonValue position_to_json(const Position& p);

// The join record.
struct HelloRoom {
  std::string token;
  std::optional<std::string> room_id;
  UserData user_data;     // written unless it is empty binary
  JsonObject parameters;  // written when not empty
  std::vector<PeerChannelMask> channel_masks;
  std::vector<Position> positions;
  std::vector<std::string> platform_identifiers;

  void write(MsgpackWriter& w) const;
  // The record as a JSON value for state dumps: "token" always, "room_id" when present,
  // "user_data" when written (packed bytes as a list of byte values, a structured value as
  // itself), and the collections when not empty.
  JsonValue to_json() const;

  bool operator==(const HelloRoom&) const = default;
};

// The hello of a reliable peer socket.
struct HelloSocket {
  uint64_t address = 0;  // packed socket address
  int32_t priority = 0;
  int32_t label = 0;

  void write(MsgpackWriter& w) const;
  bool operator==(const HelloSocket&) const = default;
};

// A change of the own peer; absent fields are left out (an empty list or map is written).
struct PeerChange {
  std::optional<UserData> user_data;
  std::optional<std::vector<std::string>> tags;
  std::optional<JsonObject> parameters;

  void write(MsgpackWriter& w) const;
  bool operator==(const PeerChange&) const = default;
};

struct BidiHello {
  // Writes {"Room": hello}.
  static void write_room(const HelloRoom& hello, MsgpackWriter& w);
  // Appends {"Room": hello}.
  static Expected<void, RecordWriteError> write_room(const HelloRoom& hello, Bytes& out);
};

struct BidiHelloResponse {
  enum class Kind { Ok, Rejected };
  Kind kind = Kind::Ok;
  std::string message;  // the server's reason (Rejected)

  // Reads the server's answer from the start of `bytes`; bytes after it are ignored.
  static Expected<BidiHelloResponse, RecordReadError> read(ByteSpan bytes);
};

struct UniHello {
  HelloSocket socket;

  // Appends {"Socket": hello}.
  static Expected<void, RecordWriteError> write_socket(const HelloSocket& hello, Bytes& out);
  // Reads a hello from the start of `bytes`; bytes after it are ignored.
  static Expected<UniHello, RecordReadError> read(ByteSpan bytes);
};

// The variants of `Call`.
struct CallPing {
  uint32_t id = 0;
  bool operator==(const CallPing&) const = default;
};
struct CallChangeSelf {
  PeerChange change;
  bool operator==(const CallChangeSelf&) const = default;
};
struct CallSetChannelMasks {
  std::vector<PeerChannelMask> masks;
  bool reset = false;  // drop the masks not mentioned
  bool operator==(const CallSetChannelMasks&) const = default;
};
struct CallSendMessage {
  std::vector<uint32_t> peer_ids;
  UserData message;
  bool operator==(const CallSendMessage&) const = default;
};

// An RPC to the room.
struct Call {
  using Ping = CallPing;
  using ChangeSelf = CallChangeSelf;
  using SetChannelMasks = CallSetChannelMasks;
  using SendMessage = CallSendMessage;

  std::variant<Ping, ChangeSelf, SetChannelMasks, SendMessage> value;

  // Writes the call as {"Variant": body}.
  void write(MsgpackWriter& w) const;
  // Appends one call as {"Variant": body}.
  static Expected<void, RecordWriteError> write(const Call& call, Bytes& out);
  bool operator==(const Call&) const = default;
};

}  // namespace lumo::wire
