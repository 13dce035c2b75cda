/*
 * Keeps a process-wide map from binding number to a weakly held CipherBinding under a shared
 * mutex. RegisteredCipherBinding adds its entry when built and removes it on reset or destruction.
 * RegistryRoomLink, handed out by cipher_room_link, looks numbers up under the read lock and
 * forwards resend and RPC calls to the binding if it is still alive. The fork hooks pair up: hold
 * before fork, then release in the parent or renew in the child.
 */
#include "cipher/binding_registry.hpp"

#include <mutex>
#include <new>
#include <utility>

namespace lumo::py {

CipherBindingRegistry& CipherBindingRegistry::instance() {
  // Allocated once and never freed, so destructors that run during static teardown can still reach
  // it.
  static CipherBindingRegistry* registry = new CipherBindingRegistry();  // never destroyed
  return *registry;
}

void CipherBindingRegistry::add(std::uint64_t binding_id, std::weak_ptr<CipherBinding> binding) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  entries_[binding_id] = std::move(binding);
}

void CipherBindingRegistry::remove(std::uint64_t binding_id) {
  // Declared before the lock guard so it is destroyed after the guard; dropping the last weak
  // reference happens outside the mutex.
  std::weak_ptr<CipherBinding> removed;  // released after the lock
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = entries_.find(binding_id);
  if (it == entries_.end()) return;
  removed = std::move(it->second);
  entries_.erase(it);
}

std::shared_ptr<CipherBinding> CipherBindingRegistry::find(std::uint64_t binding_id) const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = entries_.find(binding_id);
  return it == entries_.end() ? nullptr : it->second.lock();
}

std::size_t CipherBindingRegistry::size() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return entries_.size();
}

void CipherBindingRegistry::hold_for_fork() { mutex_.lock(); }

void CipherBindingRegistry::release_after_fork() { mutex_.unlock(); }

// A fresh unlocked mutex is built over the held one without destroying it, since destroying a
// locked mutex is undefined.
void CipherBindingRegistry::renew_after_fork() { new (&mutex_) std::shared_mutex(); }

void CipherBindingRegistry::request_user_data_resend(std::uint64_t binding_id) const {
  // The shared_ptr from find keeps the binding alive for the call, which runs after the registry
  // lock is released.
  if (auto binding = find(binding_id)) binding->resend_user_data();
}

void CipherBindingRegistry::emit_rpc_message(std::uint64_t binding_id, std::string json_text) const {
  if (auto binding = find(binding_id)) binding->deliver_rpc_message(std::move(json_text));
}

namespace {

class RegistryRoomLink final : public crypto::RoomLink {
 public:
  void request_user_data_resend(std::uint64_t binding_id) override {
    CipherBindingRegistry::instance().request_user_data_resend(binding_id);
  }
  void deliver_rpc_message(std::uint64_t binding_id, std::string json_text) override {
    CipherBindingRegistry::instance().emit_rpc_message(binding_id, std::move(json_text));
  }
};

}  // namespace

std::shared_ptr<crypto::RoomLink> cipher_room_link() {
  static const auto link = std::make_shared<RegistryRoomLink>();
  return link;
}

RegisteredCipherBinding::RegisteredCipherBinding(std::uint64_t binding_id, std::shared_ptr<CipherBinding> binding)
    : binding_id_(binding_id), binding_(std::move(binding)) {
  CipherBindingRegistry::instance().add(binding_id_, binding_);
}

RegisteredCipherBinding::~RegisteredCipherBinding() { reset(); }

RegisteredCipherBinding::RegisteredCipherBinding(RegisteredCipherBinding&& other) noexcept
    : binding_id_(std::exchange(other.binding_id_, 0)), binding_(std::move(other.binding_)) {}

RegisteredCipherBinding& RegisteredCipherBinding::operator=(RegisteredCipherBinding&& other) noexcept {
  if (this != &other) {
    reset();
    binding_id_ = std::exchange(other.binding_id_, 0);
    binding_ = std::move(other.binding_);
  }
  return *this;
}

void RegisteredCipherBinding::reset() {
  // Moved-from and default holders have no binding, so they never remove an entry that another
  // holder registered under the same number.
  if (binding_) CipherBindingRegistry::instance().remove(binding_id_);
  binding_.reset();
  binding_id_ = 0;
}

}  // namespace lumo::py
