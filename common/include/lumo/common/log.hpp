#pragma once
// Structured logging facade. Every event has a level, a target naming the emitting module
// (for example "kilu::audio::vad") and a formatted message. The library installs no sink,
// so events are discarded (and not even formatted) unless a program or a test installs one.

#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

#include "lumo/common/format.hpp"

namespace lumo::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

struct Event {
  Level level;
  std::string_view target;
  std::string_view message;
};

using Sink = std::function<void(const Event&)>;

// Installs `sink` for events at `max_level` or more severe; an empty sink removes it.
// Returns the previous sink. Not meant to race with logging threads.
Sink set_sink(Sink sink, Level max_level = Level::Trace);

bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message);

// Around fork() in a program whose other threads may log: the forking thread takes the
// registry's lock before the fork (`hold_for_fork`), so that no other thread is inside it
// then; the parent releases it after the fork, the child makes it anew (the child's only
// thread runs under another thread id).
void hold_for_fork();
void release_after_fork();
void renew_after_fork();

template <typename... Args>
void log(Level level, std::string_view target, std::string_view fmt, const Args&... args) {
  if (enabled(level)) emit(level, target, lumo::format(fmt, args...));
}

template <typename... Args>
void error(std::string_view target, std::string_view fmt, const Args&... args) { log(Level::Error, target, fmt, args...); }
template <typename... Args>
void warn(std::string_view target, std::string_view fmt, const Args&... args) { log(Level::Warn, target, fmt, args...); }
template <typename... Args>
void info(std::string_view target, std::string_view fmt, const Args&... args) { log(Level::Info, target, fmt, args...); }
template <typename... Args>
void debug(std::string_view target, std::string_view fmt, const Args&... args) { log(Level::Debug, target, fmt, args...); }
template <typename... Args>
void trace(std::string_view target, std::string_view fmt, const Args&... args) { log(Level::Trace, target, fmt, args...); }

// Test helper: captures every event while alive, restoring the previous sink afterwards.
class CaptureSink {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  explicit CaptureSink(Level max_level = Level::Trace);
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // True when some event at `level` from `target` contains `needle`.
  bool contains(Level level, std::string_view target, std::string_view needle) const;
  void clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
  Sink previous_;
};

}  // namespace lumo::log
