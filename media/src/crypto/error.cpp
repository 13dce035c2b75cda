/*
 * Builds a CryptoError's message and debug text by formatting its code into the given format
 * string.
 */
#include "lumo/media/crypto/error.hpp"

#include "lumo/common/format.hpp"

namespace lumo::crypto {

std::string CryptoError::own_message(std::string_view text) const { return lumo::format(text, code_); }

std::string CryptoError::own_debug(std::string_view name) const { return lumo::format(name, code_); }

}  // namespace lumo::crypto
