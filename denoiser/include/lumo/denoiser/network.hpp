#pragma once
// A small streaming inference engine for the pre-compiled voice-isolation networks.
//
// A network member (".opl") is an uncompressed tar holding `graph.nnef` (NNEF-shaped text in
// our own small operator set, see tools/dfn3/convert.py) and one `.dat` file per weight tensor.
// `load_network` reads and checks it and builds an immutable `Network`: shapes inferred,
// buffers laid out, weights repacked for the kernels. A `Network` is shared read-only by any
// number of `NetworkRunner`s; each runner owns its activation buffers and its streaming state
// (convolution histories, GRU hidden states), runs one time frame per call, and can be copied
// (state included) and reset.
//
// The dense kernels exist in several builds (`KernelIsa`); a network takes one when it is
// loaded, by default the best the processor runs, and packs its weights for that build.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/expected.hpp"

namespace lumo::denoiser {

// Version of the operator set this engine runs; the converter records it in [opl].
inline constexpr std::string_view kEngineVersion = "lumo-opl 1.0";

struct NetworkError {
  enum class Kind {
    BadArchive,      // the member is not a readable tar
    MissingGraph,    // no graph.nnef
    Syntax,          // graph.nnef does not parse
    Unsupported,     // unknown version, extension or operator
    BadGraph,        // operands or shapes that do not fit the operator
    MissingTensor,   // a variable without its .dat file
    BadTensor,       // a .dat file whose header or size does not match
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// Builds of the dense kernels. `Portable` is the reference: plain loops, no processor-specific
// code. The others are vector builds for baseline x86-64 (SSE2; the compiler's generic vectors
// elsewhere), AVX2 with FMA, and AVX-512.
enum class KernelIsa { Portable, Baseline, Avx2, Avx512 };
inline constexpr KernelIsa kAllKernelIsas[] = {KernelIsa::Portable, KernelIsa::Baseline, KernelIsa::Avx2,
                                                KernelIsa::Avx512};

std::string_view kernel_isa_name(KernelIsa isa);
// Whether this build has the kernels and this processor can run them.
bool kernel_isa_supported(KernelIsa isa);
// The fastest supported build; detected once per process.
KernelIsa best_kernel_isa();

// How a network reads its large weight matrices (the GRUs') on every frame: through the caches,
// or streamed past them. Streaming pays when the weights of all the networks run each frame
// cannot stay in the last-level cache from one frame to the next: they would only evict
// everything else on their way through.
enum class WeightReads { Cached, Streamed };

// Size of the last-level cache that the calling processor shares with its neighbours (one
// instance, not the sum over the machine), in bytes; 0 when unknown. Read once per process.
size_t last_level_cache_bytes();

class Network;
namespace kernels {
struct KernelSet;
}

// Reads a network member. `bytes` is the content of the .opl tar.
Expected<std::shared_ptr<const Network>, NetworkError> load_network(std::span<const uint8_t> bytes,
                                                                   KernelIsa isa = best_kernel_isa(),
                                                                   WeightReads reads = WeightReads::Cached);

class Network {
 public:
  const std::string& name() const { return name_; }
  size_t input_count() const { return inputs_.size(); }
  size_t output_count() const { return outputs_.size(); }
  const std::string& input_name(size_t i) const;
  const std::string& output_name(size_t i) const;
  const std::vector<int>& input_shape(size_t i) const;
  const std::vector<int>& output_shape(size_t i) const;
  // Multiply-adds of one frame (for benchmarks and reports).
  uint64_t macs_per_frame() const { return macs_; }
  // The kernel build this network runs on.
  KernelIsa kernel_isa() const { return isa_; }
  WeightReads weight_reads() const { return streamed_ ? WeightReads::Streamed : WeightReads::Cached; }

  // Internal layout, used by NetworkRunner.
  struct Value {
    std::vector<int> shape;
    size_t size = 0;
    size_t offset = 0;  // into the runner's arena
  };
  struct Step;

  ~Network();

 private:
  friend class NetworkBuilder;
  friend class NetworkRunner;
  Network();

  std::string name_;
  std::vector<Value> values_;
  std::vector<size_t> inputs_, outputs_;  // value indices
  std::vector<std::string> input_names_, output_names_;
  std::vector<Step> steps_;
  // Storage of the packed weights: vector loads never straddle more cache lines than they
  // must, and large blocks ask the system for huge pages, so that streaming through megabytes
  // of weights every hop costs fewer address translations and the prefetchers are not stopped
  // at every 4 KiB page boundary.
  static void* allocate_weights(size_t bytes);
  static void release_weights(void* p, size_t bytes);
  template <typename T>
  struct WeightAllocator {
    using value_type = T;
    WeightAllocator() = default;
    template <typename U>
    WeightAllocator(const WeightAllocator<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(allocate_weights(n * sizeof(T))); }
    void deallocate(T* p, size_t n) { release_weights(p, n * sizeof(T)); }
    bool operator==(const WeightAllocator&) const { return true; }
  };

  KernelIsa isa_ = KernelIsa::Portable;
  bool streamed_ = false;
  const kernels::KernelSet* kernels_ = nullptr;  // the kernels of isa_
  std::vector<float, WeightAllocator<float>> weights_;  // packed for isa_, read-only after load
  size_t arena_size_ = 0;
  size_t state_size_ = 0;
  uint64_t macs_ = 0;
};

// One runnable instance: shared network, own buffers and streaming state.
class NetworkRunner {
 public:
  explicit NetworkRunner(std::shared_ptr<const Network> network);

  const Network& network() const { return *network_; }
  const std::shared_ptr<const Network>& shared_network() const { return network_; }

  std::span<float> input(size_t i);
  std::span<const float> output(size_t i) const;

  // Runs one frame from the current inputs into the outputs and advances the state.
  void run();
  // Fresh streaming state: zero histories and hidden states.
  void reset();

 private:
  std::shared_ptr<const Network> network_;
  std::vector<float> arena_;
  std::vector<float> state_;
};

}  // namespace lumo::denoiser
