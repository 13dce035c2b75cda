// LumoCipher: end-to-end encryption of one room with a shared password.
#include "cipher/cipher.hpp"

#include <atomic>
#include <optional>
#include <span>
#include <vector>

#include "classes.hpp"
#include "pyobject/declarations.hpp"
#include "pyobject/process.hpp"

namespace lumo::py {
namespace {

constexpr std::uint64_t kNeverBound = ~std::uint64_t{0};

struct Cipher {
  std::shared_ptr<crypto::CipherCore> core;
  // The process generation in which the cipher was bound to a room. Its room state is locked
  // by that room's network thread as well, which may have held the lock when a child was
  // forked; in the child, such a cipher is refused (and, when released, left alone).
  std::atomic<std::uint64_t> bound_in{kNeverBound};

  explicit Cipher(std::shared_ptr<crypto::CipherCore> c) : core(std::move(c)) {}
  Cipher(Cipher&& o) noexcept : core(std::move(o.core)), bound_in(o.bound_in.load()) {}
  Cipher& operator=(Cipher&&) = delete;
  ~Cipher() {
    const std::uint64_t bound = bound_in.load();
    if (bound != kNeverBound) process::keep_if_inherited(bound, core);
  }
};

constexpr const char* kInheritedCipher =
    "cipher is bound to a room of the parent process; a forked child must make a cipher of its own";

// The cipher of `self`; refused in a child made by fork() after the cipher was bound.
Cipher& own_cipher(PyObject* self) {
  Cipher& cipher = native<Cipher>(self);
  const std::uint64_t bound = cipher.bound_in.load();
  if (bound != kNeverBound) process::require_current(bound, kInheritedCipher);
  return cipher;
}

extern ClassDef cipher_def;
PyTypeObject* cipher_cache = nullptr;

// None: no password; str: its UTF-8 encoding; bytes: its contents. Anything else, and a
// str that has no UTF-8 encoding, is the one TypeError, without a parameter note. The span
// points into `o`, which the caller keeps alive.
std::optional<crypto::ByteSpan> read_password(PyObject* o) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(o, &size);
    if (data != nullptr) return crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(data), size_t(size));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeError)) throw PythonError{};
    PyErr_Clear();
  } else if (PyBytes_Check(o)) {
    return crypto::ByteSpan(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), size_t(PyBytes_GET_SIZE(o)));
  }
  raise(PyExc_TypeError, "password must be str or bytes");
}

// Derives the master key of a password without the interpreter lock (PBKDF2 takes a
// fifth of a second): other threads and the event loop run meanwhile.
crypto::SharedMasterKey derive_key(std::optional<crypto::ByteSpan> password) {
  if (!password) return nullptr;
  const std::vector<std::uint8_t> bytes(password->begin(), password->end());  // `o` may go
  crypto::prepare_derivations();  // while the interpreter can neither exit nor fork
  return without_gil([&] { return crypto::derive_master_key(bytes); });
}

Ref cipher_new(PyTypeObject* type, const Args& a) {
  const auto password = read_password(a[0]);
  crypto::SharedMasterKey key = derive_key(password);
  return make_object(type, Cipher(std::make_shared<crypto::CipherCore>(std::move(key))));
}

Ref set_password(PyObject* self, const Args& a) {
  std::shared_ptr<crypto::CipherCore> core;
  {
    SharedBorrow borrow(head_of(self));
    core = own_cipher(self).core;
  }
  // Derived without the interpreter lock and without the cipher's lock, then installed
  // under the cipher's lock (CipherCore::set_password would derive while holding it).
  crypto::SharedMasterKey key = derive_key(read_password(a[0]));
  core->set_master_key(std::move(key));
  return none();
}

Ref peer_status(PyObject* self, const Args& a) {
  SharedBorrow borrow(head_of(self));
  const std::uint32_t peer_id = to_u32(a[0], "peer_id");
  const crypto::PeerStatus status = own_cipher(self).core->peer_status(peer_id);
  return crypto_peer_status_enum().member(static_cast<int8_t>(status));
}

// The class docstring leaves the constructor's argument to the stub.
constexpr decl::Class cipher_decl{
    .name = "LumoCipher",
    .doc = "End-to-end encryption cipher for LUMO rooms.\n"
           "\n"
           "Provides password-based encryption for voice datagrams, messages and peer user data. All peers\n"
           "must use the same password to communicate securely.\n"
           "\n"
           "A cipher instance serves one room. Pass it to `join_room()`; attaching it to a second room\n"
           "raises an error.",
    .doc_words_arguments = true,
    .constructor = "Create a new cipher instance.",
    .construct = cipher_new,
    .constructor_args = {{"password", "typing.Optional[typing.Any]", "None",
                          "Optional password as string or bytes. If None, encryption\n"
                          "is disabled until set_password() is called."}},
    .methods = {{.name = "set_password",
                 .params = {{"password", "typing.Optional[typing.Any]", nullptr,
                             "New password as string or bytes, or None to disable encryption"}},
                 .returns = "None",
                 .doc = "Change the encryption password.\n"
                        "\n"
                        "Takes effect immediately for all subsequent data. When the cipher is already in a room, the\n"
                        "own user data is re-encrypted and re-sent so peers can pick up the new key.",
                 .body = set_password},
                {.name = "peer_status",
                 .params = {{"peer_id", "builtins.int", nullptr, "The peer's ID"}},
                 .returns = "LumoCryptoPeerStatus",
                 .doc = "Get the encryption status of a peer.",
                 .tail = "Returns:\n"
                         "    LumoCryptoPeerStatus indicating the peer's encryption state",
                 .body = peer_status}},
};

ClassDef cipher_def = decl::class_table<cipher_decl, Cipher>();
const decl::Listed cipher_listed(cipher_decl, cipher_def);

}  // namespace

PyTypeObject* cipher_type() { return type_object(cipher_def, cipher_cache); }

namespace {

// The TypeError of a class-typed argument, with the parameter's note.
void require_cipher(PyObject* cipher, const char* param) {
  if (Py_TYPE(cipher) == cipher_type()) return;
  const std::string msg = cipher == Py_None ? std::string("'None' is not an instance of 'LumoCipher'")
                                            : std::string("'") + Py_TYPE(cipher)->tp_name +
                                                  "' object is not an instance of 'LumoCipher'";
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  rethrow_with_note(param);
}

}  // namespace

std::shared_ptr<crypto::CipherCore> cipher_core(PyObject* cipher, const char* param) {
  require_cipher(cipher, param);
  SharedBorrow borrow(head_of(cipher));
  return native<Cipher>(cipher).core;
}

crypto::BoundCipher bind_cipher(PyObject* cipher, const char* param) {
  require_cipher(cipher, param);
  SharedBorrow borrow(head_of(cipher));
  Cipher& own = own_cipher(cipher);
  auto bound = own.core->bind_to_room(cipher_room_link());
  if (bound) own.bound_in.store(process::generation());
  if (!bound) {
    if (bound.error().kind() == crypto::BindError::Kind::AlreadyBound) {
      raise_lumo("cipher is already bound to another room");
    }
    raise_lumo(bound.error().crypto().message());
  }
  return std::move(*bound);
}

}  // namespace lumo::py
