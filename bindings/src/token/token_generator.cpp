// LumoTokenGenerator: access keys and signed room tokens for a trusted server.
#include <openssl/crypto.h>

#include "classes.hpp"
#include "lumo/common/token.hpp"
#include "pyobject/declarations.hpp"

namespace lumo::py {
namespace {

// Native data of a LumoTokenGenerator object: the access key text, kept so it can be read back,
// and the signing key derived from it, which sign and public_key use.
struct TokenGenerator {
  std::string access_key;
  token::SigningKey key;

  TokenGenerator(std::string text, token::SigningKey k) : access_key(std::move(text)), key(std::move(k)) {}
  // make_generator moves a temporary TokenGenerator into make_object, so the type must be movable.
  TokenGenerator(TokenGenerator&&) = default;
  // Overwrites the key text with OPENSSL_cleanse before the string frees its memory, so the secret
  // does not remain in released heap memory. The empty check means a string left empty, for
  // example by a move, is not touched.
  ~TokenGenerator() {
    if (!access_key.empty()) OPENSSL_cleanse(access_key.data(), access_key.size());
  }
};

// Declared ahead because make_generator needs the table, which is only defined further down from
// token_generator_decl.
extern ClassDef token_generator_def;
// make_generator and token_generator_type both pass this same cache to type_object.
PyTypeObject* token_generator_cache = nullptr;

// Derives the signing key before any object exists, so a rejected key raises through raise_lumo
// with the key error's message appended and creates nothing. On success, the text and the key are
// moved into a new instance.
Ref make_generator(std::string access_key) {
  auto key = token::SigningKey::from_access_key(access_key);
  if (!key) raise_lumo("invalid access key: " + key.error().message());
  return make_object(type_object(token_generator_def, token_generator_cache),
                     TokenGenerator(std::move(access_key), std::move(*key)));
}

// Body of the static from_access_key. The first argument is converted with to_str, which is given
// the name access_key.
Ref from_access_key(PyObject*, const Args& a) {
  return make_generator(to_str(a[0], "access_key"));
}

// Body of the static generate. It ignores its arguments and passes a freshly generated access key
// through the same path as a supplied key, so it is validated the same way.
Ref generate(PyObject*, const Args&) {
  return make_generator(token::generate_access_key());
}

// Converts the payload to str before reading the native data. It then signs it with the stored key
// id and key pair and returns sign_token's text as a Python str.
Ref sign(PyObject* self, const Args& a) {
  // The shared borrow is held for the whole call, covering the reference g to the native
  // TokenGenerator.
  SharedBorrow borrow(head_of(self));
  const std::string payload = to_str(a[0], "payload");
  const auto& g = native<TokenGenerator>(self);
  return from_str(token::sign_token(g.key.key_id, g.key.key_pair.get(), payload));
}

// guard wraps the body so that exceptions thrown inside it, such as the Panic in get_public_key,
// are handled there instead of leaving the C getter callback.
PyObject* get_access_key(PyObject* self, void*) {
  return guard([&] {
    SharedBorrow borrow(head_of(self));
    return from_str(native<TokenGenerator>(self).access_key);
  });
}

// Returns the key id held in the signing key; sign passes this same id to sign_token.
PyObject* get_key_id(PyObject* self, void*) {
  return guard([&] {
    SharedBorrow borrow(head_of(self));
    return from_str(native<TokenGenerator>(self).key.key_id);
  });
}

// Throws Panic when the signing key has no key pair instead of dereferencing a null pointer.
// Otherwise it returns public_key_text for that pair.
PyObject* get_public_key(PyObject* self, void*) {
  return guard([&] {
    SharedBorrow borrow(head_of(self));
    const auto& key = native<TokenGenerator>(self).key;
    if (!key.key_pair) throw Panic{"token generator without a key pair"};
    return from_str(token::public_key_text(*key.key_pair));
  });
}

// The declaration from which token_generator_def is built: the getters and bodies named here
// become the class table, and the doc strings become the class's docstrings and the stub's text.
constexpr decl::Class token_generator_decl{
    .name = "LumoTokenGenerator",
    .doc = "LUMO token generator for creating authentication tokens.\n"
           "\n"
           "The token generator creates JWT tokens for LUMO room authentication.\n"
           "It can be created from an existing access key or generate a new one.\n"
           "\n"
           "Security Note:\n"
           "    Access keys are sensitive credentials. Never embed them in client code.\n"
           "    Token generation should be performed on a secure server.\n"
           "\n"
           "Example:\n"
           "    ```python\n"
           "    from lumo_voice import LumoTokenGenerator\n"
           "\n"
           "    generator = LumoTokenGenerator.from_access_key(access_key)\n"
           "    fresh = LumoTokenGenerator.generate()\n"
           "    token = generator.sign('{\"rid\": \"my-room\", \"uid\": \"alice\"}')\n"
           "    ```",
    .properties = {decl::property("access_key", "builtins.str", get_access_key,
                                  "Get the access key string.\n\n"
                                  "The access key is a 44-character Base64 string that should be kept secret."),
                   decl::property("key_id", "builtins.str", get_key_id,
                                  "Get the key ID.\n\n"
                                  "The key ID is embedded in generated tokens and is used to identify\n"
                                  "which public key should be used for verification."),
                   decl::property("public_key", "builtins.str", get_public_key,
                                  "Get the public key as a Base64-encoded string.\n\n"
                                  "This public key must be shared with Quorvant to enable token verification.")},
    .methods = {{.name = "from_access_key",
                 .params = {{"access_key", "builtins.str", nullptr,
                             "A 44-character Base64 string containing the access key"}},
                 .returns = "LumoTokenGenerator",
                 .is_static = true,
                 .doc = "Create a new token generator from an existing access key.",
                 .tail = "Returns:\n"
                         "    A new token generator instance\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If the access key is invalid or malformed",
                 .body = from_access_key},
                {.name = "generate",
                 .returns = "LumoTokenGenerator",
                 .is_static = true,
                 .doc = "Create a new token generator with a freshly generated access key.",
                 .tail = "Returns:\n"
                         "    A new token generator instance with a randomly generated access key\n"
                         "\n"
                         "Raises:\n"
                         "    LumoError: If key generation fails",
                 .body = generate},
                {.name = "sign",
                 .params = {{"payload", "builtins.str", nullptr,
                             "The JSON payload to sign (typically contains claims like room, sub, etc.)"}},
                 .returns = "builtins.str",
                 .doc = "Sign a token payload and return the complete JWT.",
                 .tail = "Returns:\n"
                         "    A complete JWT string that can be used for LUMO room authentication",
                 .body = sign}},
};

// Derived from the declaration with TokenGenerator as its native type, so the table's methods,
// arguments and properties agree with token_generator_decl by construction.
ClassDef token_generator_def = decl::class_table<token_generator_decl, TokenGenerator>();
// Lists the declaration with its table so the stub generator checks the class and writes it into
// the stub.
const decl::Listed token_generator_listed(token_generator_decl, token_generator_def);

}  // namespace

// Exposes the type object to other files through the same cache that make_generator uses.
PyTypeObject* token_generator_type() { return type_object(token_generator_def, token_generator_cache); }

}  // namespace lumo::py
