#pragma once
// The way back from a bound cipher to its room.
//
// Binding a cipher gives a binding number. The room that made the binding registers a
// `CipherBinding` under that number and keeps it (and its registration) as long as the
// room object lives; the cipher's state only knows the number and reaches its room through
// `cipher_room_link()`, which looks the number up. Once the room object is gone, re-send
// requests and PeerChanged messages for it are dropped without a word.
//
// Room side, after binding (see bind_cipher in cipher.hpp):
//   auto binding = std::make_shared<MyRoomBinding>(weak_room, rpc_sender);
//   RegisteredCipherBinding entry(bound.binding_id, binding);   // kept by the room object
//   ...                                                         // entry's destructor unregisters
//
// Lock order: a cipher's core lock, then its state's lock, then the registry's lock. The
// registry is only read under a state's lock (network thread or Python thread); it is
// written when a room object is made or released, with no cipher lock held.

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "lumo/media/crypto/cipher_state.hpp"

namespace lumo::py {

// What a bound cipher knows of its room: a weak handle of the room and a sending end of
// the room's RPC message queue. Both calls run with a cipher state's lock held, on the
// network thread or a Python thread, so they must only enqueue and never wait.
class CipherBinding {
 public:
  virtual ~CipherBinding() = default;
  // Asks the room, if it still exists, to send the own user data again.
  virtual void resend_user_data() = 0;
  // Puts one RPC message (JSON text) on the room's RPC queue, as if the server had sent
  // it; dropped when the queue has no reader any more.
  virtual void deliver_rpc_message(std::string json_text) = 0;
};

// The process-wide table from binding number to the room's binding (held weakly).
class CipherBindingRegistry {
 public:
  static CipherBindingRegistry& instance();

  // Write lock. A number that is already present is replaced.
  void add(std::uint64_t binding_id, std::weak_ptr<CipherBinding> binding);
  // Write lock. Unknown numbers are ignored.
  void remove(std::uint64_t binding_id);
  // Read lock. Null when the number is unknown or its binding is gone.
  std::shared_ptr<CipherBinding> find(std::uint64_t binding_id) const;
  // Read lock. Entries, including those whose binding is gone but not yet removed.
  std::size_t size() const;

  // Around fork(): the forking thread takes the write lock before the fork, the parent
  // releases it after, and the child makes the lock anew (its one thread runs under another
  // thread id, under which a write lock cannot be released).
  void hold_for_fork();
  void release_after_fork();
  void renew_after_fork();

  // The two services a cipher state uses; each is a no-op when any link is missing.
  void request_user_data_resend(std::uint64_t binding_id) const;
  void emit_rpc_message(std::uint64_t binding_id, std::string json_text) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::uint64_t, std::weak_ptr<CipherBinding>> entries_;
};

// The room link given to every cipher state: it goes through `CipherBindingRegistry`.
std::shared_ptr<crypto::RoomLink> cipher_room_link();

// A room's registration of its binding: holds the binding and removes the entry when
// destroyed. Move-only.
class RegisteredCipherBinding {
 public:
  RegisteredCipherBinding() = default;
  RegisteredCipherBinding(std::uint64_t binding_id, std::shared_ptr<CipherBinding> binding);
  ~RegisteredCipherBinding();
  RegisteredCipherBinding(RegisteredCipherBinding&& other) noexcept;
  RegisteredCipherBinding& operator=(RegisteredCipherBinding&& other) noexcept;
  RegisteredCipherBinding(const RegisteredCipherBinding&) = delete;
  RegisteredCipherBinding& operator=(const RegisteredCipherBinding&) = delete;

  std::uint64_t binding_id() const { return binding_id_; }
  const std::shared_ptr<CipherBinding>& binding() const { return binding_; }
  // Removes the entry now (also done by the destructor).
  void reset();

 private:
  std::uint64_t binding_id_ = 0;
  std::shared_ptr<CipherBinding> binding_;
};

}  // namespace lumo::py
