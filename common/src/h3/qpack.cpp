/*
 * Decodes and encodes QPACK field sections using only the static table, so no dynamic-table state
 * is kept. Decoding reads the section prefix, then each field line by its leading bit pattern. It
 * resolves static indices and string literals, Huffman-coded ones through a bit tree built once
 * from the code table, and sorts the results into pseudo-headers and regular headers. Encoding
 * writes a zero prefix and emits each field as a full static match, a static name reference with a
 * literal value, or a literal name and value, never Huffman-coded.
 */
#include "lumo/common/h3/qpack.hpp"

#include <array>
#include <memory>

namespace lumo::h3 {

using buffer_chain::BufferChainTake;

namespace {

// Entries are addressed by position from 0, and encoder and decoder both use these indices, so the
// order must not change; e.g. (":method", "CONNECT") sits at 15.
constexpr std::array<QpackStaticEntry, kQpackStaticTableSize> kStaticTable = {{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// ---- Huffman decoding tree ----

struct HuffmanCode {
  // The code is the low `bits` bits, read from the most significant down.
  uint32_t code;
  uint8_t bits;
};

constexpr HuffmanCode kHuffmanCodes[257] = {
#include "huffman_table.inc"
};

constexpr int kEos = 256;

// A binary tree over the codes: node children index the node array; a leaf holds a symbol.
struct HuffmanTree {
  // child holds node indices for bit 0 and bit 1, -1 when absent; symbol stays -1 on inner nodes.
  struct Node {
    int child[2] = {-1, -1};
    int symbol = -1;
  };
  std::vector<Node> nodes;

  HuffmanTree() {
    nodes.emplace_back();
    // Inserts every symbol's path from the root, creating nodes as needed; the end-of-string
    // symbol is included so decoding can detect it.
    for (int symbol = 0; symbol <= kEos; ++symbol) {
      const HuffmanCode& c = kHuffmanCodes[symbol];
      int node = 0;
      for (int bit = c.bits - 1; bit >= 0; --bit) {
        int b = (c.code >> bit) & 1;
        if (nodes[node].child[b] < 0) {
          nodes[node].child[b] = static_cast<int>(nodes.size());
          nodes.emplace_back();
        }
        node = nodes[node].child[b];
      }
      nodes[node].symbol = symbol;
    }
  }
};

// Never destroyed: a network thread may still decode while exit() runs static teardown.
const HuffmanTree& huffman_tree() {
  static const auto* tree = new HuffmanTree();
  return *tree;
}

// ---- prefix integers ----

// Reads an N-bit prefix integer whose first byte is `first` (already read).
Expected<uint64_t, HeaderError> read_prefix_int(uint8_t first, unsigned prefix_bits, BufferChainTake& view) {
  // E.g. with a 6-bit prefix, 63 in the first byte means more follows, and continuation bytes add
  // 7 bits each, lowest group first.
  uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  uint64_t value = first & max_prefix;
  // A prefix below all ones is the whole value.
  if (value < max_prefix) return value;
  // More than 9 continuation bytes are treated as malformed.
  for (unsigned i = 0; i < 9; ++i) {
    if (view.remaining() == 0) return unexpected(HeaderError::unexpected_end());
    uint8_t b = view.get_u8();
    value += static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) return value;
  }
  return unexpected(HeaderError::malformed());
}

// A name or value: a static-table string or newly allocated bytes.
struct FieldString {
  // For owned strings, text points into owned. A vector move keeps its buffer, so moving is fine,
  // but a copy would leave text pointing at the source's bytes.
  std::string_view text;
  std::vector<uint8_t> owned;

  static FieldString from_static(std::string_view s) { return FieldString{s, {}}; }
  static FieldString from_owned(std::vector<uint8_t> bytes) {
    FieldString f{{}, std::move(bytes)};
    f.text = std::string_view(reinterpret_cast<const char*>(f.owned.data()), f.owned.size());
    return f;
  }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }
};

struct FieldLine {
  FieldString name;
  FieldString value;
};

// A value literal has its Huffman flag in bit 7 and a 7-bit length prefix.
Expected<FieldString, HeaderError> read_value(BufferChainTake& view) {
  if (view.remaining() == 0) return unexpected(HeaderError::unexpected_end());
  uint8_t first = view.get_u8();
  auto value = read_string_literal(first, 7, view);
  if (!value) return unexpected(std::move(value).error());
  return FieldString::from_owned(std::move(*value));
}

Expected<size_t, HeaderError> read_static_index(uint8_t first, unsigned prefix_bits, BufferChainTake& view) {
  auto index = read_prefix_int(first, prefix_bits, view);
  if (!index) return unexpected(std::move(index).error());
  // Indices past the static table are malformed rather than clamped.
  if (*index >= kQpackStaticTableSize) return unexpected(HeaderError::malformed());
  return static_cast<size_t>(*index);
}

// Reads one field line; the view must not be empty.
Expected<FieldLine, HeaderError> read_field_line(BufferChainTake& view) {
  // Dispatches on the leading bits: 1T for an indexed line, 01NT for a name reference, 001NH for a
  // literal name; T must be set, which selects the static table.
  uint8_t first = view.get_u8();
  if (first & 0x80) {  // indexed field line
    // T clear refers to the dynamic table, which is never supported.
    if ((first & 0x40) == 0) return unexpected(HeaderError::not_supported());
    auto index = read_static_index(first, 6, view);
    if (!index) return unexpected(std::move(index).error());
    const auto& entry = kStaticTable[*index];
    return FieldLine{FieldString::from_static(entry.name), FieldString::from_static(entry.value)};
  }
  if (first & 0x40) {  // literal with name reference
    if ((first & 0x10) == 0) return unexpected(HeaderError::not_supported());
    auto index = read_static_index(first, 4, view);
    if (!index) return unexpected(std::move(index).error());
    auto value = read_value(view);
    if (!value) return unexpected(std::move(value).error());
    return FieldLine{FieldString::from_static(kStaticTable[*index].name), std::move(*value)};
  }
  if (first & 0x20) {  // literal with literal name
    // Three-bit length prefix with the Huffman flag just above it.
    auto name = read_string_literal(first, 3, view);
    if (!name) return unexpected(std::move(name).error());
    auto value = read_value(view);
    if (!value) return unexpected(std::move(value).error());
    return FieldLine{FieldString::from_owned(std::move(*name)), std::move(*value)};
  }
  // Post-base index or post-base name reference: both need a dynamic table.
  return unexpected(HeaderError::not_supported());
}

// Only these six pseudo-headers are known; any other name starting with ":" is malformed.
std::optional<http::HeaderValue>* pseudo_slot(PseudoHeaders& pseudo, std::string_view name) {
  if (name == ":method") return &pseudo.method;
  if (name == ":scheme") return &pseudo.scheme;
  if (name == ":authority") return &pseudo.authority;
  if (name == ":path") return &pseudo.path;
  if (name == ":protocol") return &pseudo.protocol;
  if (name == ":status") return &pseudo.status;
  return nullptr;
}

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void write_field(std::string_view name, std::string_view value, std::vector<uint8_t>& out) {
  auto match = qpack_static_lookup(name, value);
  // A full match becomes an indexed line, e.g. index 15 is written as the single byte 0xcf.
  if (match && match->kind == QpackStaticMatch::Kind::Full) {
    write_prefix_int(0xc0, 6, match->index, out);
  } else if (match) {
    // Static name reference with T set and N clear; the value follows as a plain literal.
    write_prefix_int(0x50, 4, match->index, out);
    write_string_literal(0x00, 7, as_bytes(value), out);
  } else {
    // With no static name, the name is a literal with a 3-bit length prefix, followed by the
    // value; neither is Huffman-coded.
    write_string_literal(0x20, 3, as_bytes(name), out);
    write_string_literal(0x00, 7, as_bytes(value), out);
  }
}

std::string optional_debug(const std::optional<http::HeaderValue>& v) {
  return v ? "Some(" + v->debug() + ")" : "None";
}

}  // namespace

// at() throws std::out_of_range for an index past the table.
const QpackStaticEntry& qpack_static_entry(size_t index) { return kStaticTable.at(index); }

std::optional<QpackStaticMatch> qpack_static_lookup(std::string_view name, std::string_view value) {
  std::optional<QpackStaticMatch> name_match;
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    if (kStaticTable[i].name != name) continue;
    // The first full match wins; otherwise the first entry with that name, e.g. (":path", "/x")
    // refers to index 1.
    if (kStaticTable[i].value == value) return QpackStaticMatch{QpackStaticMatch::Kind::Full, i};
    if (!name_match) name_match = QpackStaticMatch{QpackStaticMatch::Kind::Name, i};
  }
  return name_match;
}

Expected<std::vector<uint8_t>, HeaderError> huffman_decode(std::span<const uint8_t> input) {
  const auto& tree = huffman_tree();
  std::vector<uint8_t> out;
  out.reserve(input.size() * 8 / 5);
  int node = 0;
  unsigned pending_bits = 0;  // bits read since the last complete code
  bool pending_all_ones = true;
  for (uint8_t byte : input) {
    for (int bit = 7; bit >= 0; --bit) {
      int b = (byte >> bit) & 1;
      // A missing child means the bits follow no code.
      node = tree.nodes[node].child[b];
      if (node < 0) return unexpected(HeaderError::malformed());
      ++pending_bits;
      pending_all_ones = pending_all_ones && b == 1;
      int symbol = tree.nodes[node].symbol;
      if (symbol < 0) continue;
      // The end-of-string symbol must never be decoded as data.
      if (symbol == kEos) return unexpected(HeaderError::malformed());
      out.push_back(static_cast<uint8_t>(symbol));
      node = 0;
      pending_bits = 0;
      pending_all_ones = true;
    }
  }
  // What is left must be padding: fewer than 8 bits, all ones (a prefix of end-of-string).
  if (pending_bits >= 8 || !pending_all_ones) return unexpected(HeaderError::malformed());
  return out;
}

Expected<std::vector<uint8_t>, HeaderError> read_string_literal(uint8_t first, unsigned prefix_bits,
                                                                 BufferChainTake& view) {
  // The Huffman flag is the bit just above the length prefix.
  bool huffman = (first >> prefix_bits) & 1;
  auto length = read_prefix_int(first, prefix_bits, view);
  if (!length) return unexpected(std::move(length).error());
  // Checked before copying, so a length past the remaining view fails as an unexpected end.
  if (*length > view.remaining()) return unexpected(HeaderError::unexpected_end());
  std::vector<uint8_t> bytes = view.copy_to_bytes(static_cast<size_t>(*length));
  if (!huffman) return bytes;
  return huffman_decode(bytes);
}

Expected<HeaderSection, HeaderError> decode_field_section(BufferChainTake& view) {
  if (view.remaining() < 2) return unexpected(HeaderError::unexpected_end());
  // A nonzero Required Insert Count would need the dynamic table.
  if (view.get_u8() != 0) return unexpected(HeaderError::not_supported());
  view.get_u8();  // Delta Base: meaningless without a dynamic table

  HeaderSection section;
  while (view.remaining() > 0) {
    auto line = read_field_line(view);
    if (!line) return unexpected(std::move(line).error());
    // Every value, pseudo or not, must be a valid header value.
    auto value = http::HeaderValue::from_bytes(line->value.bytes());
    if (!value) return unexpected(HeaderError::invalid_header_value());
    std::string_view name = line->name.text;
    if (!name.empty() && name[0] == ':') {
      auto* slot = pseudo_slot(section.pseudo, name);
      if (!slot) return unexpected(HeaderError::malformed());
      // A pseudo-header that appears twice fails instead of keeping either value.
      if (slot->has_value()) return unexpected(HeaderError::repeated_pseudo_header());
      *slot = std::move(*value);
      continue;
    }
    auto header_name = http::HeaderName::from_bytes(line->name.bytes());
    if (!header_name) return unexpected(HeaderError::invalid_header_name());
    // A failed append is reported as malformed.
    if (!section.headers.append(std::move(*header_name), std::move(*value)))
      return unexpected(HeaderError::malformed());
  }
  return section;
}

void write_prefix_int(uint8_t pattern, unsigned prefix_bits, uint64_t value, std::vector<uint8_t>& out) {
  uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  if (value < max_prefix) {
    // Values below the all-ones prefix fit in the first byte, e.g. 15 with a 6-bit prefix and
    // pattern 0xc0 gives 0xcf.
    out.push_back(static_cast<uint8_t>(pattern | value));
    return;
  }
  out.push_back(static_cast<uint8_t>(pattern | max_prefix));
  // Continuation bytes carry 7 bits each, lowest first, with the high bit set on all but the last;
  // e.g. 100 with a 6-bit prefix gives pattern|63, then 37.
  value -= max_prefix;
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

void write_string_literal(uint8_t pattern, unsigned prefix_bits, std::span<const uint8_t> bytes,
                          std::vector<uint8_t>& out) {
  // The flag bit above the prefix stays clear, so the string is never Huffman-coded.
  write_prefix_int(pattern, prefix_bits, bytes.size(), out);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void encode_field_section(const PseudoHeaders& pseudo, const http::HeaderMap& headers,
                          std::vector<uint8_t>& out) {
  // Required Insert Count 0 and Delta Base 0, the static-only prefix that decode_field_section
  // accepts.
  out.push_back(0x00);
  out.push_back(0x00);
  // Pseudo-headers go first in this fixed order, then regular headers, with each value of a
  // repeated name on its own line.
  const std::pair<std::string_view, const std::optional<http::HeaderValue>*> fields[] = {
      {":method", &pseudo.method}, {":scheme", &pseudo.scheme}, {":authority", &pseudo.authority},
      {":path", &pseudo.path},     {":protocol", &pseudo.protocol}, {":status", &pseudo.status},
  };
  for (const auto& [name, value] : fields) {
    if (value->has_value()) write_field(name, (*value)->view(), out);
  }
  for (const auto& entry : headers.entries()) {
    for (const auto& value : entry.values) write_field(entry.name.str(), value.view(), out);
  }
}

std::string PseudoHeaders::debug() const {
  return "PseudoHeaders { method: " + optional_debug(method) + ", scheme: " + optional_debug(scheme) +
         ", authority: " + optional_debug(authority) + ", path: " + optional_debug(path) +
         ", protocol: " + optional_debug(protocol) + ", status: " + optional_debug(status) + " }";
}

std::string HeaderSection::debug() const {
  std::string out = "(";
  out += pseudo.debug();
  out += ", {";
  bool first = true;
  for (const auto& entry : headers.entries()) {
    for (const auto& value : entry.values) {
      // Every header value is listed separately, so a name with two values appears twice.
      out += first ? "" : ", ";
      first = false;
      out += "\"" + entry.name.str() + "\": " + value.debug();
    }
  }
  return out + "})";
}

}  // namespace lumo::h3
