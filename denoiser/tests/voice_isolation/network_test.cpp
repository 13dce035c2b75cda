// The inference engine against golden outputs of the reference evaluation of the published
// ONNX graphs (tools/dfn3/make_fixtures.py), its streaming state, and its member checks.

#include <gtest/gtest.h>

#include <cmath>

#include "lumo/denoiser/network.hpp"
#include "test_support.hpp"

namespace lumo::denoiser {
namespace {

using testing::embedded_model;
using testing::FixtureTensor;
using testing::Lcg;

// Compares the stored elements (every stride-th) of one frame.
void expect_frame_near(const std::string& what, size_t t, std::span<const float> got, const FixtureTensor& ref) {
  // A fixture keeps only every stride-th element of each frame, so stored element i is compared
  // with got[i * stride], and got must still have the full length. The tolerance is relative above
  // magnitude 1 and absolute below it: want 250 allows 0.025, while want 0.3 allows 1e-4.
  ASSERT_EQ(got.size(), ref.full) << what;
  const float* want = ref.frame(t);
  for (size_t i = 0; i < ref.stored; ++i) {
    const float w = want[i], g = got[i * ref.stride];
    ASSERT_NEAR(g, w, 1e-4f * std::max(1.f, std::fabs(w))) << what << " frame " << t << " element " << i * ref.stride;
  }
}

// Linear search by output name. A miss records a non-fatal failure and returns 0, so the caller
// goes on using output 0.
size_t output_index(const Network& n, const std::string& name) {
  for (size_t i = 0; i < n.output_count(); ++i) {
    if (n.output_name(i) == name) return i;
  }
  ADD_FAILURE() << "no output " << name;
  return 0;
}

void copy_into(std::span<float> dst, std::span<const float> src) {
  // An ASSERT in a void helper returns only from the helper, so the caller keeps running after a
  // size mismatch; the failure is still recorded.
  ASSERT_EQ(dst.size(), src.size());
  std::copy(src.begin(), src.end(), dst.begin());
}

// Runs enc on the fixture's LCG features and erb_dec / df_dec on enc's outputs, comparing every
// frame. Returns the final lsnr output to let callers compare runs.
void run_chain_and_compare(NetworkRunner& enc, NetworkRunner& erb, NetworkRunner& df,
                           const std::map<std::string, FixtureTensor>& ref) {
  Lcg rng(0x5EED);
  const size_t frames = ref.at("lsnr").frames;
  for (size_t t = 0; t < frames; ++t) {
    rng.fill(enc.input(0).data(), 32);
    rng.fill(enc.input(1).data(), 192);
    enc.run();
    // Every encoder output is checked against the fixture tensor of the same name, so a change in
    // output order does not matter.
    for (size_t o = 0; o < enc.network().output_count(); ++o) {
      const auto& name = enc.network().output_name(o);
      expect_frame_near(name, t, enc.output(o), ref.at(name));
    }
    const Network& e = enc.network();
    // erb_dec takes emb, e3, e2, e1, e0.
    const char* erb_inputs[] = {"emb", "e3", "e2", "e1", "e0"};
    // The inputs are fed in the order erb_inputs lists, each found by name among enc's outputs.
    for (size_t i = 0; i < 5; ++i) copy_into(erb.input(i), enc.output(output_index(e, erb_inputs[i])));
    erb.run();
    expect_frame_near("m", t, erb.output(0), ref.at("m"));
    // df_dec takes the encoder's emb and c0, in that order.
    copy_into(df.input(0), enc.output(output_index(e, "emb")));
    copy_into(df.input(1), enc.output(output_index(e, "c0")));
    df.run();
    expect_frame_near("coefs", t, df.output(0), ref.at("coefs"));
  }
}

TEST(VoiceIsolationNetworks, MatchReferenceEvaluationFrameByFrame) {
  const auto ref = testing::read_fixture(LUMO_TEST_DATA_DIR "/net_chain.bin");
  VoiceIsolationModel m = embedded_model();
  // The encoder is expected to have seven outputs, all of which the comparison checks against the
  // fixture.
  EXPECT_EQ(m.enc.network().output_count(), 7u);
  run_chain_and_compare(m.enc, m.erb_dec, m.df_dec, ref);
}

TEST(VoiceIsolationNetworks, DeepFilterDecoderKeepsFourFramesOfSignedHistory) {
  // With real encoder outputs the c0 branch never fires; signed inputs exercise its history.
  const auto ref = testing::read_fixture(LUMO_TEST_DATA_DIR "/df_signed.bin");
  // A copy of the embedded model's df_dec, starting from its fresh state.
  NetworkRunner df = embedded_model().df_dec;
  Lcg rng(0xC0FFEE);
  const auto& coefs = ref.at("coefs");
  for (size_t t = 0; t < coefs.frames; ++t) {
    auto emb = df.input(0);
    rng.fill(emb.data(), emb.size());
    // Only emb is made non-negative; c0 keeps both signs.
    for (float& x : emb) x = std::fabs(x);
    auto c0 = df.input(1);
    rng.fill(c0.data(), c0.size());
    df.run();
    expect_frame_near("coefs", t, df.output(0), coefs);
  }
}

// Each kernel build of this processor: the reference evaluation (weights read through the
// caches), and the portable loops run in lockstep on the same inputs (weights streamed).
class NetworksPerKernelBuild : public ::testing::TestWithParam<KernelIsa> {};

// Throws instead of returning an error, so it can be called from Chain's member initialisers.
NetworkRunner load_for(const char* member, KernelIsa isa, WeightReads reads) {
  auto net = load_network(testing::embedded_member(member), isa, reads);
  if (!net) throw std::runtime_error(net.error().message());
  return NetworkRunner(*net);
}

// Three runners from one kernel build, wired like run_chain_and_compare, but fed the caller's
// features and doing no comparison.
struct Chain {
  NetworkRunner enc, erb, df;
  explicit Chain(KernelIsa isa, WeightReads reads = WeightReads::Cached)
      : enc(load_for("enc.opl", isa, reads)), erb(load_for("erb_dec.opl", isa, reads)),
        df(load_for("df_dec.opl", isa, reads)) {}
  void run(const std::vector<float>& feat_erb, const std::vector<float>& feat_spec) {
    copy_into(enc.input(0), feat_erb);
    copy_into(enc.input(1), feat_spec);
    enc.run();
    const Network& e = enc.network();
    const char* erb_inputs[] = {"emb", "e3", "e2", "e1", "e0"};
    for (size_t i = 0; i < 5; ++i) copy_into(erb.input(i), enc.output(output_index(e, erb_inputs[i])));
    erb.run();
    copy_into(df.input(0), enc.output(output_index(e, "emb")));
    copy_into(df.input(1), enc.output(output_index(e, "c0")));
    df.run();
  }
};

// Compares every output of two runners element by element, with a tolerance of 2e-5 that becomes
// relative once magnitude exceeds 1.
void expect_runner_near(const NetworkRunner& got, const NetworkRunner& want, size_t frame) {
  for (size_t o = 0; o < want.network().output_count(); ++o) {
    const auto g = got.output(o), w = want.output(o);
    ASSERT_EQ(g.size(), w.size());
    for (size_t i = 0; i < w.size(); ++i) {
      ASSERT_NEAR(g[i], w[i], 2e-5f * std::max(1.f, std::fabs(w[i])))
          << want.network().name() << " output " << want.network().output_name(o) << " frame " << frame
          << " element " << i;
    }
  }
}

// First, the chosen build with cached weight reads must match the golden fixture. Then the same
// build with streamed reads runs in lockstep with the portable build for 40 frames of fresh random
// features, and every output of all three networks is compared after each frame.
TEST_P(NetworksPerKernelBuild, MatchTheReferenceEvaluationAndThePortableLoops) {
  const KernelIsa isa = GetParam();
  if (!kernel_isa_supported(isa)) GTEST_SKIP() << "this processor or build has no " << kernel_isa_name(isa) << " kernels";
  Chain chain(isa);
  // Confirms that the networks really run the requested build and not some other one.
  EXPECT_EQ(chain.enc.network().kernel_isa(), isa);
  run_chain_and_compare(chain.enc, chain.erb, chain.df, testing::read_fixture(LUMO_TEST_DATA_DIR "/net_chain.bin"));

  // The portable chain uses the default cached reads and serves as the reference.
  Chain a(isa, WeightReads::Streamed), reference(KernelIsa::Portable);
  Lcg rng(0xFEED);
  std::vector<float> feat_erb(32), feat_spec(192);
  for (size_t t = 0; t < 40; ++t) {
    rng.fill(feat_erb.data(), feat_erb.size());
    rng.fill(feat_spec.data(), feat_spec.size());
    a.run(feat_erb, feat_spec);
    reference.run(feat_erb, feat_spec);
    expect_runner_near(a.enc, reference.enc, t);
    expect_runner_near(a.erb, reference.erb, t);
    expect_runner_near(a.df, reference.df, t);
  }
}

// One instance per entry of kAllKernelIsas, each named after its build.
INSTANTIATE_TEST_SUITE_P(Builds, NetworksPerKernelBuild, ::testing::ValuesIn(kAllKernelIsas),
                         [](const auto& info) { return std::string(kernel_isa_name(info.param)); });

TEST(VoiceIsolationNetworks, ResetThenSameInputGivesSameOutput) {
  const auto ref = testing::read_fixture(LUMO_TEST_DATA_DIR "/net_chain.bin");
  VoiceIsolationModel m = embedded_model();
  run_chain_and_compare(m.enc, m.erb_dec, m.df_dec, ref);
  // All three runners must be reset for the second pass to match the same fixture from frame 0.
  m.enc.reset();
  m.erb_dec.reset();
  m.df_dec.reset();
  run_chain_and_compare(m.enc, m.erb_dec, m.df_dec, ref);
}

// After three frames a copy continues exactly as its source would, and both share the weights. A
// fresh runner given the same frame gives a different result, which shows that the copied history
// matters.
TEST(VoiceIsolationNetworks, CopiesShareWeightsAndContinueIndependently) {
  NetworkRunner a = embedded_model().enc;
  EXPECT_EQ(a.shared_network().get(), embedded_model().enc.shared_network().get());
  Lcg rng(7);
  for (int t = 0; t < 3; ++t) {
    rng.fill(a.input(0).data(), 32);
    rng.fill(a.input(1).data(), 192);
    a.run();
  }
  NetworkRunner b = a;  // state copied mid-stream
  NetworkRunner fresh = embedded_model().enc;
  std::vector<float> in0(32), in1(192);
  rng.fill(in0.data(), 32);
  rng.fill(in1.data(), 192);
  for (NetworkRunner* r : {&a, &b, &fresh}) {
    copy_into(r->input(0), in0);
    copy_into(r->input(1), in1);
    r->run();
  }
  const size_t emb = output_index(a.network(), "emb");
  // Exact equality: the copy carries the full streaming state.
  for (size_t i = 0; i < a.output(emb).size(); ++i) ASSERT_EQ(a.output(emb)[i], b.output(emb)[i]);
  // The history matters: a fresh state gives a different result for the same frame.
  bool differs = false;
  for (size_t i = 0; i < a.output(emb).size(); ++i) differs |= a.output(emb)[i] != fresh.output(emb)[i];
  EXPECT_TRUE(differs);
}

TEST(VoiceIsolationNetworks, CountsAboutThreeMillionMultiplyAddsPerHop) {
  const auto& m = embedded_model();
  const uint64_t total =
      m.enc.network().macs_per_frame() + m.erb_dec.network().macs_per_frame() + m.df_dec.network().macs_per_frame();
  // The sum over all three networks must lie between 3.0 and 3.6 million.
  EXPECT_GT(total, 3'000'000u);
  EXPECT_LT(total, 3'600'000u);
}

// ---- member checks ----

std::vector<uint8_t> member(const std::string& graph, testing::Members extra = {}) {
  // graph.nnef always comes first, followed by the extra members in order.
  testing::Members m{{"graph.nnef", testing::bytes_of(graph)}};
  for (auto& e : extra) m.push_back(std::move(e));
  return testing::make_tar(m);
}

// Builds a tensor file made of a 128-byte header and then the raw bytes of the float values.
std::vector<uint8_t> dat(std::vector<uint32_t> dims, std::vector<float> values, uint32_t bits = 32) {
  std::vector<uint8_t> out(128, 0);
  auto put = [&](size_t off, uint32_t v) { std::memcpy(out.data() + off, &v, 4); };
  out[0] = 0x4E;
  out[1] = 0xEF;
  out[2] = 1;
  // The field at offset 4 holds the byte count of the data, 4 per value; the field at 8 holds the
  // number of dimensions.
  put(4, static_cast<uint32_t>(values.size() * 4));
  put(8, static_cast<uint32_t>(dims.size()));
  // Dimensions start at offset 12, four bytes each, which leaves room for eight before the bits
  // field at offset 44.
  for (size_t i = 0; i < dims.size(); ++i) put(12 + 4 * i, dims[i]);
  put(44, bits);
  out.resize(128 + values.size() * 4);
  std::memcpy(out.data() + 128, values.data(), values.size() * 4);
  return out;
}

// The input holds two values per frame and is delayed by one frame along axis 2 before the 1x1x2x1
// convolution.
const char* kSmallGraph =
    "version 1.0;\nextension lumo_pulse;\n"
    "graph g( x ) -> ( y )\n{\n"
    "    x = external(shape = [1, 1, 1, 2]);\n"
    "    w = variable(shape = [1, 1, 2, 1], label = 'w');\n"
    "    t = delay(x, axis = 2, frames = 1);\n"
    "    y = conv(t, w, 0.0, stride = [1, 1], padding = [0, 0, 0, 0], groups = 1);\n"
    "}\n";

TEST(VoiceIsolationNetworks, SmallStreamingConvolutionRunsAndResets) {
  auto net = load_network(member(kSmallGraph, {{"w.dat", dat({1, 1, 2, 1}, {2.f, 3.f})}}));
  ASSERT_TRUE(net) << net.error().message();
  NetworkRunner r(*net);
  // y[t] = 2 * x[t-1] + 3 * x[t]
  const float xs[3][2] = {{1, 2}, {3, 4}, {5, 6}};
  // Worked example. At t = 0 the delayed frame is zero, so 3 * {1, 2} = {3, 6}. At t = 1, 2 * {1,
  // 2} + 3 * {3, 4} = {11, 16}. At t = 2, 2 * {3, 4} + 3 * {5, 6} = {21, 26}.
  const float want[3][2] = {{3, 6}, {11, 16}, {21, 26}};
  for (int t = 0; t < 3; ++t) {
    copy_into(r.input(0), std::span<const float>(xs[t], 2));
    r.run();
    EXPECT_EQ(r.output(0)[0], want[t][0]);
    EXPECT_EQ(r.output(0)[1], want[t][1]);
  }
  r.reset();
  copy_into(r.input(0), std::span<const float>(xs[0], 2));
  r.run();
  // Reset clears the delay, so the first frame again gives 3 * 1.
  EXPECT_EQ(r.output(0)[0], 3.f);
}

TEST(VoiceIsolationNetworks, RejectsBrokenMembers) {
  using K = NetworkError::Kind;
  auto good_w = [] { return testing::Members{{"w.dat", dat({1, 1, 2, 1}, {2.f, 3.f})}}; };
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    // Replaces only the first occurrence; if from is absent, find returns npos and
    // std::string::replace throws std::out_of_range.
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    K kind;
  } cases[] = {
      {"not a tar", testing::bytes_of(std::string(700, 'x')), K::BadArchive},
      {"no graph", testing::make_tar({{"w.dat", dat({1}, {1.f})}}), K::MissingGraph},
      {"syntax", member(replace(kSmallGraph, "y = conv(", "y = conv("  "("), good_w()), K::Syntax},
      {"version", member(replace(kSmallGraph, "version 1.0", "version 2.0"), good_w()), K::Unsupported},
      {"operator", member(replace(kSmallGraph, "y = conv", "y = fft"), good_w()), K::Unsupported},
      {"groups", member(replace(kSmallGraph, "groups = 1", "groups = 2"), good_w()), K::BadGraph},
      {"missing tensor", member(kSmallGraph), K::MissingTensor},
      {"tensor shape", member(kSmallGraph, {{"w.dat", dat({1, 2, 1, 1}, {2.f, 3.f})}}), K::BadTensor},
      {"tensor type", member(kSmallGraph, {{"w.dat", dat({1, 1, 2, 1}, {2.f, 3.f}, 16)}}), K::BadTensor},
  };
  for (auto& c : cases) {
    auto net = load_network(c.bytes);
    ASSERT_FALSE(net) << c.what;
    // The full message is printed when the kind differs, to show which check fired.
    EXPECT_EQ(net.error().kind, c.kind) << c.what << ": " << net.error().message();
  }
}

}  // namespace
}  // namespace lumo::denoiser
