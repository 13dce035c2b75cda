// Every vector build of the dense kernels against the portable reference loops on the same
// inputs: products of awkward sizes (partial panels, narrow panels, long inputs read in chunks,
// inputs with zeros), 1x1 convolutions, tap sums, GRU steps and the activations. A build this processor
// cannot run is skipped with a message.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "network/kernels.hpp"
#include "test_support.hpp"

namespace lumo::denoiser::kernels {
namespace testing {
const KernelSet* wide_generic_kernels();  // wide_kernels.cpp
}  // namespace testing
namespace {

using lumo::denoiser::testing::Lcg;

const KernelSet& portable() { return *kernel_set(KernelIsa::Portable); }

std::vector<float> random_values(size_t n, uint32_t seed, float zero_share = 0.f) {
  std::vector<float> v(n);
  Lcg(seed).fill(v.data(), n);
  // Every value below the threshold becomes zero, as after a ReLU.
  const float threshold = -1.f + 2.f * zero_share;
  for (float& x : v) {
    if (zero_share > 0.f && x < threshold) x = 0.f;
  }
  return v;
}

// A kernel build under test: one of the library's, or the AVX-512 width in generic vectors.
struct Build {
  std::string name;
  KernelIsa isa;
  bool generic_wide = false;
};

class VectorKernels : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override {
    if (GetParam().generic_wide) {
      set_ = testing::wide_generic_kernels();
      return;
    }
    if (!kernel_isa_supported(GetParam().isa)) {
      GTEST_SKIP() << "this processor or build has no " << kernel_isa_name(GetParam().isa) << " kernels";
    }
    set_ = kernel_set(GetParam().isa);
  }
  const KernelSet& set() const { return *set_; }

 private:
  const KernelSet* set_ = nullptr;
};

struct ProductCase {
  size_t k, n;
  float zero_share;
  bool bias;
};

TEST_P(VectorKernels, MatrixVectorProductsMatchThePortableLoops) {
  const ProductCase cases[] = {
      {1, 1, 0.f, false},   {3, 5, 0.f, true},     {96, 16, 0.5f, false}, {32, 16, 0.f, false},
      {16, 60, 0.3f, true}, {256, 768, 0.f, true}, {512, 768, 0.6f, true}, {64, 64, 0.f, true},
      {7, 130, 0.f, true},  {1100, 20, 0.2f, true}, {2500, 9, 0.f, false}, {5, 3, 1.f, true},
  };
  for (const ProductCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "k " << c.k << " n " << c.n);
    const auto w = random_values(c.k * c.n, 11 + static_cast<uint32_t>(c.k));
    const auto x = random_values(c.k, 23 + static_cast<uint32_t>(c.n), c.zero_share);
    const auto bias = random_values(c.n, 5);
    const float* b = c.bias ? bias.data() : nullptr;
    const auto w_ref = pack_matrix(portable(), w.data(), c.k, c.n);
    const auto w_vec = pack_matrix(set(), w.data(), c.k, c.n);
    std::vector<float> want(c.n);
    portable().matvec(x.data(), c.k, w_ref.data(), c.n, b, want.data(), false);
    for (bool stream : {false, true}) {
      std::vector<float> got(c.n + 1, 42.f);
      set().matvec(x.data(), c.k, w_vec.data(), c.n, b, got.data(), stream);
      for (size_t j = 0; j < c.n; ++j) {
        // Rounding depends on the order of the additions: allow a few units of the sum's magnitude.
        double magnitude = c.bias ? std::fabs(bias[j]) : 0.0;
        for (size_t i = 0; i < c.k; ++i) magnitude += std::fabs(double{x[i]} * w[i * c.n + j]);
        ASSERT_NEAR(got[j], want[j], 1e-6 * (1.0 + magnitude)) << "output " << j << " streamed " << stream;
      }
      EXPECT_EQ(got[c.n], 42.f) << "wrote past the output";
    }
  }
}

TEST_P(VectorKernels, PointwiseConvolutionsMatchThePortableLoops) {
  struct Case {
    size_t c, m, plane;
  };
  // Positions filling whole vectors (read row-wise) and not (one product per position).
  for (const Case& c : {Case{64, 64, 96}, Case{64, 64, 8}, Case{64, 10, 96}, Case{3, 5, 7}, Case{1, 64, 32},
                        Case{64, 10, 1}, Case{5, 3, 48}, Case{64, 1, 16}}) {
    SCOPED_TRACE(::testing::Message() << "c " << c.c << " m " << c.m << " plane " << c.plane);
    const auto w = random_values(c.m * c.c, 3);
    const auto x = random_values(c.c * c.plane, 4, 0.4f);
    const auto bias = random_values(c.m, 6);
    std::vector<float> scratch(conv1x1_scratch(set(), c.c, c.m, c.plane));
    const auto w_ref = pack_conv1x1(portable(), w.data(), c.m, c.c, c.plane);
    const auto w_vec = pack_conv1x1(set(), w.data(), c.m, c.c, c.plane);
    std::vector<float> want(c.m * c.plane), got(c.m * c.plane);
    portable().conv1x1(x.data(), c.c, c.plane, w_ref.data(), c.m, bias.data(), want.data(), nullptr);
    set().conv1x1(x.data(), c.c, c.plane, w_vec.data(), c.m, bias.data(), got.data(), scratch.data());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + std::fabs(want[i]))) << i;
  }
}

TEST_P(VectorKernels, TapSumsMatchThePortableLoops) {
  // Rows overlap (shifted views of one buffer, as the convolutions use them); the buffer has a
  // vector of slack at its end.
  const auto buffer = random_values(200 + 16, 8);
  for (size_t n : {1u, 7u, 8u, 30u, 96u, 130u}) {
    for (size_t count : {1u, 3u, 64u}) {
      SCOPED_TRACE(::testing::Message() << "n " << n << " taps " << count);
      std::vector<const float*> rows;
      for (size_t t = 0; t < count; ++t) rows.push_back(buffer.data() + (t * 7) % (200 - n));
      const auto weights = random_values(count, 9);
      auto want = random_values(n, 10);
      auto got = want;
      got.push_back(42.f);
      portable().taps(rows.data(), weights.data(), count, n, want.data());
      set().taps(rows.data(), weights.data(), count, n, got.data());
      for (size_t i = 0; i < n; ++i) ASSERT_NEAR(got[i], want[i], 1e-5 * (1.0 + count)) << i;
      EXPECT_EQ(got[n], 42.f) << "wrote past the output";
    }
  }
}

TEST_P(VectorKernels, GruStepsMatchThePortableLoops) {
  struct Case {
    size_t in, hidden;
  };
  for (const Case& c : {Case{256, 256}, Case{512, 256}, Case{7, 13}, Case{1, 3}}) {
    SCOPED_TRACE(::testing::Message() << "in " << c.in << " hidden " << c.hidden);
    const size_t g3 = 3 * c.hidden;
    auto wx = random_values(c.in * g3, 31);
    auto wh = random_values(c.hidden * g3, 32);
    // Weights of a trained size: gate inputs of a few units, so the gates do not saturate.
    for (float& v : wx) v *= 2.f / std::sqrt(static_cast<float>(c.in));
    for (float& v : wh) v *= 2.f / std::sqrt(static_cast<float>(c.hidden));
    const auto bias = random_values(2 * g3, 33);
    const auto wx_ref = pack_matrix(portable(), wx.data(), c.in, g3);
    const auto wh_ref = pack_matrix(portable(), wh.data(), c.hidden, g3);
    const auto wx_vec = pack_matrix(set(), wx.data(), c.in, g3);
    const auto wh_vec = pack_matrix(set(), wh.data(), c.hidden, g3);
    std::vector<float> h_ref(c.hidden, 0.f), h_vec(c.hidden, 0.f), scratch(6 * c.hidden);
    Lcg inputs(34);
    std::vector<float> x(c.in);
    for (int step = 0; step < 20; ++step) {
      inputs.fill(x.data(), x.size());
      portable().gru_step(x.data(), c.in, wx_ref.data(), wh_ref.data(), bias.data(), c.hidden, h_ref.data(),
                          scratch.data(), false);
      // Streamed on odd steps: the result must not depend on it.
      set().gru_step(x.data(), c.in, wx_vec.data(), wh_vec.data(), bias.data(), c.hidden, h_vec.data(),
                     scratch.data(), step % 2 == 1);
      for (size_t i = 0; i < c.hidden; ++i) ASSERT_NEAR(h_vec[i], h_ref[i], 2e-5) << "step " << step << " unit " << i;
    }
  }
}

TEST_P(VectorKernels, ActivationsMatchThePortableLoops) {
  std::vector<float> x;
  for (float v = -100.f; v <= 100.f; v += 0.37f) x.push_back(v);
  for (float v : {0.f, -0.f, 1e-7f, -1e-7f, 1e-3f, -1e-3f, 44.f, -44.f, 88.f, -88.f, 90.f, -90.f, 1e30f, -1e30f}) {
    x.push_back(v);
  }
  x.push_back(0.5f);  // an odd count: the last values are a partial vector
  const size_t n = x.size();
  struct Case {
    const char* name;
    void (*KernelSet::*fn)(const float*, size_t, float*);
    double tolerance;
  };
  for (const Case& c : {Case{"relu", &KernelSet::relu, 0.0}, Case{"sigmoid", &KernelSet::sigmoid, 1e-6},
                        Case{"tanh", &KernelSet::tanh, 1e-6}}) {
    std::vector<float> want(n), got(n + 1, 42.f);
    (portable().*c.fn)(x.data(), n, want.data());
    (set().*c.fn)(x.data(), n, got.data());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_NEAR(got[i], want[i], c.tolerance * std::max(1.f, std::fabs(want[i]))) << c.name << "(" << x[i] << ")";
    }
    EXPECT_EQ(got[n], 42.f) << c.name << " wrote past the output";
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, VectorKernels,
                         ::testing::Values(Build{"baseline", KernelIsa::Baseline}, Build{"avx2", KernelIsa::Avx2},
                                           Build{"avx512", KernelIsa::Avx512},
                                           Build{"avx512_width_generic", KernelIsa::Avx512, true}),
                         [](const auto& info) { return info.param.name; });

TEST(KernelChoice, TheBestSupportedBuildIsChosenAndPortableAlwaysRuns) {
  EXPECT_TRUE(kernel_isa_supported(KernelIsa::Portable));
  EXPECT_TRUE(kernel_isa_supported(best_kernel_isa()));
  for (KernelIsa isa : kAllKernelIsas) {
    if (kernel_isa_supported(isa)) {
      EXPECT_GE(static_cast<int>(best_kernel_isa()), static_cast<int>(isa));
    }
  }
}

TEST(KernelChoice, WeightsAreStreamedOnlyWhenTheyExceedTheLastLevelCache) {
  EXPECT_EQ(weight_reads_for(9 << 20, 8 << 20), WeightReads::Streamed);
  EXPECT_EQ(weight_reads_for(8 << 20, 8 << 20), WeightReads::Cached);
  EXPECT_EQ(weight_reads_for(9 << 20, 32 << 20), WeightReads::Cached);
  EXPECT_EQ(weight_reads_for(9 << 20, 0), WeightReads::Cached);  // unknown cache
  // The embedded model follows the rule for this processor, in all three networks.
  const auto archive = ModelArchive::embedded_default();
  ASSERT_TRUE(archive);
  const auto expected = weight_reads_for(archive->enc.size() + archive->erb_dec.size() + archive->df_dec.size(),
                                         last_level_cache_bytes());
  const auto& m = lumo::denoiser::testing::embedded_model();
  for (const NetworkRunner* r : {&m.enc, &m.erb_dec, &m.df_dec}) EXPECT_EQ(r->network().weight_reads(), expected);
}

TEST(KernelChoice, LoadingForABuildThisProcessorLacksFails) {
  for (KernelIsa isa : kAllKernelIsas) {
    if (kernel_isa_supported(isa)) continue;
    auto net = load_network(lumo::denoiser::testing::embedded_member("enc.opl"), isa);
    ASSERT_FALSE(net);
    EXPECT_NE(net.error().message().find(kernel_isa_name(isa)), std::string::npos) << net.error().message();
  }
}

}  // namespace
}  // namespace lumo::denoiser::kernels
