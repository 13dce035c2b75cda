/*
 * Holds one process-wide log sink behind a mutex, and keeps the enabled maximum level in an atomic
 * so enabled() never takes the lock. set_sink swaps the sink and level together under the lock and
 * hands back the old callable. emit copies the shared pointer under the lock and calls the sink
 * after releasing it, so a sink replaced meanwhile stays alive for that call, and a sink that logs
 * does not deadlock. The fork hooks lock the mutex before fork, then unlock it in the parent or
 * rebuild it in the child. CaptureSink installs a recording sink and reinstates the previous one
 * when destroyed.
 */
#include "lumo/common/log.hpp"

#include <atomic>
#include <mutex>
#include <new>

namespace lumo::log {
namespace {

// The sink lives behind a shared pointer to a const callable, so emit can keep using a copy after
// set_sink replaces it.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;
};

// Never destroyed: a thread may still log while exit() runs static teardown.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Levels whose value is at most this number are enabled; set_sink stores 0 when no sink is
// installed.
std::atomic<int> g_max_level{0};  // 0: no sink, nothing enabled

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// An empty sink clears the registry and stores level 0, whatever max_level is given.
Sink set_sink(Sink sink, Level max_level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The previous callable is returned as a copy; the shared one may still be running in an emit
  // already under way.
  Sink previous = r.sink ? *r.sink : Sink{};
  if (sink) {
    r.sink = std::make_shared<const Sink>(std::move(sink));
    g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
  } else {
    r.sink.reset();
    g_max_level.store(0, std::memory_order_release);
  }
  return previous;
}

bool enabled(Level level) {
  // Acquire pairs with the release in set_sink.
  return static_cast<int>(level) <= g_max_level.load(std::memory_order_acquire);
}

void emit(Level level, std::string_view target, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    sink = r.sink;
  }
  // The sink runs outside the lock, so the same sink can run on several threads at once.
  if (sink && *sink) (*sink)(Event{level, target, message});
}

void hold_for_fork() { registry().mutex.lock(); }

void release_after_fork() { registry().mutex.unlock(); }

// In the child the inherited mutex is left locked by hold_for_fork; a new unlocked mutex is built
// in place over it rather than unlocking it.
void renew_after_fork() { new (&registry().mutex) std::mutex(); }

struct CaptureSink::State {
  mutable std::mutex mutex;
  std::vector<Record> records;
};

CaptureSink::CaptureSink(Level max_level) : state_(std::make_shared<State>()) {
  // The sink captures its own shared pointer to the state, so records stay valid even if an emit
  // still holds the sink after this object is gone.
  previous_ = set_sink(
      [state = state_](const Event& e) {
        std::lock_guard lock(state->mutex);
        state->records.push_back({e.level, std::string(e.target), std::string(e.message)});
      },
      max_level);
}

// Puts back the sink that was installed when this object was constructed.
CaptureSink::~CaptureSink() { set_sink(std::move(previous_)); }

// Returns a copy taken under the lock, so callers never touch the live vector.
std::vector<CaptureSink::Record> CaptureSink::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

bool CaptureSink::contains(Level level, std::string_view target, std::string_view needle) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& r : state_->records) {
    // Level and target must match exactly and the message need only contain `needle`; an empty
    // needle matches every message.
    if (r.level == level && r.target == target && r.message.find(needle) != std::string::npos) return true;
  }
  return false;
}

void CaptureSink::clear() {
  std::lock_guard lock(state_->mutex);
  state_->records.clear();
}

}  // namespace lumo::log
