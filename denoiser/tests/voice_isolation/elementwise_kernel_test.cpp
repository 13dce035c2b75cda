// The element-wise sum and product of the kernel builds: worked examples of broadcasting on the
// portable loops, and every vector build bit for bit against them (each element is one rounded
// operation, so the builds may not differ at all), across row lengths that leave partial vectors
// and operands that run along a row, stay on one value or step through memory.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "network/kernels.hpp"
#include "test_support.hpp"

namespace lumo::denoiser::kernels {
namespace testing {
const KernelSet* wide_generic_kernels();  // wide_kernels.cpp
}  // namespace testing
namespace {

using Fn = void (*KernelSet::*)(const float*, const float*, const Broadcast&, float*);

const KernelSet& portable() { return *kernel_set(KernelIsa::Portable); }

// Dense strides of an operand of `sizes` (padded to four) along the output's axes: 0 where the
// operand has one element.
void dense_strides(const int (&sizes)[4], int (&strides)[4]) {
  int step = 1;
  for (int d = 3; d >= 0; --d) {
    strides[d] = sizes[d] == 1 ? 0 : step;
    step *= sizes[d];
  }
}

Broadcast broadcast_of(const int (&a)[4], const int (&b)[4]) {
  Broadcast shape{};
  for (int d = 0; d < 4; ++d) shape.shape[d] = std::max(a[d], b[d]);
  dense_strides(a, shape.a_strides);
  dense_strides(b, shape.b_strides);
  return shape;
}

size_t elements(const int (&sizes)[4]) {
  return static_cast<size_t>(sizes[0]) * sizes[1] * sizes[2] * sizes[3];
}

TEST(ElementwiseKernels, PortableLoopsBroadcastAsWorkedOut) {
  // [2, 3] + [3]: the row added to both rows.
  {
    const float a[] = {1, 2, 3, 10, 20, 30};
    const float b[] = {0.5f, 0.25f, -1};
    float y[6];
    portable().add(a, b, broadcast_of({1, 1, 2, 3}, {1, 1, 1, 3}), y);
    const float want[] = {1.5f, 2.25f, 2, 10.5f, 20.25f, 29};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], want[i]) << i;
  }
  // [2, 1] * [1, 3]: the outer product.
  {
    const float a[] = {2, -3};
    const float b[] = {1, 4, 0.5f};
    float y[6];
    portable().mul(a, b, broadcast_of({1, 1, 2, 1}, {1, 1, 1, 3}), y);
    const float want[] = {2, 8, 1, -3, -12, -1.5f};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(y[i], want[i]) << i;
  }
  // [2, 1, 2] + scalar.
  {
    const float a[] = {1, 2, 3, 4};
    const float b[] = {100};
    float y[4];
    portable().add(a, b, broadcast_of({1, 2, 1, 2}, {1, 1, 1, 1}), y);
    const float want[] = {101, 102, 103, 104};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(y[i], want[i]) << i;
  }
}

// The vector builds this processor runs, and the AVX-512 width in generic vectors (which any
// processor runs).
std::vector<std::pair<std::string, const KernelSet*>> vector_builds() {
  std::vector<std::pair<std::string, const KernelSet*>> builds;
  for (KernelIsa isa : {KernelIsa::Baseline, KernelIsa::Avx2, KernelIsa::Avx512}) {
    if (kernel_isa_supported(isa)) builds.emplace_back(kernel_isa_name(isa), kernel_set(isa));
  }
  builds.emplace_back("avx512 width in generic vectors", testing::wide_generic_kernels());
  return builds;
}

// Values with signed zeros, infinities and subnormals among them, so that a sum or product
// computed any other way would show.
std::vector<float> operand_values(size_t n, uint32_t seed) {
  std::vector<float> v(n);
  lumo::denoiser::testing::Lcg(seed).fill(v.data(), n);
  const float specials[] = {-0.f, 0.f, std::numeric_limits<float>::infinity(), -3.4e38f,
                            std::numeric_limits<float>::denorm_min(), 1e-38f};
  for (size_t i = 0; i < n; i += 7) v[i] = specials[(i / 7) % std::size(specials)];
  return v;
}

void expect_same_bits(const KernelSet& set, Fn fn, const char* name, const Broadcast& shape, size_t a_size,
                      size_t b_size) {
  const auto a = operand_values(a_size, 3 + static_cast<uint32_t>(a_size));
  const auto b = operand_values(b_size, 5 + static_cast<uint32_t>(b_size));
  const size_t n = static_cast<size_t>(shape.shape[0]) * shape.shape[1] * shape.shape[2] * shape.shape[3];
  std::vector<float> want(n), got(n + 1, 42.f);
  (portable().*fn)(a.data(), b.data(), shape, want.data());
  (set.*fn)(a.data(), b.data(), shape, got.data());
  for (size_t i = 0; i < n; ++i) {
    uint32_t w, g;
    std::memcpy(&w, &want[i], 4);
    std::memcpy(&g, &got[i], 4);
    ASSERT_EQ(g, w) << name << " element " << i << ": " << got[i] << " instead of " << want[i];
  }
  EXPECT_EQ(got[n], 42.f) << name << " wrote past the output";
}

TEST(ElementwiseKernels, VectorBuildsEqualThePortableLoopsBitForBit) {
  struct Case {
    int a[4], b[4];
  };
  // Row lengths below, at and past whole vectors of every build; each operand either runs
  // along the row or is broadcast along it, on outer axes too.
  const Case cases[] = {
      {{1, 1, 1, 1}, {1, 1, 1, 1}},      {{1, 1, 1, 37}, {1, 1, 1, 37}},   {{1, 1, 3, 16}, {1, 1, 3, 16}},
      {{1, 1, 4, 33}, {1, 1, 1, 33}},    {{1, 2, 5, 1}, {1, 2, 5, 9}},     {{1, 1, 1, 1}, {1, 3, 2, 70}},
      {{1, 16, 1, 32}, {1, 1, 12, 32}},  {{2, 3, 1, 5}, {1, 3, 4, 1}},     {{1, 64, 1, 96}, {1, 64, 1, 1}},
      {{1, 1, 7, 1}, {1, 1, 7, 1}},      {{1, 1, 2, 64}, {1, 1, 2, 64}},   {{1, 8, 2, 15}, {1, 1, 1, 1}},
  };
  // An operand that steps through memory along the row takes the value-by-value path.
  const Broadcast strided{{1, 1, 3, 20}, {0, 0, 40, 2}, {0, 0, 20, 1}};
  for (const auto& [name, set] : vector_builds()) {
    SCOPED_TRACE(name);
    for (const Case& c : cases) {
      const Broadcast shape = broadcast_of(c.a, c.b);
      SCOPED_TRACE(::testing::Message() << "output [" << shape.shape[0] << ", " << shape.shape[1] << ", "
                                        << shape.shape[2] << ", " << shape.shape[3] << "]");
      expect_same_bits(*set, &KernelSet::add, "add", shape, elements(c.a), elements(c.b));
      expect_same_bits(*set, &KernelSet::mul, "mul", shape, elements(c.a), elements(c.b));
    }
    expect_same_bits(*set, &KernelSet::add, "add", strided, 120, 60);
    expect_same_bits(*set, &KernelSet::mul, "mul", strided, 120, 60);
  }
}

}  // namespace
}  // namespace lumo::denoiser::kernels
