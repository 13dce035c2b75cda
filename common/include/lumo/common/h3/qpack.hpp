#pragma once
// QPACK field sections (RFC 9204) coded with the static table only: the decoder accepts the
// literal forms, static references and Huffman-coded strings that a peer without a dynamic
// table sends; the encoder writes static references and plain (non-Huffman) literals.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/buffer_chain.hpp"
#include "lumo/common/expected.hpp"
#include "lumo/common/h3/errors.hpp"
#include "lumo/common/http/headers.hpp"

namespace lumo::h3 {

// The six pseudo-header fields of a section.
struct PseudoHeaders {
  std::optional<http::HeaderValue> method;     // ":method"
  std::optional<http::HeaderValue> scheme;     // ":scheme"
  std::optional<http::HeaderValue> authority;  // ":authority"
  std::optional<http::HeaderValue> path;       // ":path"
  std::optional<http::HeaderValue> protocol;   // ":protocol"
  std::optional<http::HeaderValue> status;     // ":status"

  std::string debug() const;
  bool operator==(const PseudoHeaders&) const = default;
};

// A decoded field section: the pseudo-headers and the regular fields.
struct HeaderSection {
  PseudoHeaders pseudo;
  http::HeaderMap headers;

  std::string debug() const;
  bool operator==(const HeaderSection&) const = default;
};

// ---- static table ----

inline constexpr size_t kQpackStaticTableSize = 99;

struct QpackStaticEntry {
  std::string_view name;
  std::string_view value;
};

// Entry `index` (below kQpackStaticTableSize) of the static table of RFC 9204, Appendix A.
const QpackStaticEntry& qpack_static_entry(size_t index);

struct QpackStaticMatch {
  enum class Kind { Full, Name };
  Kind kind;
  size_t index;
  bool operator==(const QpackStaticMatch&) const = default;
};

// The first entry with this name and value, else the first with this name, else nothing.
std::optional<QpackStaticMatch> qpack_static_lookup(std::string_view name, std::string_view value);

// ---- decoding ----

// Decodes a whole field section; the view is read to its end. A section with more regular
// fields than a header map holds is Malformed.
Expected<HeaderSection, HeaderError> decode_field_section(buffer_chain::BufferChainTake& view);

// Reads a string literal whose Huffman flag and length prefix stand in `first` (already
// read from the view); `prefix_bits` is 3 or 7 (the flag is the bit just above the prefix).
Expected<std::vector<uint8_t>, HeaderError> read_string_literal(uint8_t first, unsigned prefix_bits,
                                                                 buffer_chain::BufferChainTake& view);

// Huffman decoding of RFC 7541, Appendix B, with the padding rules of its section 5.2.
Expected<std::vector<uint8_t>, HeaderError> huffman_decode(std::span<const uint8_t> input);

// ---- encoding ----

// Appends the section: 0x00 0x00, the pseudo-headers that are set (method, scheme,
// authority, path, protocol, status), then the regular fields in the map's order.
void encode_field_section(const PseudoHeaders& pseudo, const http::HeaderMap& headers,
                          std::vector<uint8_t>& out);

// Appends a string literal: `pattern` holds the bits above the length prefix of
// `prefix_bits` bits (the Huffman flag is left clear), then the length and the bytes.
void write_string_literal(uint8_t pattern, unsigned prefix_bits, std::span<const uint8_t> bytes,
                          std::vector<uint8_t>& out);

// Appends an N-bit prefix integer whose first byte carries `pattern` above the prefix.
void write_prefix_int(uint8_t pattern, unsigned prefix_bits, uint64_t value, std::vector<uint8_t>& out);

}  // namespace lumo::h3
