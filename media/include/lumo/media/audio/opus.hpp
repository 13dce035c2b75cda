#pragma once
// The codec layer between blocks and Opus packets: PacketEncoder turns one 20 ms stereo block
// into one packet and keeps the packet counters of the media datagram (sequence number, 90 kHz
// timestamp, stream id); PacketDecoder owns the receiving Opus decoder together with the jitter
// buffer and produces exactly one block per call. libopus works at 48000 Hz, 2 channels, float.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "lumo/common/expected.hpp"
#include "lumo/media/audio/block.hpp"
#include "lumo/media/audio/jitter.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace lumo::audio {

inline constexpr size_t kMaxPacket = 1270;
inline constexpr uint32_t kTicksPerBlock = 1800;
// The largest explicit bitrate libopus takes for 2 channels; larger requests are clamped here.
inline constexpr uint32_t kMaxBitrate = 600000;

// A failed libopus call: "{call}: {libopus's text for the code}".
struct OpusError {
  std::string call;
  int code = 0;
  std::string message() const;
};

// One encoded packet; the payload views the encoder's buffer until the next encode.
struct EncodedPacket {
  std::span<const uint8_t> payload;
  uint32_t sequence_number = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc_id = 0;
  bool is_end_of_spurt = false;
};

class PacketEncoder {
 public:
  static Expected<PacketEncoder, OpusError> create(int32_t packet_loss_perc, uint32_t bitrate_bps, bool application_voip);
  ~PacketEncoder();
  PacketEncoder(PacketEncoder&& other) noexcept;
  PacketEncoder& operator=(PacketEncoder&& other) noexcept;
  PacketEncoder(const PacketEncoder&) = delete;
  PacketEncoder& operator=(const PacketEncoder&) = delete;

  // Encodes and releases the block. On success the sequence number advances by one.
  Expected<EncodedPacket, OpusError> encode(AudioBlock block, bool is_end_of_spurt);

  // Compact JSON object text, keys in ascending byte order.
  std::string dump() const;

  uint32_t ssrc_id() const { return ssrc_id_; }
  uint32_t timestamp() const { return timestamp_; }
  uint32_t sequence_number() const { return sequence_number_; }
  void advance_timestamp() { timestamp_ += kTicksPerBlock; }
  // Places the counters (tests of the wrap-around).
  void set_counters(uint32_t timestamp, uint32_t sequence_number) {
    timestamp_ = timestamp;
    sequence_number_ = sequence_number;
  }
  bool is_silent() const { return is_silent_; }
  void set_silent(bool silent) { is_silent_ = silent; }

 private:
  PacketEncoder() = default;
  OpusEncoder* encoder_ = nullptr;
  uint32_t ssrc_id_ = 0;
  uint32_t timestamp_ = 0;
  uint32_t sequence_number_ = 0;
  std::array<uint8_t, kMaxPacket> packet_{};
  bool is_silent_ = true;
};

class PacketDecoder {
 public:
  // The jitter buffer logs when LUMO_JITTER_LOG is set.
  static Expected<PacketDecoder, OpusError> create();
  static Expected<PacketDecoder, OpusError> create(JitterBuffer jitter);
  ~PacketDecoder();
  PacketDecoder(PacketDecoder&& other) noexcept;
  PacketDecoder& operator=(PacketDecoder&& other) noexcept;
  PacketDecoder(const PacketDecoder&) = delete;
  PacketDecoder& operator=(const PacketDecoder&) = delete;

  // The next 20 ms: the packet due, silence (marked silent), or a replacement for a lost packet.
  Expected<AudioBlock, OpusError> next_block();

  JitterBuffer& jitter() { return jitter_; }
  const JitterBuffer& jitter() const { return jitter_; }

  std::string dump() const;

 private:
  explicit PacketDecoder(JitterBuffer jitter) : jitter_(std::move(jitter)) {}
  Expected<void, OpusError> decode(const Payload& payload, AudioBlock& into, bool fec);

  OpusDecoder* decoder_ = nullptr;
  JitterBuffer jitter_;
  AudioBlock scratch_;
};

}  // namespace lumo::audio
