#include "lumo/client/downstream.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace lumo::client {

void Downstream::deliver(RoomEvent event) const {
  if (!callback_) return;
  auto start = std::chrono::steady_clock::now();
  callback_(std::move(event));
  auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  total_ns_.fetch_add(took, std::memory_order_relaxed);
  auto longest = longest_ns_.load(std::memory_order_relaxed);
  while (took > longest && !longest_ns_.compare_exchange_weak(longest, took, std::memory_order_relaxed)) {
  }
}

void Downstream::deliver_status(RoomStatus status, std::shared_ptr<Room> room, std::string message) const {
  // The room's end: what has not been begun is dropped, so that the end waits at most for the
  // text in writing.
  if (status == RoomStatus::Closed) drop_texts_not_begun();
  deliver_in_order(RoomEventStatusChanged{status, std::move(room), std::move(message)});
}

void Downstream::deliver_rpc(std::shared_ptr<Room> room, std::string json, ReadHold hold) const {
  deliver_in_order(RoomEventRpc{std::move(room), std::move(json), std::move(hold)});
}

void Downstream::deliver_datagram(std::uint32_t sender_peer_id, std::uint32_t ssrc_id, std::uint64_t channel_mask,
                                  std::shared_ptr<Room> room, std::vector<std::uint8_t> bytes) const {
  // Voice waits for nothing: it may pass an event whose text is still being written.
  deliver(RoomEventDatagram{sender_peer_id, ssrc_id, channel_mask, std::move(room), std::move(bytes)});
}

void Downstream::deliver_socket_message(std::shared_ptr<Socket> socket, std::vector<std::uint8_t> payload) const {
  deliver_in_order(RoomEventSocketMessage{std::move(socket), std::move(payload)});
}

// ---------------------------------------------------------------------------------------------
// Texts written elsewhere

bool WrittenText::begin() {
  std::lock_guard l(mutex_);
  if (ready_) return false;
  begun_ = true;
  return true;
}

void WrittenText::set(std::optional<std::string> text) {
  {
    std::lock_guard l(mutex_);
    text_ = std::move(text);
    ready_ = true;
  }
  set_cv_.notify_all();
}

bool WrittenText::drop_unless_begun() {
  {
    std::lock_guard l(mutex_);
    if (begun_ || ready_) return false;
    ready_ = true;
  }
  set_cv_.notify_all();
  return true;
}

bool WrittenText::ready() const {
  std::lock_guard l(mutex_);
  return ready_;
}

std::optional<std::string> WrittenText::wait_and_take() {
  std::unique_lock l(mutex_);
  set_cv_.wait(l, [this] { return ready_; });
  return std::move(text_);
}

Downstream::~Downstream() {
  if (shutdown_hook_ != 0) waiting_runtime_.remove_shutdown_hook(shutdown_hook_);
}

void Downstream::deliver_in_order(RoomEvent event) const {
  rt::Handle runtime;
  {
    std::lock_guard l(waiting_mutex_);
    if (!waiting_.empty()) {
      waiting_.push_back(Waiting{std::move(event), nullptr});
      runtime = waiting_runtime_;
    }
  }
  if (!runtime.valid()) {
    deliver(std::move(event));
    return;
  }
  // Delivered with the text it waits for; but a runtime that shuts down runs nothing more (a
  // room's end is reported as its tasks go), so what waits is delivered (or dropped) now.
  if (runtime.shutting_down()) deliver_waiting(true);
}

void Downstream::TextJobs::run(const std::shared_ptr<TextJobs>& self) {
  // Named for what it does: it would otherwise carry the network thread's name.
  pthread_setname_np(pthread_self(), "lumo event text");
  for (;;) {
    Job job;
    {
      // The look for a job and the thread's end are one step: a job queued after it finds
      // `running` false and starts a thread of its own.
      std::lock_guard l(self->mutex);
      if (self->jobs.empty()) {
        self->running = false;
        return;
      }
      job = std::move(self->jobs.front());
      self->jobs.pop_front();
    }
    if (job.text->begin()) job.write();
  }
}

bool Downstream::deliver_rpc_written_elsewhere(std::shared_ptr<Room> room, std::shared_ptr<WrittenText> text,
                                               rt::Handle runtime, std::function<void()> write, ReadHold hold) const {
  // While the runtime shuts down the room is ending: the event is dropped, not written.
  if (runtime.shutting_down() || !runtime.alive()) return true;
  bool start = false;
  {
    std::lock_guard l(text_jobs_->mutex);
    text_jobs_->jobs.push_back(TextJobs::Job{text, std::move(write)});
    start = !std::exchange(text_jobs_->running, true);
  }
  if (start) {
    try {
      std::thread([jobs = text_jobs_] { TextJobs::run(jobs); }).detach();
    } catch (const std::system_error&) {
      // No thread ran since `running` was false: the queue holds this job alone.
      TextJobs::Job job;
      {
        std::lock_guard l(text_jobs_->mutex);
        job = std::move(text_jobs_->jobs.back());
        text_jobs_->jobs.pop_back();
        text_jobs_->running = false;
      }
      return false;
    }
  }
  bool hook = false;
  {
    std::lock_guard l(waiting_mutex_);
    waiting_.push_back(Waiting{RoomEventRpc{std::move(room), {}, std::move(hold)}, std::move(text)});
    hook = shutdown_hook_ == 0;
    waiting_runtime_ = runtime;
  }
  if (hook) {
    // The runtime's shutdown delivers what waits (the text in writing) and drops the texts not
    // begun, before the room's end is reported.
    auto id = runtime.add_shutdown_hook([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->deliver_waiting(true);
    });
    std::lock_guard l(waiting_mutex_);
    shutdown_hook_ = id;
  }
  // Shutting down already: the hook may have run before it was added.
  if (runtime.shutting_down() || !runtime.alive()) deliver_waiting(true);
  return true;
}

void Downstream::drop_texts_not_begun() const {
  std::deque<TextJobs::Job> dropped;
  {
    std::lock_guard l(waiting_mutex_);
    {
      std::lock_guard j(text_jobs_->mutex);
      dropped.swap(text_jobs_->jobs);
    }
    // Also a text its thread has taken but not yet begun.
    for (auto& w : waiting_) {
      if (w.text) (void)w.text->drop_unless_begun();
    }
  }
  for (auto& job : dropped) (void)job.text->drop_unless_begun();
  // The jobs (and the records they hold) go here, with no lock held.
}

void Downstream::deliver_written() const { deliver_waiting(false); }

void Downstream::deliver_waiting(bool ending) const {
  if (ending) drop_texts_not_begun();
  {
    std::lock_guard l(waiting_mutex_);
    if (delivering_) return;  // the running call goes on to the end
    delivering_ = true;
  }
  for (;;) {
    Waiting item;
    {
      std::lock_guard l(waiting_mutex_);
      if (waiting_.empty()) break;
      Waiting& front = waiting_.front();
      if (front.text && !ending && !front.text->ready()) break;
      item = std::move(front);
      waiting_.pop_front();
    }
    if (!item.text) {
      deliver(std::move(item.event));
      continue;
    }
    std::optional<std::string> text = item.text->wait_and_take();
    if (!text) continue;  // the message is dropped (a key JSON cannot name)
    std::get<RoomEventRpc>(item.event).json = std::move(*text);
    deliver(std::move(item.event));
  }
  rt::Handle runtime;
  std::uint64_t hook = 0;
  {
    std::lock_guard l(waiting_mutex_);
    delivering_ = false;
    if (waiting_.empty()) {
      hook = std::exchange(shutdown_hook_, 0);
      runtime = waiting_runtime_;
    }
  }
  if (hook != 0) runtime.remove_shutdown_hook(hook);
}

}  // namespace lumo::client
