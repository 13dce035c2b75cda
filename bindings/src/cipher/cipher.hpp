#pragma once
// LumoCipher's services for the room classes.
//
// join_room, with the LumoCipher argument `cipher`:
//   crypto::BoundCipher bound = bind_cipher(cipher, "cipher");   // raises LumoError on failure
//   room filter:   std::make_shared<crypto::CipherRoomFilter>(bound.state)
//   datagrams:     lock bound.state, then crypto::encrypt_sent_datagram / decrypt_received_datagram
//   RPC messages:  crypto::forward_event_to_cipher(*bound.state, json) before queueing each one
//   way back:      RegisteredCipherBinding(bound.binding_id, room's CipherBinding), kept by the
//                  LumoRoom object and destroyed (unregistering) first when it is released.
#include <memory>

#include "cipher/binding_registry.hpp"
#include "classes.hpp"
#include "lumo/media/crypto/cipher_state.hpp"
#include "pyobject/pyobject.hpp"

namespace lumo::py {

// The shared core of a LumoCipher argument; a TypeError with the parameter's note for any
// other object.
std::shared_ptr<crypto::CipherCore> cipher_core(PyObject* cipher, const char* param);

// Binds the LumoCipher `cipher` (argument `param`) to a new room: a shared borrow of the
// object, then the binding with `cipher_room_link()`. Raises LumoError "cipher is already
// bound to another room", or the crypto error's text when the state cannot be made.
crypto::BoundCipher bind_cipher(PyObject* cipher, const char* param);

}  // namespace lumo::py
