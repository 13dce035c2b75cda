/*
 * Reorders incoming audio packets by timestamp into a deque of per-frame slots and, on each
 * playout tick, decides whether the next frame is a packet, a loss to conceal or silence, counting
 * each decision in JitterStats. insert puts a packet in the slot implied by its timestamp's offset
 * from playout_timestamp_, rewinding or skipping ahead when it falls outside the window. pop
 * advances playout_timestamp_ by one frame, takes the front slot, and drops frames first when the
 * deque grows well past target_depth. With a log directory, JitterLog keeps each inserted packet
 * and writes them as one JSON line per pop.
 */
#include "lumo/media/audio/jitter.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "lumo/common/base64.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/json.hpp"
#include "lumo/common/utf8.hpp"
#include "lumo/media/audio/json.hpp"

namespace lumo::audio {
namespace {

// Bounds the names open tries: after jitter_<id>_<secs>.json it tries the suffixes _1 to _999
// before giving up.
constexpr int kMaxNameAttempts = 1000;

// Retries after EINTR and resumes after short writes; any other failure, or a write of zero bytes,
// ends the attempt and leaves the rest unwritten.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors lose the line only
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Every counter is written as an unsigned JSON number; json::Object sorts its members, so the
// output keys come out in alphabetical order whatever the order of the set calls.
std::string JitterStats::to_json() const {
  json::Object o;
  auto u = [](uint32_t v) { return json::unsigned_integer(v); };
  o.set("audio_lost", u(audio_lost))
      .set("audio_lost_fec", u(audio_lost_fec))
      .set("audio_silence", u(audio_silence))
      .set("audio_silence_accelerated", u(audio_silence_accelerated))
      .set("audio_voice", u(audio_voice))
      .set("audio_voice_accelerated", u(audio_voice_accelerated))
      .set("packets_dropped", u(packets_dropped))
      .set("packets_invalid", u(packets_invalid))
      .set("packets_lost", u(packets_lost))
      .set("packets_processed", u(packets_processed))
      .set("packets_repeated", u(packets_repeated))
      .set("packets_seen", u(packets_seen))
      .set("packets_too_early", u(packets_too_early))
      .set("packets_too_late", u(packets_too_late))
      .set("rewinds", u(rewinds));
  return o.str();
}

// ---- JitterLog ----

JitterLog::JitterLog(std::string directory) : directory_(std::move(directory)) {}

JitterLog::~JitterLog() {
  if (fd_ >= 0) ::close(fd_);
}

// Keeps a copy of the packet until the next flush; the file is named after the ssrc of the latest
// packet recorded before the file is first opened.
void JitterLog::record_push(const JitterPacket& packet) {
  id_ = packet.ssrc_id;
  pushes_.push_back(packet);
}

// Opens the log lazily. The name joins the directory, the ssrc and the current wall-clock second,
// with a numeric suffix when that name is taken. A failed clock or any error other than EEXIST
// returns false, and flush tries again on its next call.
bool JitterLog::open() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return false;
  std::string prefix = directory_;
  // The separator is added only when missing, so "logs" and "logs/" both give logs/jitter_...
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::string stem = lumo::format("{}jitter_{}_{}", prefix, id_, static_cast<long long>(now.tv_sec));
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string path = attempt == 0 ? stem + ".json" : lumo::format("{}_{}.json", stem, attempt);
    // O_EXCL: never reuse or truncate an existing file; with O_CREAT it also refuses a symbolic
    // link at that name, and O_NOFOLLOW states it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(path);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

// Writes one newline-terminated JSON object per call: the playout time, the wall-clock seconds
// (NaN when the clock fails) and every packet recorded since the previous flush.
void JitterLog::flush(int32_t time) {
  timespec now{};
  double wall = NAN;
  if (clock_gettime(CLOCK_REALTIME, &now) == 0) wall = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  // The pending pushes are taken before the file is opened, so they are discarded rather than
  // piling up when opening fails; clear() puts the moved-from vector into a known empty state.
  std::vector<JitterPacket> pushes = std::move(pushes_);
  pushes_.clear();
  if (fd_ < 0 && !open()) return;

  std::string line;
  wire::JsonTextWriter w(line);
  w.begin_object();
  w.key("time");
  w.integer(time);
  w.key("timestamp");
  w.f64(wall);
  w.key("pushes");
  w.begin_array();
  for (const auto& p : pushes) {
    // Negative hints are written as zero; the rest is split into whole seconds and leftover
    // nanoseconds, e.g. 1.25 s gives secs 1 and nanos 250000000.
    auto rtt = p.full_rtt_hint.count() < 0 ? std::chrono::nanoseconds(0) : p.full_rtt_hint;
    w.begin_object();
    w.key("ssrc_id");
    w.uint(p.ssrc_id);
    w.key("sequence_number");
    // The unsigned 32-bit sequence number and timestamp are written as signed reinterpretations,
    // so values above INT32_MAX appear negative.
    w.integer(static_cast<int32_t>(p.sequence_number));
    w.key("time_point");
    w.integer(static_cast<int32_t>(p.timestamp));
    w.key("payload");
    w.string(p.payload ? base64::encode(*p.payload, base64::kStandard) : std::string());
    w.key("is_end_of_spurt");
    w.boolean(p.is_end_of_spurt);
    w.key("full_rtt_hint");
    w.begin_object();
    w.key("secs");
    w.integer(rtt.count() / 1000000000);
    w.key("nanos");
    w.integer(rtt.count() % 1000000000);
    w.end_object();
    w.key("qos");
    if (p.qos) {
      w.begin_array();
      for (double v : *p.qos) w.f64(v);
      w.end_array();
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  line += '\n';
  write_all(fd_, line);
}

// ---- JitterBuffer ----

JitterBuffer::JitterBuffer() = default;

// With a directory, every insert and every pop also feeds the JitterLog.
JitterBuffer::JitterBuffer(std::optional<std::string> log_directory) {
  if (log_directory) log_ = std::make_unique<JitterLog>(std::move(*log_directory));
}

// Logging is on only when LUMO_JITTER_LOG is set to valid UTF-8; its value becomes the log
// directory.
JitterBuffer JitterBuffer::from_environment() {
  const char* value = std::getenv("LUMO_JITTER_LOG");
  if (!value || !is_valid_utf8(value)) return JitterBuffer();
  return JitterBuffer(std::string(value));
}

// Computes ticks = ceil(seconds × 1800 × 0.1), with negative hints giving 0 and a cap at
// INT32_MAX, then (ticks + 3600) / 1800 in integer division. Hints below 10 s give 2, 10 s gives
// ticks 1800 and so 3, and 20 s gives 4.
int64_t JitterBuffer::target_depth() const {
  double secs = static_cast<double>(rtt_hint_.count() / 1000000000) + static_cast<double>(rtt_hint_.count() % 1000000000) / 1e9;
  double ticks = std::ceil(std::max(secs * 1800.0 * 0.1, 0.0));
  auto h = static_cast<int64_t>(std::min(ticks, static_cast<double>(INT32_MAX)));
  return (h + 3600) / 1800;
}

// Gaps before the packet become empty slots, which pop reads as missing frames.
void JitterBuffer::place(size_t index, JitterPacket packet) {
  while (slots_.size() <= index) slots_.emplace_back();
  slots_[index] = std::move(packet);
}

// Every packet updates the round-trip hint behind target_depth and is logged, even if it is then
// rejected.
void JitterBuffer::insert(JitterPacket packet) {
  rtt_hint_ = packet.full_rtt_hint;
  ++stats_.packets_seen;
  if (log_) log_->record_push(packet);
  const int64_t target = target_depth();

  // After a long enough underrun with nothing buffered, playout is re-anchored so that this packet
  // lies target frames ahead. With target 2 it lands in slot 1 and plays on the second pop. The
  // last played timestamp is forgotten, so later packets near the new anchor are not judged
  // already played.
  if (slots_.empty() && underrun_ticks_ >= kUnderrunLimit) {
    last_played_timestamp_.reset();
    playout_timestamp_ = static_cast<int32_t>(packet.timestamp - static_cast<uint32_t>(static_cast<uint64_t>(target) * kTicksPerPacket));
  }

  // Offsets that are not a whole number of frames are rejected. g is the offset in frames, and a
  // packet g frames ahead belongs in slot g − 1 because slot 0 holds the frame after
  // playout_timestamp_.
  const int32_t diff = wrapping_diff(packet.timestamp, static_cast<uint32_t>(playout_timestamp_));
  if (diff % kTicksPerPacket != 0) {
    ++stats_.packets_invalid;
    return;
  }
  const int32_t g = diff / kTicksPerPacket;

  // At or behind playout, a packet is rejected if that timestamp was already played or if
  // prepending would exceed kMaxDepth. Otherwise 1 − g empty slots go in front (one for g = 0,
  // three for g = −2), and playout moves back so that the packet becomes slot 0.
  if (g <= 0) {
    bool already_played = last_played_timestamp_ &&
                          wrapping_diff(static_cast<uint32_t>(*last_played_timestamp_), packet.timestamp) >= 0;
    if (already_played || static_cast<int64_t>(slots_.size()) - g + 1 > kMaxDepth) {
      ++stats_.packets_too_late;
      return;
    }
    for (int32_t i = 0; i < 1 - g; ++i) slots_.emplace_front();
    playout_timestamp_ = static_cast<int32_t>(packet.timestamp - kTicksPerPacket);
    ++stats_.rewinds;
    slots_[0] = std::move(packet);
    return;
  }

  // Too far ahead: up to g − kMaxDepth front slots are erased, each counted as dropped, and any
  // empty slots then at the front are skipped too (k). Playout advances by g − kMaxDepth + k
  // frames, which puts the packet at index kMaxDepth − 1 − k, clamped to 0.
  if (diff > kEarlyLimit) {
    size_t n = std::min(slots_.size(), static_cast<size_t>(g - kMaxDepth));
    slots_.erase(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(n));
    stats_.packets_dropped += static_cast<uint32_t>(n);
    size_t k = 0;
    while (!slots_.empty() && !slots_.front()) {
      slots_.pop_front();
      ++k;
    }
    uint32_t advance = static_cast<uint32_t>(static_cast<uint64_t>(g - kMaxDepth) + k) * kTicksPerPacket;
    playout_timestamp_ = static_cast<int32_t>(static_cast<uint32_t>(playout_timestamp_) + advance);
    ++stats_.packets_too_early;
    place(static_cast<size_t>(kMaxDepth - 1) - std::min<size_t>(k, kMaxDepth - 1), std::move(packet));
    return;
  }

  // A filled slot means a duplicate timestamp; the first copy is kept.
  auto index = static_cast<size_t>(g - 1);
  if (index < slots_.size() && slots_[index]) {
    ++stats_.packets_repeated;
    return;
  }
  place(index, std::move(packet));
}

// Called once per playout frame. It may first drop a frame to shrink the deque, then advances
// playout by one frame, flushes the log and reports what to play.
JitterPop JitterBuffer::pop() {
  const auto depth = static_cast<int64_t>(slots_.size());
  const int64_t target = target_depth();
  bool accelerated = false;
  auto advance = [this] { playout_timestamp_ = static_cast<int32_t>(static_cast<uint32_t>(playout_timestamp_) + kTicksPerPacket); };

  // With target 2, six slots drop a leading gap at once. A leading packet is dropped only above
  // target + 5 slots (eight here), and only when at least kDropSpacing ticks have passed since the
  // previous voice drop; the packet played next is then flagged accelerated.
  if (depth > target + 3) {
    if (!slots_.front()) {
      slots_.pop_front();
      advance();
      ++stats_.audio_silence_accelerated;
    } else if (depth > target + 5 &&
               (!last_acceleration_ || wrapping_diff(static_cast<uint32_t>(playout_timestamp_),
                                                     static_cast<uint32_t>(*last_acceleration_)) >= kDropSpacing)) {
      slots_.pop_front();
      advance();
      last_acceleration_ = playout_timestamp_;
      ++stats_.audio_voice_accelerated;
      accelerated = true;
    }
  }

  advance();
  // The log receives the playout timestamp of the frame being played, after any acceleration.
  if (log_) log_->flush(playout_timestamp_);

  std::optional<JitterPacket> slot;
  if (!slots_.empty()) {
    slot = std::move(slots_.front());
    slots_.pop_front();
  }
  if (slot) {
    JitterPacket& p = *slot;
    // A packet resets the underrun count. playing_ stays true until an end-of-spurt packet
    // arrives, after which later gaps become silence instead of losses.
    last_played_timestamp_ = static_cast<int32_t>(p.timestamp);
    playing_ = !p.is_end_of_spurt;
    underrun_ticks_ = 0;
    ++stats_.packets_processed;
    // The gap in sequence numbers since the previous played packet counts as lost packets, e.g. 10
    // then 13 adds 2. Reordered or repeated numbers give d ≤ 1 and add nothing, and INT32_MIN is
    // skipped so that d − 1 cannot overflow.
    if (last_sequence_number_) {
      int32_t d = wrapping_diff(p.sequence_number, static_cast<uint32_t>(*last_sequence_number_));
      if (d != INT32_MIN && d - 1 > 0) stats_.packets_lost += static_cast<uint32_t>(d - 1);
    }
    last_sequence_number_ = static_cast<int32_t>(p.sequence_number);
    ++stats_.audio_voice;
    return JitterPop{JitterPop::Kind::Packet, std::move(p.payload), accelerated};
  }

  // Saturating, so that hours of silence cannot wrap it below the re-anchoring limit.
  underrun_ticks_ = underrun_ticks_ > UINT32_MAX - kTicksPerPacket ? UINT32_MAX : underrun_ticks_ + kTicksPerPacket;
  // A gap is silence once the underrun passes kUnderrunLimit, which also ends playing_, or after a
  // spurt has ended; otherwise it is a loss.
  if (underrun_ticks_ > kUnderrunLimit || !playing_) {
    if (underrun_ticks_ > kUnderrunLimit) playing_ = false;
    ++stats_.audio_silence;
    return JitterPop{JitterPop::Kind::Silence, nullptr, false};
  }
  // For a loss, the next slot's payload, if any, is handed over for its redundancy data while the
  // packet itself stays queued.
  Payload next;
  if (!slots_.empty() && slots_.front()) next = slots_.front()->payload;
  ++stats_.audio_lost;
  if (next) ++stats_.audio_lost_fec;
  return JitterPop{JitterPop::Kind::Loss, std::move(next), false};
}

}  // namespace lumo::audio
