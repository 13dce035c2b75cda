// The network builder: one method per operator of the graph text.

#include "network/builder.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>

#include "lumo/common/format.hpp"
#include "network/step.hpp"

namespace lumo::denoiser {

using graph::AttrValue;
using graph::GraphText;
using graph::Statement;
using graph::Token;

namespace {

// An empty shape counts as one element, which is how a scalar is sized.
size_t count_of(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

// For example, {1, 16, 1, 32} gives "[1, 16, 1, 32]".
std::string shape_text(const std::vector<int>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Left-pads with ones, so {16, 32} gives {1, 1, 16, 32}. Callers check that the rank is at most 4
// before calling.
std::array<int, 4> pad4(const std::vector<int>& shape) {
  std::array<int, 4> out{1, 1, 1, 1};
  size_t off = 4 - shape.size();
  for (size_t i = 0; i < shape.size(); ++i) out[off + i] = shape[i];
  return out;
}

}  // namespace

// Turns the parsed text and the tensor files into a Network.
class NetworkBuilder {
 public:
  // The builder owns the network until build hands it out. The network keeps a pointer to `set`,
  // so the kernel set must outlive both the builder and the network.
  NetworkBuilder(GraphText g, std::map<std::string, std::span<const uint8_t>> files, KernelIsa isa,
                 const kernels::KernelSet& set, bool streamed)
      : g_(std::move(g)), files_(std::move(files)), net_(new Network()), set_(set) {
    net_->isa_ = isa;
    net_->kernels_ = &set;
    net_->streamed_ = streamed;
  }

  // Statements are handled in text order, so an operand must be defined earlier in the graph text.
  // A name that is already a value or a constant is refused.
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
    // Each listed input must be an external, and the number of inputs must equal the number of
    // externals.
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
    // The weights only grew through inserts, so spare capacity is released before the network is
    // shared.
    net_->weights_.shrink_to_fit();
    return std::shared_ptr<const Network>(std::move(net_));
  }

 private:
  // A tensor loaded from a .dat file. It stays in the builder and is copied into the network's
  // weights by each operator that uses it.
  struct Const {
    std::vector<int> shape;
    std::vector<float> data;
  };

  using Status = Expected<void, NetworkError>;

  static Unexpected<NetworkError> bad(const Statement& s, std::string what) {
    return unexpected(NetworkError{NetworkError::Kind::BadGraph, lumo::format("line {} ({}): {}", s.line, s.op, what)});
  }

  // Values are laid out one after another in the arena, each rounded up to a multiple of 16
  // elements. A value of 20 elements takes 32, so the next one starts 32 elements later. names_
  // maps the name to the value's index.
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

  // The step's result becomes the value `name` of `shape`, and the step joins the network.
  Status push_step(Network::Step& st, const std::string& name, std::vector<int> shape) {
    st.output = new_value(name, std::move(shape));
    net_->steps_.push_back(st);
    return {};
  }

  // Every block starts on a 64-byte boundary.
  size_t push_weights(const float* data, size_t n) {
    size_t off = net_->weights_.size();
    net_->weights_.insert(net_->weights_.end(), data, data + n);
    net_->weights_.resize((net_->weights_.size() + 15) / 16 * 16, 0.f);
    return off;
  }
  size_t push_weights(const std::vector<float>& data) { return push_weights(data.data(), data.size()); }

  // Each dimension must be between 1 and 2^24, there may be at most 8 dimensions, and the product
  // may be at most 2^26. The product is checked after each factor, so it is never multiplied far
  // past that bound. An empty list passes and gives a scalar shape.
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

  // The list must have exactly `n` entries.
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

  // The operands of an operator with weights: a value, then `constants` variables, the last of
  // which may be the literal 0.0 (null) when `last_optional`.
  struct WeightedArgs {
    size_t x = 0;
    std::array<const Const*, 3> w{};
  };
  // Operand 0 is the value and operands 1 to `constants` are constants. Only the last of them may
  // be the zero literal, and at most three constants fit in `w`.
  Expected<WeightedArgs, NetworkError> weighted_args(const Statement& s, size_t constants, bool last_optional = false) {
    WeightedArgs out;
    auto x = value_arg(s, 0);
    if (!x) return unexpected(std::move(x).error());
    out.x = *x;
    for (size_t k = 0; k < constants; ++k) {
      auto c = const_arg(s, k + 1, last_optional && k + 1 == constants);
      if (!c) return unexpected(std::move(c).error());
      out.w[k] = *c;
    }
    return out;
  }

  // The file is found by label plus ".dat". Its layout, as checked here, is a header of at least
  // 128 bytes with two fixed magic bytes and version 1 in byte 2. The header also holds a
  // little-endian payload byte count at 4, the rank at 8, dimensions from 12 and bit-width fields
  // at 44 and 48. Little-endian float data starts at 128. For shape [2, 3] the payload count must
  // be 24 and the file 152 bytes.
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
    // An external gets arena space but no step; the caller writes its data.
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
      // The view gets a new name and shape but keeps the offset and size of `x`, so no data is
      // moved and no step is added.
      Network::Value v = net_->values_[*x];  // a view: same storage
      v.shape = *shape;
      net_->values_.push_back(std::move(v));
      names_[s.out] = net_->values_.size() - 1;
      return {};
    }
    // The activation writes into a new value, leaving its input intact for other readers.
    if (op == "relu" || op == "sigmoid" || op == "tanh") {
      auto x = value_arg(s, 0);
      if (!x) return unexpected(std::move(x).error());
      Network::Step st;
      st.op = op == "relu" ? Op::Relu : op == "sigmoid" ? Op::Sigmoid : Op::Tanh;
      st.input.offset = net_->values_[*x].offset;
      st.count = net_->values_[*x].size;
      return push_step(st, s.out, net_->values_[*x].shape);
    }
    if (op == "add" || op == "mul") return elementwise(s);
    if (op == "delay") return delay(s);
    if (op == "conv") return conv(s, false);
    if (op == "deconv") return conv(s, true);
    if (op == "grouped_linear") return linear(s, true);
    if (op == "matmul") return linear(s, false);
    if (op == "gru") return gru(s);
    if (op == "transpose") return transpose(s);
    // Unknown operators report Unsupported rather than BadGraph.
    return unexpected(NetworkError{NetworkError::Kind::Unsupported, lumo::format("operator '{}' (line {})", op, s.line)});
  }

  // Each operand is either a computed value read from the arena, or a constant copied into the
  // weights with its `constant` flag set. Shapes broadcast in the usual trailing-aligned way over
  // at most 4 dimensions.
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
    int* o = st.broadcast.shape;
    for (int d = 0; d < 4; ++d) {
      if (a[d] != b[d] && a[d] != 1 && b[d] != 1) return bad(s, "shapes do not broadcast");
      o[d] = std::max(a[d], b[d]);
    }
    for (size_t i = 0; i < out.size(); ++i) out[i] = o[4 - out.size() + i];
    int sa = 1, sb = 1;
    // Strides are row-major, with zero where a dimension is 1 so the same element is reused. For a
    // [16, 32] and b [32], a_strides is {0, 0, 32, 1}, b_strides is {0, 0, 0, 1} and the output is
    // [16, 32].
    for (int d = 3; d >= 0; --d) {
      st.broadcast.a_strides[d] = a[d] == 1 ? 0 : sa;
      st.broadcast.b_strides[d] = b[d] == 1 ? 0 : sb;
      sa *= a[d];
      sb *= b[d];
    }
    return push_step(st, s.out, out);
  }

  // The history covers everything after `axis`. For input [1, 16, 1, 32] with axis 2 and frames 2,
  // there are 16 slices of 32 elements, 16 * 2 * 32 = 1024 state elements are reserved, and the
  // output is [1, 16, 3, 32], holding the current frame plus the history.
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
    return push_step(st, s.out, shape);
  }

  // The input is [1, C, T, F]. Conv weights are [M, C/g, kT, kF], while deconv weights are [C,
  // M/g, kT, kF], so M is ws[1] * g. Padding is read as [t begin, f begin, t end, f end], and the
  // bias may be the zero literal.
  Status conv(const Statement& s, bool transposed) {
    auto args = weighted_args(s, 2, true);
    if (!args) return unexpected(std::move(args).error());
    const size_t x = args->x;
    const Const* w = args->w[0];
    const Const* b = args->w[1];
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
    const auto& in = net_->values_[x].shape;
    const auto& ws = w->shape;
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
    if (b && (b->shape.size() != 1 || b->shape[0] != m)) return bad(s, "bias does not fit the output channels");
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
      // For T 1, F 32, kernel (1, 3), stride (1, 2) and padding (0, 1, 0, 1), ot = 0 / 1 + 1 = 1
      // and of = 31 / 2 + 1 = 16.
      ot = (t + st.pad_t + pt1 - st.kernel_t) / st.stride_t + 1;
      of = (f + st.pad_f + pf1 - st.kernel_f) / st.stride_f + 1;
      // This check is needed apart from the empty-output check, because division truncates toward
      // zero. A padded length one short of the kernel with stride 2 gives -1 / 2 = 0, so ot would
      // be 1.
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
    st.input.offset = net_->values_[x].offset;
    // A 1x1 ungrouped conv with no stride or padding uses packed weights and a scratch area in the
    // arena.
    st.pointwise = !transposed && g == 1 && st.kernel_t == 1 && st.kernel_f == 1 && st.stride_t == 1 &&
                   st.stride_f == 1 && st.pad_t == 0 && st.pad_f == 0 && pt1 == 0 && pf1 == 0;
    if (st.pointwise) {
      st.weights_offset = push_weights(kernels::pack_conv1x1(set_, w->data.data(), m, c, static_cast<size_t>(t) * f));
      st.scratch_offset = arena_;
      arena_ += kernels::conv1x1_scratch(set_, c, m, static_cast<size_t>(t) * f);
    } else {
      st.weights_offset = push_weights(w->data.data(), w->data.size());
      // Without stride or padding along the frequency axis the taps read the input rows as they
      // are: a vector read past a row's end stays inside the arena (see build), and the lanes
      // read there are never stored.
      st.unpadded_rows = st.stride_f == 1 && st.pad_f == 0 && pf1 == 0;
      // Tap-row scratch is reserved only for vector kernel sets, and only when rows need padding
      // or striding.
      if (set_.lanes != 0 && !st.unpadded_rows) {
        st.scratch_offset = arena_;
        arena_ += tap_rows_size(st, c, t, f, static_cast<int>(of)) + set_.lanes;  // a vector may be read past the end
      }
    }
    if (b) {
      st.has_bias = true;
      st.bias_offset = push_weights(b->data.data(), b->data.size());
    }
    // The count uses the same expression for conv and deconv: output positions * M * (C/g) * kT *
    // kF.
    net_->macs_ += static_cast<uint64_t>(ot * of) * m * (c / g) * st.kernel_t * st.kernel_f;
    return push_step(st, s.out, {1, m, static_cast<int>(ot), static_cast<int>(of)});
  }

  // grouped_linear: x [..., G, I] times w [G, I, H]; matmul: x [..., K] times w [K, N], which is
  // the same with one group.
  Status linear(const Statement& s, bool grouped) {
    auto args = weighted_args(s, 1);
    if (!args) return unexpected(std::move(args).error());
    const size_t x = args->x;
    const Const* w = args->w[0];
    auto in = net_->values_[x].shape;
    std::vector<int> ws = w->shape;
    if (!grouped && ws.size() == 2) ws.insert(ws.begin(), 1);
    const bool fits = grouped ? in.size() >= 2 && ws.size() == 3 && in[in.size() - 2] == ws[0] && in.back() == ws[1]
                              : !in.empty() && ws.size() == 3 && in.back() == ws[1];
    if (!fits) return bad(s, "weight shape " + shape_text(w->shape) + " does not fit the input " + shape_text(in));
    Network::Step st;
    st.op = Op::GroupedLinear;
    st.linear_groups = ws[0];
    st.in_features = ws[1];
    st.out_features = ws[2];
    st.rows = net_->values_[x].size / (st.linear_groups * st.in_features);
    st.input.offset = net_->values_[x].offset;
    const float* data = w->data.data();
    // Each group's matrix is packed on its own. The step keeps the first group's offset and the
    // distance from group 0 to group 1. All groups pack to the same size, so that distance holds
    // between every pair of neighbours.
    for (size_t group = 0; group < st.linear_groups; ++group) {
      const size_t at = push_weights(kernels::pack_matrix(set_, data + group * st.in_features * st.out_features,
                                                          st.in_features, st.out_features));
      if (group == 0) st.weights_offset = at;
      if (group == 1) st.group_weights_stride = at - st.weights_offset;
    }
    net_->macs_ += st.rows * st.linear_groups * st.in_features * st.out_features;
    in.back() = ws[2];
    return push_step(st, s.out, in);
  }

  // The input is [1, 1, I]. The weights are [1, 3H, I] and [1, 3H, H], with a bias of [1, 6H], and
  // none of them is optional. The hidden state keeps H state elements and the step uses 6H arena
  // elements as scratch. The output is [1, 1, 1, H], one rank higher than the input. For H 256 and
  // I 512 the step counts 3 * 256 * 768 = 589824 MACs.
  Status gru(const Statement& s) {
    auto args = weighted_args(s, 3);
    if (!args) return unexpected(std::move(args).error());
    const size_t x = args->x;
    const Const* w = args->w[0];
    const Const* r = args->w[1];
    const Const* b = args->w[2];
    auto hidden = int_attr(s, "hidden");
    if (!hidden) return unexpected(std::move(hidden).error());
    const auto& in = net_->values_[x].shape;
    const size_t h = static_cast<size_t>(*hidden);
    if (in.size() != 3 || in[0] != 1 || in[1] != 1) return bad(s, "expects a [1, 1, I] input");
    const size_t i = in[2];
    if (h < 1 || w->shape != std::vector<int>{1, static_cast<int>(3 * h), static_cast<int>(i)} ||
        r->shape != std::vector<int>{1, static_cast<int>(3 * h), static_cast<int>(h)} ||
        b->shape != std::vector<int>{1, static_cast<int>(6 * h)}) {
      return bad(s, "weight shapes do not fit the input and hidden size");
    }
    // Repack [3H][I] to [I][3H] so a step is a sequence of row updates.
    std::vector<float> wt(3 * h * i), rt(3 * h * h);
    for (size_t row = 0; row < 3 * h; ++row) {
      for (size_t col = 0; col < i; ++col) wt[col * 3 * h + row] = w->data[row * i + col];
      for (size_t col = 0; col < h; ++col) rt[col * 3 * h + row] = r->data[row * h + col];
    }
    Network::Step st;
    st.op = Op::Gru;
    st.in_features = i;
    st.hidden = h;
    st.input.offset = net_->values_[x].offset;
    st.weights_offset = push_weights(kernels::pack_matrix(set_, wt.data(), i, 3 * h));
    st.recurrent_weights_offset = push_weights(kernels::pack_matrix(set_, rt.data(), h, 3 * h));
    st.bias_offset = push_weights(b->data.data(), b->data.size());
    st.state_offset = state_;
    state_ += h;
    st.scratch_offset = arena_;
    arena_ += 6 * h;
    net_->macs_ += 3 * h * (i + h);
    return push_step(st, s.out, {1, 1, 1, static_cast<int>(h)});
  }

  // The axes list must have one entry per dimension. The permutation is applied over the 4-padded
  // shape, with padded axes mapped to themselves. For in [16, 32] and axes [1, 0], the permutation
  // is {0, 1, 3, 2} and the output is [32, 16].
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
    st.output_shape = pad4(out);
    return push_step(st, s.out, out);
  }

  GraphText g_;
  std::map<std::string, std::span<const uint8_t>> files_;
  std::unique_ptr<Network> net_;
  // Maps each value name (externals, step outputs and reshape views) to its index in the network's
  // values.
  std::map<std::string, size_t> names_;
  std::map<std::string, Const> consts_;
  std::set<std::string> externals_;
  // The running size of the activation arena in elements, which also includes scratch areas.
  size_t arena_ = 0;
  // The running size of persistent state in elements, reserved by the delay and gru steps.
  size_t state_ = 0;
  const kernels::KernelSet& set_;
};

// Each builder is used for a single build.
Expected<std::shared_ptr<const Network>, NetworkError> build_network(
    GraphText g, std::map<std::string, std::span<const uint8_t>> files, KernelIsa isa,
    const kernels::KernelSet& set, bool streamed) {
  return NetworkBuilder(std::move(g), std::move(files), isa, set, streamed).build();
}

}  // namespace lumo::denoiser
