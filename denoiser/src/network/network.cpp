#include "lumo/denoiser/network.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "archive/tar.hpp"
#include "lumo/common/format.hpp"
#include "network/kernels.hpp"

namespace lumo::denoiser {

std::string NetworkError::message() const {
  std::string_view text;
  switch (kind) {
    case Kind::BadArchive: text = "network member is not a valid tar archive"; break;
    case Kind::MissingGraph: text = "network member has no graph.nnef"; break;
    case Kind::Syntax: text = "graph.nnef does not parse"; break;
    case Kind::Unsupported: text = "graph.nnef uses something this engine does not support"; break;
    case Kind::BadGraph: text = "graph.nnef has an invalid operation"; break;
    case Kind::MissingTensor: text = "missing tensor data"; break;
    case Kind::BadTensor: text = "invalid tensor data"; break;
  }
  if (detail.empty()) return std::string(text);
  return lumo::format("{}: {}", text, detail);
}

enum class Op { Delay, Conv, Deconv, GroupedLinear, Gru, Add, Mul, Relu, Sigmoid, Tanh, Transpose };

// An operand of an element-wise operation: a value of the arena or a constant of the weights.
struct Operand {
  bool constant = false;
  size_t offset = 0;  // into the arena (value) or the weights (constant)
};

struct Network::Step {
  Op op;
  size_t output = 0;                  // value index of the result
  Operand input;                      // the operand of every operator
  Operand second;                     // add, mul: the other operand
  size_t weights_offset = 0;          // conv, deconv, linear, GRU: offset into the weights
  size_t group_weights_stride = 0;    // grouped linear: distance between the groups' matrices
  size_t recurrent_weights_offset = 0;  // GRU: the hidden-to-hidden matrix
  size_t bias_offset = 0;             // offset into the weights (conv, deconv: when has_bias; GRU)
  bool has_bias = false;
  size_t state_offset = 0;            // delay, GRU: offset into the runner's streaming state
  size_t scratch_offset = 0;          // conv, GRU: arena offset of scratch space
  // Shapes, padded to four dimensions at the front.
  std::array<int, 4> input_shape{}, output_shape{};
  std::array<int, 4> permutation{};   // transpose: output axis d reads input axis permutation[d]
  // add, mul: element strides of each operand along the output's axes (0 where it broadcasts).
  std::array<int, 4> input_strides{}, second_strides{};
  // conv, deconv: groups, kernel size, stride and leading padding along time and frequency.
  int groups = 1, kernel_t = 1, kernel_f = 1, stride_t = 1, stride_f = 1, pad_t = 0, pad_f = 0;
  bool pointwise = false;      // conv: 1x1, one group, no stride or padding (a matrix product)
  bool unpadded_rows = false;  // conv: no stride or padding along the frequency axis
  size_t count = 0;            // relu, sigmoid, tanh: element count
  // delay: the input as `slices` runs of `frame_size` values, each kept for `history_frames`.
  size_t slices = 0, frame_size = 0, history_frames = 0;
  // linear: `rows` rows of `linear_groups` groups, each `in_features` -> `out_features`.
  size_t rows = 0, linear_groups = 0, in_features = 0, out_features = 0;
  size_t hidden = 0;           // GRU: hidden size (its input size is in_features)
};

Network::Network() = default;
Network::~Network() = default;

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kCacheLine = 64;
size_t huge_block(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* Network::allocate_weights(size_t bytes) {
  if (bytes < kHugePage) return ::operator new(bytes, std::align_val_t{kCacheLine});
  const size_t block = huge_block(bytes);
  void* p = ::operator new(block, std::align_val_t{kHugePage});
#ifdef __linux__
  ::madvise(p, block, MADV_HUGEPAGE);  // a hint: without huge pages the weights work the same
#endif
  return p;
}

void Network::release_weights(void* p, size_t bytes) {
  if (bytes < kHugePage) {
    ::operator delete(p, std::align_val_t{kCacheLine});
  } else {
    ::operator delete(p, std::align_val_t{kHugePage});
  }
}

namespace {

// "8192K", "32M", "1048576" from a sysfs cache size.
size_t parse_cache_size(const std::string& text) {
  size_t value = 0, i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') value = value * 10 + static_cast<size_t>(text[i++] - '0');
  if (i < text.size() && (text[i] == 'K' || text[i] == 'k')) return value << 10;
  if (i < text.size() && (text[i] == 'M' || text[i] == 'm')) return value << 20;
  return value;
}

size_t read_last_level_cache_bytes() {
  // The cache hierarchy of the first processor as the kernel describes it: its highest level.
  // (The C library's own figure can be the sum over the whole package.)
  int best_level = 0;
  size_t best_size = 0;
  for (int index = 0; index < 16; ++index) {
    const std::string dir = "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
    std::ifstream level_file(dir + "level"), size_file(dir + "size");
    int level = 0;
    std::string size;
    if (!(level_file >> level) || !(size_file >> size)) continue;
    if (level >= best_level) {
      best_level = level;
      best_size = parse_cache_size(size);
    }
  }
  return best_size;
}

}  // namespace

size_t last_level_cache_bytes() {
  static const size_t bytes = read_last_level_cache_bytes();
  return bytes;
}

const std::string& Network::input_name(size_t i) const { return input_names_[i]; }
const std::string& Network::output_name(size_t i) const { return output_names_[i]; }
const std::vector<int>& Network::input_shape(size_t i) const { return values_[inputs_[i]].shape; }
const std::vector<int>& Network::output_shape(size_t i) const { return values_[outputs_[i]].shape; }

namespace {

// ---- graph.nnef text ----

struct Token {
  enum Type { Ident, Number, String, Punct, End } type;
  std::string text;
  size_t line;
};

class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  Expected<std::vector<Token>, std::string> run() {
    std::vector<Token> out;
    while (true) {
      skip_space();
      if (pos_ >= text_.size()) {
        out.push_back({Token::End, "", line_});
        return out;
      }
      char c = text_[pos_];
      if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
        size_t s = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) ++pos_;
        out.push_back({Token::Ident, std::string(text_.substr(s, pos_ - s)), line_});
      } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.') {
        if (c == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '>') {
          out.push_back({Token::Punct, "->", line_});
          pos_ += 2;
          continue;
        }
        size_t s = pos_++;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
                                       ((text_[pos_] == '-' || text_[pos_] == '+') &&
                                        (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E'))))
          ++pos_;
        out.push_back({Token::Number, std::string(text_.substr(s, pos_ - s)), line_});
      } else if (c == '\'' || c == '"') {
        size_t e = text_.find(c, pos_ + 1);
        if (e == std::string_view::npos) return unexpected(lumo::format("line {}: unterminated string", line_));
        out.push_back({Token::String, std::string(text_.substr(pos_ + 1, e - pos_ - 1)), line_});
        pos_ = e + 1;
      } else if (std::strchr("()[]{},=;<>:", c)) {
        out.push_back({Token::Punct, std::string(1, c), line_});
        ++pos_;
      } else {
        return unexpected(lumo::format("line {}: unexpected character '{}'", line_, c));
      }
    }
  }

 private:
  void skip_space() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }
  std::string_view text_;
  size_t pos_ = 0;
  size_t line_ = 1;
};

struct AttrValue {
  enum Type { Int, List, Str } type = Int;
  long long i = 0;
  std::vector<long long> list;
  std::string s;
};

struct Statement {
  std::string out;
  std::string op;
  std::vector<Token> args;  // identifiers or numbers
  std::map<std::string, AttrValue> attrs;
  size_t line = 0;
};

struct GraphText {
  std::string name;
  std::vector<std::string> inputs, outputs;
  std::vector<Statement> body;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Expected<GraphText, NetworkError> run() {
    GraphText g;
    if (!keyword("version")) return fail("expected 'version'");
    if (peek().type != Token::Number) return fail("expected a version number");
    std::string version = next().text;
    if (version != "1.0") return unexpected(NetworkError{NetworkError::Kind::Unsupported, "version " + version});
    if (!punct(";")) return fail("expected ';'");
    bool pulse = false;
    while (keyword("extension")) {
      while (peek().type == Token::Ident) {
        std::string ext = next().text;
        if (ext != "lumo_pulse") return unexpected(NetworkError{NetworkError::Kind::Unsupported, "extension " + ext});
        pulse = true;
        if (!punct(",")) break;
      }
      if (!punct(";")) return fail("expected ';'");
    }
    if (!pulse) return unexpected(NetworkError{NetworkError::Kind::Unsupported, "missing extension lumo_pulse"});
    if (!keyword("graph")) return fail("expected 'graph'");
    if (peek().type != Token::Ident) return fail("expected the graph name");
    g.name = next().text;
    if (!ident_list(g.inputs)) return fail("expected the input list");
    if (!punct("->")) return fail("expected '->'");
    if (!ident_list(g.outputs)) return fail("expected the output list");
    if (!punct("{")) return fail("expected '{'");
    while (!punct("}")) {
      if (peek().type == Token::End) return fail("expected '}'");
      Statement s;
      s.line = peek().line;
      if (peek().type != Token::Ident) return fail("expected an identifier");
      s.out = next().text;
      if (!punct("=")) return fail("expected '='");
      if (peek().type != Token::Ident) return fail("expected an operator");
      s.op = next().text;
      if (punct("<")) {  // NNEF type argument, e.g. external<scalar>
        while (!punct(">")) {
          if (peek().type == Token::End) return fail("expected '>'");
          next();
        }
      }
      if (!punct("(")) return fail("expected '('");
      bool first = true;
      while (!punct(")")) {
        if (!first && !punct(",")) return fail("expected ',' or ')'");
        first = false;
        Token tok = next();
        if (tok.type == Token::Ident && peek().type == Token::Punct && peek().text == "=") {
          next();
          AttrValue v;
          if (peek().type == Token::Number) {
            if (!integer(next().text, v.i)) return fail("expected an integer attribute");
          } else if (peek().type == Token::String) {
            v.type = AttrValue::Str;
            v.s = next().text;
          } else if (punct("[")) {
            v.type = AttrValue::List;
            while (!punct("]")) {
              if (!v.list.empty() && !punct(",")) return fail("expected ',' or ']'");
              long long x = 0;
              if (peek().type != Token::Number || !integer(next().text, x)) return fail("expected an integer");
              v.list.push_back(x);
            }
          } else {
            return fail("expected an attribute value");
          }
          s.attrs[tok.text] = std::move(v);
        } else if (tok.type == Token::Ident || tok.type == Token::Number) {
          if (!s.attrs.empty()) return fail("positional argument after a named one");
          s.args.push_back(tok);
        } else {
          --pos_;
          return fail("expected an argument");
        }
      }
      if (!punct(";")) return fail("expected ';'");
      g.body.push_back(std::move(s));
    }
    if (peek().type != Token::End) return fail("text after the graph body");
    return g;
  }

 private:
  const Token& peek() const { return t_[pos_]; }
  Token next() { return pos_ + 1 < t_.size() ? t_[pos_++] : t_[pos_]; }
  bool keyword(std::string_view k) {
    if (peek().type == Token::Ident && peek().text == k) return ++pos_, true;
    return false;
  }
  bool punct(std::string_view p) {
    if (peek().type == Token::Punct && peek().text == p) return ++pos_, true;
    return false;
  }
  bool ident_list(std::vector<std::string>& out) {
    if (!punct("(")) return false;
    while (!punct(")")) {
      if (!out.empty() && !punct(",")) return false;
      if (peek().type != Token::Ident) return false;
      out.push_back(next().text);
    }
    return true;
  }
  static bool integer(const std::string& s, long long& out) {
    char* end = nullptr;
    errno = 0;
    out = std::strtoll(s.c_str(), &end, 10);
    return errno == 0 && end && *end == 0 && !s.empty();
  }
  Unexpected<NetworkError> fail(std::string_view what) const {
    return unexpected(NetworkError{NetworkError::Kind::Syntax, lumo::format("line {}: {}", peek().line, what)});
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
};

size_t count_of(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

std::string shape_text(const std::vector<int>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

std::array<int, 4> pad4(const std::vector<int>& shape) {
  std::array<int, 4> out{1, 1, 1, 1};
  size_t off = 4 - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) out[off + i] = shape[i];
  return out;
}

}  // namespace

// The vector builds run a convolution as sums of input rows ("taps") onto each output row. The
// input is first copied with its zero padding along the frequency axis and, for a stride there,
// split into one row per phase (values at positions s, s + stride, ...), so that every tap reads
// consecutive values.
namespace {
size_t tap_row_length(const Network::Step& st, int f, int of) {
  const int padded = std::max((of - 1) * st.stride_f + st.kernel_f, f + st.pad_f);
  return static_cast<size_t>((padded + st.stride_f - 1) / st.stride_f);
}
size_t tap_rows_size(const Network::Step& st, int c, int t, int f, int of) {
  return static_cast<size_t>(c) * t * st.stride_f * tap_row_length(st, f, of);
}
}  // namespace

// Turns the parsed text and the tensor files into a Network.
class NetworkBuilder {
 public:
  NetworkBuilder(GraphText g, std::map<std::string, std::span<const uint8_t>> files, KernelIsa isa,
                 const kernels::KernelSet& set, bool streamed)
      : g_(std::move(g)), files_(std::move(files)), net_(new Network()), set_(set) {
    net_->isa_ = isa;
    net_->kernels_ = &set;
    net_->streamed_ = streamed;
  }

  Expected<std::shared_ptr<const Network>, NetworkError> build() {
    net_->name_ = g_.name;
    for (auto& s : g_.body) {
      if (names_.count(s.out) || consts_.count(s.out)) return bad(s, "'" + s.out + "' is defined twice");
      auto r = statement(s);
      if (!r) return unexpected(std::move(r).error());
    }
    for (auto& in : g_.inputs) {
      auto it = names_.find(in);
      if (it == names_.end() || !externals_.count(in)) {
        return unexpected(NetworkError{NetworkError::Kind::BadGraph, "input '" + in + "' is not an external"});
      }
      net_->inputs_.push_back(it->second);
      net_->input_names_.push_back(in);
    }
    if (net_->inputs_.size() != externals_.size()) {
      return unexpected(NetworkError{NetworkError::Kind::BadGraph, "an external is not a graph input"});
    }
    for (auto& out : g_.outputs) {
      auto it = names_.find(out);
      if (it == names_.end()) return unexpected(NetworkError{NetworkError::Kind::BadGraph, "output '" + out + "' is not defined"});
      net_->outputs_.push_back(it->second);
      net_->output_names_.push_back(out);
    }
    // Slack for the vector kernels, which may read up to one vector past a value's end.
    net_->arena_size_ = arena_ + 16;
    net_->state_size_ = state_;
    net_->weights_.shrink_to_fit();
    return std::shared_ptr<const Network>(std::move(net_));
  }

 private:
  struct Const {
    std::vector<int> shape;
    std::vector<float> data;
  };

  using Status = Expected<void, NetworkError>;

  static Unexpected<NetworkError> bad(const Statement& s, std::string what) {
    return unexpected(NetworkError{NetworkError::Kind::BadGraph, lumo::format("line {} ({}): {}", s.line, s.op, what)});
  }

  size_t new_value(const std::string& name, std::vector<int> shape) {
    Network::Value v;
    v.size = count_of(shape);
    v.shape = std::move(shape);
    v.offset = arena_;
    arena_ += (v.size + 15) / 16 * 16;
    net_->values_.push_back(std::move(v));
    names_[name] = net_->values_.size() - 1;
    return net_->values_.size() - 1;
  }

  // Every block starts on a 64-byte boundary.
  size_t push_weights(const float* data, size_t n) {
    size_t off = net_->weights_.size();
    net_->weights_.insert(net_->weights_.end(), data, data + n);
    net_->weights_.resize((net_->weights_.size() + 15) / 16 * 16, 0.f);
    return off;
  }
  size_t push_weights(const std::vector<float>& data) { return push_weights(data.data(), data.size()); }

  Expected<std::vector<int>, NetworkError> shape_attr(const Statement& s, const char* key) {
    auto it = s.attrs.find(key);
    if (it == s.attrs.end() || it->second.type != AttrValue::List) return bad(s, lumo::format("needs {} = [...]", key));
    std::vector<int> shape;
    for (long long d : it->second.list) {
      if (d < 1 || d > (1 << 24)) return bad(s, lumo::format("invalid {}", key));
      shape.push_back(static_cast<int>(d));
    }
    if (shape.size() > 8) return bad(s, "more than 8 dimensions");
    // The networks this engine runs are small; refuse sizes that only a broken file would give.
    size_t count = 1;
    for (int d : shape) {
      count *= static_cast<size_t>(d);
      if (count > (size_t{1} << 26)) return bad(s, lumo::format("{} is too large", key));
    }
    return shape;
  }

  Expected<std::vector<long long>, NetworkError> list_attr(const Statement& s, const char* key, size_t n) {
    auto it = s.attrs.find(key);
    if (it == s.attrs.end() || it->second.type != AttrValue::List || it->second.list.size() != n) {
      return bad(s, lumo::format("needs {} with {} entries", key, n));
    }
    return it->second.list;
  }

  Expected<long long, NetworkError> int_attr(const Statement& s, const char* key) {
    auto it = s.attrs.find(key);
    if (it == s.attrs.end() || it->second.type != AttrValue::Int) return bad(s, lumo::format("needs {}", key));
    return it->second.i;
  }

  // A value operand by name.
  Expected<size_t, NetworkError> value_arg(const Statement& s, size_t i) {
    if (i >= s.args.size()) return bad(s, "missing operand");
    auto it = names_.find(s.args[i].text);
    if (s.args[i].type != Token::Ident || it == names_.end()) {
      return bad(s, "operand '" + s.args[i].text + "' is not a computed value");
    }
    return it->second;
  }

  // A constant operand by name; nullptr for the literal 0.0 when `optional`.
  Expected<const Const*, NetworkError> const_arg(const Statement& s, size_t i, bool optional = false) {
    if (i >= s.args.size()) return bad(s, "missing operand");
    if (optional && s.args[i].type == Token::Number && std::strtod(s.args[i].text.c_str(), nullptr) == 0.0) {
      return static_cast<const Const*>(nullptr);
    }
    auto it = consts_.find(s.args[i].text);
    if (s.args[i].type != Token::Ident || it == consts_.end()) {
      return bad(s, "operand '" + s.args[i].text + "' is not a variable");
    }
    return &it->second;
  }

  Status load_variable(const Statement& s) {
    auto shape = shape_attr(s, "shape");
    if (!shape) {
      // Scalars are written with an empty shape.
      auto it = s.attrs.find("shape");
      if (it == s.attrs.end() || it->second.type != AttrValue::List || !it->second.list.empty()) {
        return unexpected(std::move(shape).error());
      }
      shape = std::vector<int>{};
    }
    auto label = s.attrs.find("label");
    if (label == s.attrs.end() || label->second.type != AttrValue::Str) return bad(s, "needs label = '...'");
    auto file = files_.find(label->second.s + ".dat");
    if (file == files_.end()) return unexpected(NetworkError{NetworkError::Kind::MissingTensor, label->second.s + ".dat"});
    auto d = file->second;
    const size_t n = count_of(*shape);
    auto u32 = [&](size_t off) {
      return static_cast<uint32_t>(d[off]) | (static_cast<uint32_t>(d[off + 1]) << 8) |
             (static_cast<uint32_t>(d[off + 2]) << 16) | (static_cast<uint32_t>(d[off + 3]) << 24);
    };
    auto fail = [&](std::string what) {
      return unexpected(NetworkError{NetworkError::Kind::BadTensor, label->second.s + ".dat: " + what});
    };
    if (d.size() < 128 || d[0] != 0x4E || d[1] != 0xEF) return fail("bad header");
    if (d[2] != 1) return fail("unsupported version");
    if (u32(8) != shape->size()) return fail("rank differs from the graph");
    for (size_t i = 0; i < shape->size(); ++i) {
      if (u32(12 + 4 * i) != static_cast<uint32_t>((*shape)[i])) return fail("shape differs from the graph");
    }
    if (u32(44) != 32 || u32(48) != 0) return fail("not 32-bit float data");
    if (u32(4) != n * 4 || d.size() != 128 + n * 4) return fail("data length differs from the shape");
    Const c;
    c.shape = *shape;
    c.data.resize(n);
    for (size_t i = 0; i < n; ++i) {
      uint32_t bits = u32(128 + 4 * i);
      std::memcpy(&c.data[i], &bits, 4);
    }
    consts_[s.out] = std::move(c);
    return {};
  }

  Status statement(const Statement& s) {
    const std::string& op = s.op;
    if (op == "external") {
      auto shape = shape_attr(s, "shape");
      if (!shape) return unexpected(std::move(shape).error());
      new_value(s.out, *shape);
      externals_.insert(s.out);
      return {};
    }
    if (op == "variable") return load_variable(s);
    if (op == "reshape") {
      auto x = value_arg(s, 0);
      if (!x) return unexpected(std::move(x).error());
      auto shape = shape_attr(s, "shape");
      if (!shape) return unexpected(std::move(shape).error());
      if (count_of(*shape) != net_->values_[*x].size) return bad(s, "element count changes");
      Network::Value v = net_->values_[*x];  // a view: same storage
      v.shape = *shape;
      net_->values_.push_back(std::move(v));
      names_[s.out] = net_->values_.size() - 1;
      return {};
    }
    if (op == "relu" || op == "sigmoid" || op == "tanh") {
      auto x = value_arg(s, 0);
      if (!x) return unexpected(std::move(x).error());
      Network::Step st;
      st.op = op == "relu" ? Op::Relu : op == "sigmoid" ? Op::Sigmoid : Op::Tanh;
      st.input.offset = net_->values_[*x].offset;
      st.count = net_->values_[*x].size;
      st.output = new_value(s.out, net_->values_[*x].shape);
      net_->steps_.push_back(st);
      return {};
    }
    if (op == "add" || op == "mul") return elementwise(s);
    if (op == "delay") return delay(s);
    if (op == "conv") return conv(s, false);
    if (op == "deconv") return conv(s, true);
    if (op == "grouped_linear") return linear(s, true);
    if (op == "matmul") return linear(s, false);
    if (op == "gru") return gru(s);
    if (op == "transpose") return transpose(s);
    return unexpected(NetworkError{NetworkError::Kind::Unsupported, lumo::format("operator '{}' (line {})", op, s.line)});
  }

  Status elementwise(const Statement& s) {
    if (s.args.size() != 2) return bad(s, "needs two operands");
    std::vector<int> shapes[2];
    Network::Step st;
    st.op = s.op == "add" ? Op::Add : Op::Mul;
    Operand* ops[2] = {&st.input, &st.second};
    for (size_t i = 0; i < 2; ++i) {
      auto it = names_.find(s.args[i].text);
      auto ct = consts_.find(s.args[i].text);
      if (it != names_.end()) {
        shapes[i] = net_->values_[it->second].shape;
        ops[i]->offset = net_->values_[it->second].offset;
      } else if (ct != consts_.end()) {
        shapes[i] = ct->second.shape;
        ops[i]->constant = true;
        ops[i]->offset = push_weights(ct->second.data.data(), ct->second.data.size());
      } else {
        return bad(s, "unknown operand '" + s.args[i].text + "'");
      }
      if (shapes[i].size() > 4) return bad(s, "more than 4 dimensions");
    }
    auto a = pad4(shapes[0]), b = pad4(shapes[1]);
    std::vector<int> out(std::max(shapes[0].size(), shapes[1].size()));
    std::array<int, 4> o{};
    for (int d = 0; d < 4; ++d) {
      if (a[d] != b[d] && a[d] != 1 && b[d] != 1) return bad(s, "shapes do not broadcast");
      o[d] = std::max(a[d], b[d]);
    }
    for (size_t i = 0; i < out.size(); ++i) out[i] = o[4 - out.size() + i];
    int sa = 1, sb = 1;
    for (int d = 3; d >= 0; --d) {
      st.input_strides[d] = a[d] == 1 ? 0 : sa;
      st.second_strides[d] = b[d] == 1 ? 0 : sb;
      sa *= a[d];
      sb *= b[d];
    }
    st.output_shape = o;
    st.output = new_value(s.out, out);
    net_->steps_.push_back(st);
    return {};
  }

  Status delay(const Statement& s) {
    auto x = value_arg(s, 0);
    if (!x) return unexpected(std::move(x).error());
    auto axis = int_attr(s, "axis");
    auto frames = int_attr(s, "frames");
    if (!axis || !frames) return bad(s, "needs axis and frames");
    auto shape = net_->values_[*x].shape;
    if (*axis < 0 || *axis >= static_cast<long long>(shape.size()) || shape[*axis] != 1) {
      return bad(s, "the delayed axis must have one frame");
    }
    if (*frames < 1 || *frames > 64) return bad(s, "invalid frame count");
    Network::Step st;
    st.op = Op::Delay;
    st.input.offset = net_->values_[*x].offset;
    st.slices = 1;
    for (long long d = 0; d < *axis; ++d) st.slices *= shape[d];
    st.frame_size = net_->values_[*x].size / st.slices;
    st.history_frames = static_cast<size_t>(*frames);
    st.state_offset = state_;
    state_ += st.slices * st.history_frames * st.frame_size;
    shape[*axis] = static_cast<int>(*frames) + 1;
    st.output = new_value(s.out, shape);
    net_->steps_.push_back(st);
    return {};
  }

  Status conv(const Statement& s, bool transposed) {
    auto x = value_arg(s, 0);
    if (!x) return unexpected(std::move(x).error());
    auto w = const_arg(s, 1);
    if (!w) return unexpected(std::move(w).error());
    auto b = const_arg(s, 2, true);
    if (!b) return unexpected(std::move(b).error());
    auto stride = list_attr(s, "stride", 2);
    auto padding = list_attr(s, "padding", 4);
    auto groups = int_attr(s, "groups");
    if (!stride) return unexpected(std::move(stride).error());
    if (!padding) return unexpected(std::move(padding).error());
    if (!groups) return unexpected(std::move(groups).error());
    std::vector<long long> outpad{0, 0};
    if (transposed) {
      auto op = list_attr(s, "output_padding", 2);
      if (!op) return unexpected(std::move(op).error());
      outpad = *op;
    }
    const auto& in = net_->values_[*x].shape;
    const auto& ws = (*w)->shape;
    if (in.size() != 4 || in[0] != 1 || ws.size() != 4) return bad(s, "expects [1, C, T, F] input and 4-D weights");
    const long long g = *groups;
    const int c = in[1], t = in[2], f = in[3];
    for (long long v : *stride) if (v < 1) return bad(s, "invalid stride");
    for (long long v : *padding) if (v < 0) return bad(s, "invalid padding");
    for (long long v : outpad) if (v < 0) return bad(s, "invalid output padding");
    if (g < 1 || c % g != 0) return bad(s, "channels do not split into groups");
    int m = 0;
    if (!transposed) {
      if (ws[1] != c / g || ws[0] % g != 0) return bad(s, "weight shape " + shape_text(ws) + " does not fit the input " + shape_text(in));
      m = ws[0];
    } else {
      if (ws[0] != c) return bad(s, "weight shape " + shape_text(ws) + " does not fit the input " + shape_text(in));
      m = ws[1] * static_cast<int>(g);
    }
    if ((*b) && ((*b)->shape.size() != 1 || (*b)->shape[0] != m)) return bad(s, "bias does not fit the output channels");
    Network::Step st;
    st.op = transposed ? Op::Deconv : Op::Conv;
    st.kernel_t = ws[2];
    st.kernel_f = ws[3];
    st.stride_t = static_cast<int>((*stride)[0]);
    st.stride_f = static_cast<int>((*stride)[1]);
    st.pad_t = static_cast<int>((*padding)[0]);
    st.pad_f = static_cast<int>((*padding)[1]);
    const long long pt1 = (*padding)[2], pf1 = (*padding)[3];
    long long ot, of;
    if (!transposed) {
      ot = (t + st.pad_t + pt1 - st.kernel_t) / st.stride_t + 1;
      of = (f + st.pad_f + pf1 - st.kernel_f) / st.stride_f + 1;
      if (t + st.pad_t + pt1 < st.kernel_t || f + st.pad_f + pf1 < st.kernel_f) {
        return bad(s, "kernel larger than the padded input");
      }
    } else {
      ot = static_cast<long long>(t - 1) * st.stride_t + st.kernel_t + outpad[0] - st.pad_t - pt1;
      of = static_cast<long long>(f - 1) * st.stride_f + st.kernel_f + outpad[1] - st.pad_f - pf1;
    }
    if (ot < 1 || of < 1) return bad(s, "empty output");
    st.groups = static_cast<int>(g);
    st.input_shape = {1, c, t, f};
    st.output_shape = {1, m, static_cast<int>(ot), static_cast<int>(of)};
    st.input.offset = net_->values_[*x].offset;
    st.pointwise = !transposed && g == 1 && st.kernel_t == 1 && st.kernel_f == 1 && st.stride_t == 1 &&
                   st.stride_f == 1 && st.pad_t == 0 && st.pad_f == 0 && pt1 == 0 && pf1 == 0;
    if (st.pointwise) {
      st.weights_offset = push_weights(kernels::pack_conv1x1(set_, (*w)->data.data(), m, c, static_cast<size_t>(t) * f));
      st.scratch_offset = arena_;
      arena_ += kernels::conv1x1_scratch(set_, c, m, static_cast<size_t>(t) * f);
    } else {
      st.weights_offset = push_weights((*w)->data.data(), (*w)->data.size());
      // Without stride or padding along the frequency axis the taps read the input rows as they
      // are: a vector read past a row's end stays inside the arena (see build), and the lanes
      // read there are never stored.
      st.unpadded_rows = st.stride_f == 1 && st.pad_f == 0 && pf1 == 0;
      if (set_.lanes != 0 && !st.unpadded_rows) {
        st.scratch_offset = arena_;
        arena_ += tap_rows_size(st, c, t, f, static_cast<int>(of)) + set_.lanes;  // a vector may be read past the end
      }
    }
    if (*b) {
      st.has_bias = true;
      st.bias_offset = push_weights((*b)->data.data(), (*b)->data.size());
    }
    net_->macs_ += static_cast<uint64_t>(ot * of) * m * (c / g) * st.kernel_t * st.kernel_f;
    st.output = new_value(s.out, {1, m, static_cast<int>(ot), static_cast<int>(of)});
    net_->steps_.push_back(st);
    return {};
  }

  // grouped_linear: x [..., G, I] times w [G, I, H]; matmul: x [..., K] times w [K, N], which is
  // the same with one group.
  Status linear(const Statement& s, bool grouped) {
    auto x = value_arg(s, 0);
    if (!x) return unexpected(std::move(x).error());
    auto w = const_arg(s, 1);
    if (!w) return unexpected(std::move(w).error());
    auto in = net_->values_[*x].shape;
    std::vector<int> ws = (*w)->shape;
    if (!grouped && ws.size() == 2) ws.insert(ws.begin(), 1);
    const bool fits = grouped ? in.size() >= 2 && ws.size() == 3 && in[in.size() - 2] == ws[0] && in.back() == ws[1]
                              : !in.empty() && ws.size() == 3 && in.back() == ws[1];
    if (!fits) return bad(s, "weight shape " + shape_text((*w)->shape) + " does not fit the input " + shape_text(in));
    Network::Step st;
    st.op = Op::GroupedLinear;
    st.linear_groups = ws[0];
    st.in_features = ws[1];
    st.out_features = ws[2];
    st.rows = net_->values_[*x].size / (st.linear_groups * st.in_features);
    st.input.offset = net_->values_[*x].offset;
    const float* data = (*w)->data.data();
    for (size_t group = 0; group < st.linear_groups; ++group) {
      const size_t at = push_weights(kernels::pack_matrix(set_, data + group * st.in_features * st.out_features,
                                                          st.in_features, st.out_features));
      if (group == 0) st.weights_offset = at;
      if (group == 1) st.group_weights_stride = at - st.weights_offset;
    }
    net_->macs_ += st.rows * st.linear_groups * st.in_features * st.out_features;
    in.back() = ws[2];
    st.output = new_value(s.out, in);
    net_->steps_.push_back(st);
    return {};
  }

  Status gru(const Statement& s) {
    auto x = value_arg(s, 0);
    if (!x) return unexpected(std::move(x).error());
    auto w = const_arg(s, 1);
    auto r = const_arg(s, 2);
    auto b = const_arg(s, 3);
    if (!w) return unexpected(std::move(w).error());
    if (!r) return unexpected(std::move(r).error());
    if (!b) return unexpected(std::move(b).error());
    auto hidden = int_attr(s, "hidden");
    if (!hidden) return unexpected(std::move(hidden).error());
    const auto& in = net_->values_[*x].shape;
    const size_t h = static_cast<size_t>(*hidden);
    if (in.size() != 3 || in[0] != 1 || in[1] != 1) return bad(s, "expects a [1, 1, I] input");
    const size_t i = in[2];
    if (h < 1 || (*w)->shape != std::vector<int>{1, static_cast<int>(3 * h), static_cast<int>(i)} ||
        (*r)->shape != std::vector<int>{1, static_cast<int>(3 * h), static_cast<int>(h)} ||
        (*b)->shape != std::vector<int>{1, static_cast<int>(6 * h)}) {
      return bad(s, "weight shapes do not fit the input and hidden size");
    }
    // Repack [3H][I] to [I][3H] so a step is a sequence of row updates.
    std::vector<float> wt(3 * h * i), rt(3 * h * h);
    for (size_t row = 0; row < 3 * h; ++row) {
      for (size_t col = 0; col < i; ++col) wt[col * 3 * h + row] = (*w)->data[row * i + col];
      for (size_t col = 0; col < h; ++col) rt[col * 3 * h + row] = (*r)->data[row * h + col];
    }
    Network::Step st;
    st.op = Op::Gru;
    st.in_features = i;
    st.hidden = h;
    st.input.offset = net_->values_[*x].offset;
    st.weights_offset = push_weights(kernels::pack_matrix(set_, wt.data(), i, 3 * h));
    st.recurrent_weights_offset = push_weights(kernels::pack_matrix(set_, rt.data(), h, 3 * h));
    st.bias_offset = push_weights((*b)->data.data(), (*b)->data.size());
    st.state_offset = state_;
    state_ += h;
    st.scratch_offset = arena_;
    arena_ += 6 * h;
    net_->macs_ += 3 * h * (i + h);
    st.output = new_value(s.out, {1, 1, 1, static_cast<int>(h)});
    net_->steps_.push_back(st);
    return {};
  }

  Status transpose(const Statement& s) {
    auto x = value_arg(s, 0);
    if (!x) return unexpected(std::move(x).error());
    const auto& in = net_->values_[*x].shape;
    auto axes = list_attr(s, "axes", in.size());
    if (!axes) return unexpected(std::move(axes).error());
    if (in.size() > 4) return bad(s, "more than 4 dimensions");
    std::vector<int> out(in.size());
    std::vector<bool> seen(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      long long a = (*axes)[i];
      if (a < 0 || a >= static_cast<long long>(in.size()) || seen[a]) return bad(s, "axes are not a permutation");
      seen[a] = true;
      out[i] = in[a];
    }
    Network::Step st;
    st.op = Op::Transpose;
    const size_t off = 4 - in.size();
    st.input_shape = pad4(in);
    for (size_t i = 0; i < 4; ++i) st.permutation[i] = i < off ? static_cast<int>(i) : static_cast<int>((*axes)[i - off] + off);
    st.input.offset = net_->values_[*x].offset;
    st.output = new_value(s.out, out);
    st.output_shape = pad4(out);
    net_->steps_.push_back(st);
    return {};
  }

  GraphText g_;
  std::map<std::string, std::span<const uint8_t>> files_;
  std::unique_ptr<Network> net_;
  std::map<std::string, size_t> names_;
  std::map<std::string, Const> consts_;
  std::set<std::string> externals_;
  size_t arena_ = 0;
  size_t state_ = 0;
  const kernels::KernelSet& set_;
};

Expected<std::shared_ptr<const Network>, NetworkError> load_network(std::span<const uint8_t> bytes, KernelIsa isa,
                                                                   WeightReads reads) {
  const kernels::KernelSet* set = kernels::kernel_set(isa);
  if (!set || !kernel_isa_supported(isa)) {
    return unexpected(NetworkError{NetworkError::Kind::Unsupported,
                                   lumo::format("{} kernels on this processor", kernel_isa_name(isa))});
  }
  TarReader tar(bytes);
  std::map<std::string, std::span<const uint8_t>> files;
  while (auto e = tar.next()) {
    if (e->regular) files[e->path] = e->data;
  }
  if (tar.failed() || files.empty()) return unexpected(NetworkError{NetworkError::Kind::BadArchive, {}});
  auto graph = files.find("graph.nnef");
  if (graph == files.end()) return unexpected(NetworkError{NetworkError::Kind::MissingGraph, {}});
  std::string_view text(reinterpret_cast<const char*>(graph->second.data()), graph->second.size());
  auto tokens = Lexer(text).run();
  if (!tokens) return unexpected(NetworkError{NetworkError::Kind::Syntax, tokens.error()});
  auto parsed = Parser(std::move(*tokens)).run();
  if (!parsed) return unexpected(std::move(parsed).error());
  return NetworkBuilder(std::move(*parsed), std::move(files), isa, *set, reads == WeightReads::Streamed).build();
}

// ---- running ----

NetworkRunner::NetworkRunner(std::shared_ptr<const Network> network)
    : network_(std::move(network)), arena_(network_->arena_size_, 0.f), state_(network_->state_size_, 0.f) {}

std::span<float> NetworkRunner::input(size_t i) {
  const auto& v = network_->values_[network_->inputs_[i]];
  return {arena_.data() + v.offset, v.size};
}

std::span<const float> NetworkRunner::output(size_t i) const {
  const auto& v = network_->values_[network_->outputs_[i]];
  return {arena_.data() + v.offset, v.size};
}

void NetworkRunner::reset() { std::fill(state_.begin(), state_.end(), 0.f); }

namespace {

void run_conv(const kernels::KernelSet& set, const Network::Step& st, const float* x, const float* w,
              const float* bias, float* y, float* scratch) {
  const int c = st.input_shape[1], t = st.input_shape[2], f = st.input_shape[3];
  const int m = st.output_shape[1], ot = st.output_shape[2], of = st.output_shape[3];
  const int cg = c / st.groups, mg = m / st.groups;
  const size_t out_plane = static_cast<size_t>(ot) * of;
  if (st.pointwise) {
    set.conv1x1(x, c, out_plane, w, m, st.has_bias ? bias : nullptr, y, scratch);
    return;
  }
  for (int mo = 0; mo < m; ++mo) {
    float* yo = y + mo * out_plane;
    std::fill(yo, yo + out_plane, st.has_bias ? bias[mo] : 0.f);
  }
  // Grouped 1x1 convolution without padding or stride: row updates per output.
  if (st.kernel_t == 1 && st.kernel_f == 1 && st.stride_t == 1 && st.stride_f == 1 && st.pad_t == 0 && st.pad_f == 0 &&
      ot == t && of == f) {
    const size_t plane = static_cast<size_t>(t) * f;
    for (int mo = 0; mo < m; ++mo) {
      const int g = mo / mg;
      kernels::axpy_rows(w + static_cast<size_t>(mo) * cg, cg, x + static_cast<size_t>(g) * cg * plane, plane,
                         y + mo * out_plane);
    }
    return;
  }
  for (int mo = 0; mo < m; ++mo) {
    const int g = mo / mg;
    for (int ci = 0; ci < cg; ++ci) {
      const float* xc = x + static_cast<size_t>(g * cg + ci) * t * f;
      const float* wc = w + (static_cast<size_t>(mo) * cg + ci) * st.kernel_t * st.kernel_f;
      for (int oti = 0; oti < ot; ++oti) {
        float* yrow = y + mo * out_plane + static_cast<size_t>(oti) * of;
        for (int kt = 0; kt < st.kernel_t; ++kt) {
          const int it = oti * st.stride_t + kt - st.pad_t;
          if (it < 0 || it >= t) continue;
          const float* xrow = xc + static_cast<size_t>(it) * f;
          for (int kf = 0; kf < st.kernel_f; ++kf) {
            const float wv = wc[kt * st.kernel_f + kf];
            // Outputs whose input index (o * sf + kf - pf) lies inside [0, f).
            const int shift = kf - st.pad_f;
            int lo = shift >= 0 ? 0 : (-shift + st.stride_f - 1) / st.stride_f;
            int hi = (f - 1 - shift) >= 0 ? (f - 1 - shift) / st.stride_f + 1 : 0;
            hi = std::min(hi, of);
            if (st.stride_f == 1) {
              if (lo < hi) kernels::axpy(wv, xrow + lo + shift, hi - lo, yrow + lo);
            } else {
              for (int o = lo; o < hi; ++o) yrow[o] += wv * xrow[o * st.stride_f + shift];
            }
          }
        }
      }
    }
  }
}

// The input rows with their zero padding, split into phases (see tap_row_length).
void copy_tap_rows(const Network::Step& st, const float* x, int rows, int f, size_t len, float* scratch) {
  const size_t row_size = st.stride_f * len;
  std::fill(scratch, scratch + static_cast<size_t>(rows) * row_size, 0.f);
  const size_t copied = std::min(static_cast<size_t>(f), row_size - std::min<size_t>(row_size, st.pad_f));
  for (int r = 0; r < rows; ++r) {
    float* row = scratch + r * row_size;
    const float* in = x + static_cast<size_t>(r) * f;
    if (st.stride_f == 1) {
      std::copy(in, in + copied, row + st.pad_f);
      continue;
    }
    // Input j lands at padded position j + pf: phase (j + pf) % sf, place (j + pf) / sf.
    const size_t sf = static_cast<size_t>(st.stride_f), pf = static_cast<size_t>(st.pad_f);
    for (size_t phase = 0; phase < sf; ++phase) {
      size_t j = (phase + sf - pf % sf) % sf;
      float* out = row + phase * len + (j + pf) / sf;
      for (; j < copied; j += sf) *out++ = in[j];
    }
  }
}

void run_conv_taps(const kernels::KernelSet& set, const Network::Step& st, const float* x, const float* w,
                   const float* bias, float* y, float* scratch) {
  const int c = st.input_shape[1], t = st.input_shape[2], f = st.input_shape[3];
  const int m = st.output_shape[1], ot = st.output_shape[2], of = st.output_shape[3];
  const int cg = c / st.groups, mg = m / st.groups;
  const size_t len = st.unpadded_rows ? static_cast<size_t>(f) : tap_row_length(st, f, of);
  const size_t row_size = st.stride_f * len;
  if (!st.unpadded_rows) copy_tap_rows(st, x, c * t, f, len, scratch);
  const float* source = st.unpadded_rows ? x : scratch;
  const size_t out_plane = static_cast<size_t>(ot) * of;
  for (int mo = 0; mo < m; ++mo) std::fill(y + mo * out_plane, y + (mo + 1) * out_plane, st.has_bias ? bias[mo] : 0.f);
  constexpr size_t kBatch = 64;
  const float* rows[kBatch];
  float weights[kBatch];
  for (int mo = 0; mo < m; ++mo) {
    const int g = mo / mg;
    for (int oti = 0; oti < ot; ++oti) {
      float* yrow = y + mo * out_plane + static_cast<size_t>(oti) * of;
      size_t n = 0;
      for (int ci = 0; ci < cg; ++ci) {
        const float* wc = w + (static_cast<size_t>(mo) * cg + ci) * st.kernel_t * st.kernel_f;
        for (int kt = 0; kt < st.kernel_t; ++kt) {
          const int it = oti * st.stride_t + kt - st.pad_t;
          if (it < 0 || it >= t) continue;
          const float* base = source + (static_cast<size_t>(g * cg + ci) * t + it) * row_size;
          for (int kf = 0; kf < st.kernel_f; ++kf) {
            rows[n] = base + (kf % st.stride_f) * len + kf / st.stride_f;
            weights[n] = wc[kt * st.kernel_f + kf];
            if (++n == kBatch) {
              set.taps(rows, weights, n, of, yrow);
              n = 0;
            }
          }
        }
      }
      if (n) set.taps(rows, weights, n, of, yrow);
    }
  }
}

void run_deconv(const Network::Step& st, const float* x, const float* w, const float* bias, float* y) {
  const int c = st.input_shape[1], t = st.input_shape[2], f = st.input_shape[3];
  const int m = st.output_shape[1], ot = st.output_shape[2], of = st.output_shape[3];
  const int cg = c / st.groups, mg = m / st.groups;
  const size_t out_plane = static_cast<size_t>(ot) * of;
  for (int mo = 0; mo < m; ++mo) std::fill(y + mo * out_plane, y + (mo + 1) * out_plane, st.has_bias ? bias[mo] : 0.f);
  for (int ci = 0; ci < c; ++ci) {
    const int g = ci / cg;
    for (int mm = 0; mm < mg; ++mm) {
      const int mo = g * mg + mm;
      const float* wc = w + (static_cast<size_t>(ci) * mg + mm) * st.kernel_t * st.kernel_f;
      for (int it = 0; it < t; ++it) {
        for (int kt = 0; kt < st.kernel_t; ++kt) {
          const int o_t = it * st.stride_t + kt - st.pad_t;
          if (o_t < 0 || o_t >= ot) continue;
          const float* xrow = x + (static_cast<size_t>(ci) * t + it) * f;
          float* yrow = y + mo * out_plane + static_cast<size_t>(o_t) * of;
          for (int i = 0; i < f; ++i) {
            for (int kf = 0; kf < st.kernel_f; ++kf) {
              const int o_f = i * st.stride_f + kf - st.pad_f;
              if (o_f >= 0 && o_f < of) yrow[o_f] += xrow[i] * wc[kt * st.kernel_f + kf];
            }
          }
        }
      }
    }
  }
}

}  // namespace

void NetworkRunner::run() {
  const Network& net = *network_;
  float* arena = arena_.data();
  float* state = state_.data();
  const float* weights = net.weights_.data();
  const kernels::KernelSet& set = *net.kernels_;
  for (const auto& st : net.steps_) {
    float* y = arena + net.values_[st.output].offset;
    const float* a = (st.input.constant ? weights : arena) + st.input.offset;
    switch (st.op) {
      case Op::Relu: set.relu(a, st.count, y); break;
      case Op::Sigmoid: set.sigmoid(a, st.count, y); break;
      case Op::Tanh: set.tanh(a, st.count, y); break;
      case Op::Add:
      case Op::Mul: {
        const float* b = (st.second.constant ? weights : arena) + st.second.offset;
        const auto& o = st.output_shape;
        size_t idx = 0;
        for (int i0 = 0; i0 < o[0]; ++i0)
          for (int i1 = 0; i1 < o[1]; ++i1)
            for (int i2 = 0; i2 < o[2]; ++i2) {
              const float* pa = a + i0 * st.input_strides[0] + i1 * st.input_strides[1] + i2 * st.input_strides[2];
              const float* pb = b + i0 * st.second_strides[0] + i1 * st.second_strides[1] + i2 * st.second_strides[2];
              const int sa = st.input_strides[3], sb = st.second_strides[3];
              if (st.op == Op::Add) {
                for (int i3 = 0; i3 < o[3]; ++i3) y[idx++] = pa[i3 * sa] + pb[i3 * sb];
              } else {
                for (int i3 = 0; i3 < o[3]; ++i3) y[idx++] = pa[i3 * sa] * pb[i3 * sb];
              }
            }
        break;
      }
      case Op::Delay: {
        float* hist = state + st.state_offset;
        const size_t fr = st.history_frames, in = st.frame_size;
        for (size_t o = 0; o < st.slices; ++o) {
          float* h = hist + o * fr * in;
          float* out = y + o * (fr + 1) * in;
          std::copy(h, h + fr * in, out);
          std::copy(a + o * in, a + (o + 1) * in, out + fr * in);
          std::copy(out + in, out + (fr + 1) * in, h);
        }
        break;
      }
      case Op::Conv:
        if (set.lanes != 0 && !st.pointwise) {
          run_conv_taps(set, st, a, weights + st.weights_offset, weights + st.bias_offset, y, arena + st.scratch_offset);
        } else {
          run_conv(set, st, a, weights + st.weights_offset, weights + st.bias_offset, y, arena + st.scratch_offset);
        }
        break;
      case Op::Deconv: run_deconv(st, a, weights + st.weights_offset, weights + st.bias_offset, y); break;
      case Op::GroupedLinear:
        for (size_t r = 0; r < st.rows; ++r)
          for (size_t g = 0; g < st.linear_groups; ++g)
            set.matvec(a + (r * st.linear_groups + g) * st.in_features, st.in_features,
                       weights + st.weights_offset + g * st.group_weights_stride, st.out_features, nullptr,
                       y + (r * st.linear_groups + g) * st.out_features, net.streamed_);
        break;
      case Op::Gru: {
        float* h = state + st.state_offset;
        set.gru_step(a, st.in_features, weights + st.weights_offset, weights + st.recurrent_weights_offset,
                     weights + st.bias_offset, st.hidden, h, arena + st.scratch_offset, net.streamed_);
        std::copy(h, h + st.hidden, y);
        break;
      }
      case Op::Transpose: {
        const auto& in = st.input_shape;
        std::array<size_t, 4> stride_in{};
        size_t s = 1;
        for (int d = 3; d >= 0; --d) {
          stride_in[d] = s;
          s *= in[d];
        }
        std::array<size_t, 4> src{};
        for (int d = 0; d < 4; ++d) src[d] = stride_in[st.permutation[d]];
        const auto& o = st.output_shape;
        size_t idx = 0;
        for (int i0 = 0; i0 < o[0]; ++i0)
          for (int i1 = 0; i1 < o[1]; ++i1)
            for (int i2 = 0; i2 < o[2]; ++i2)
              for (int i3 = 0; i3 < o[3]; ++i3)
                y[idx++] = a[i0 * src[0] + i1 * src[1] + i2 * src[2] + i3 * src[3]];
        break;
      }
    }
  }
}

}  // namespace lumo::denoiser
