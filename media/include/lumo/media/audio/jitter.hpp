#pragma once
// The jitter buffer: received audio packets placed on the 90 kHz media clock, one slot per
// 20 ms (1800 ticks), popped once per block as the packet to play, silence, or a loss.
//
// Timestamps and sequence numbers wrap at 32 bits; they are always compared by their signed
// 32-bit difference.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lumo::audio {

using Payload = std::shared_ptr<const std::vector<uint8_t>>;

struct JitterPacket {
  uint32_t ssrc_id = 0;
  uint32_t sequence_number = 0;
  uint32_t timestamp = 0;
  Payload payload;
  bool is_end_of_spurt = false;
  std::chrono::nanoseconds full_rtt_hint{std::chrono::milliseconds(100)};
  std::optional<std::vector<double>> qos;
};

struct JitterStats {
  uint32_t packets_seen = 0;
  uint32_t packets_invalid = 0;
  uint32_t packets_too_late = 0;
  uint32_t packets_too_early = 0;
  uint32_t packets_repeated = 0;
  uint32_t packets_dropped = 0;
  uint32_t packets_processed = 0;
  uint32_t packets_lost = 0;
  uint32_t rewinds = 0;
  uint32_t audio_voice = 0;
  uint32_t audio_voice_accelerated = 0;
  uint32_t audio_silence = 0;
  uint32_t audio_silence_accelerated = 0;
  uint32_t audio_lost = 0;
  uint32_t audio_lost_fec = 0;

  bool operator==(const JitterStats&) const = default;
  // The counters as a JSON object, keys in ascending byte order.
  std::string to_json() const;
};

// What one pop answers.
struct JitterPop {
  enum class Kind { Packet, Silence, Loss };
  Kind kind = Kind::Silence;
  // Packet: the payload to decode. Loss: the payload of the packet now at the head (for
  // forward error correction), or null.
  Payload payload;
  // Packet: this pop dropped the slot before it to catch up.
  bool accelerated = false;
};

// The JSON-lines log of one jitter buffer: one line per pop with the packets inserted since
// the previous line. The file is created in `directory` on the first line, named
// "jitter_{stream id}_{unix seconds}.json" (with "_{n}" before ".json" when that name is
// taken), never through a symbolic link, never reusing an existing file, with mode 0600: it
// holds decrypted voice.
class JitterLog {
 public:
  explicit JitterLog(std::string directory);
  ~JitterLog();
  JitterLog(const JitterLog&) = delete;
  JitterLog& operator=(const JitterLog&) = delete;

  void record_push(const JitterPacket& packet);
  void flush(int32_t time);

  // The file's path once it is open (for tests).
  const std::string& path() const { return path_; }

 private:
  bool open();

  std::string directory_;
  std::vector<JitterPacket> pushes_;
  uint32_t id_ = 0;
  int fd_ = -1;
  std::string path_;
};

class JitterBuffer {
 public:
  static constexpr int32_t kTicksPerPacket = 1800;
  static constexpr int32_t kMaxDepth = 100;
  static constexpr uint32_t kUnderrunLimit = 18000;
  static constexpr int32_t kEarlyLimit = 181799;
  static constexpr int32_t kDropSpacing = 9000;

  // No log.
  JitterBuffer();
  // With the log writing into `log_directory` when given.
  explicit JitterBuffer(std::optional<std::string> log_directory);
  // Reads LUMO_JITTER_LOG: valid UTF-8 text enables the log (empty names the current directory).
  static JitterBuffer from_environment();

  void insert(JitterPacket packet);
  JitterPop pop();

  const JitterStats& stats() const { return stats_; }
  int32_t playout_timestamp() const { return playout_timestamp_; }
  bool playing() const { return playing_; }
  std::optional<int32_t> last_sequence_number() const { return last_sequence_number_; }
  size_t depth() const { return slots_.size(); }
  // Target depth in packets for the current round-trip hint.
  int64_t target_depth() const;
  const JitterLog* log() const { return log_.get(); }

 private:
  void place(size_t index, JitterPacket packet);

  std::deque<std::optional<JitterPacket>> slots_;
  int32_t playout_timestamp_ = 0;
  uint32_t underrun_ticks_ = kUnderrunLimit;
  bool playing_ = false;
  std::optional<int32_t> last_played_timestamp_;
  std::optional<int32_t> last_sequence_number_;
  std::optional<int32_t> last_acceleration_;
  std::chrono::nanoseconds rtt_hint_{std::chrono::milliseconds(100)};
  JitterStats stats_;
  std::unique_ptr<JitterLog> log_;
};

// Signed 32-bit difference a - b of two wrapping counters.
inline int32_t wrapping_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

}  // namespace lumo::audio
