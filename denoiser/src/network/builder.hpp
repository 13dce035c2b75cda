#pragma once
// Turns the parsed text and the tensor files of a network member into a Network: every
// statement checked against its operands, shapes inferred, the arena and streaming state laid
// out, and the weights packed for the kernel build `set`.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "lumo/common/expected.hpp"
#include "lumo/denoiser/network.hpp"
#include "network/graph.hpp"
#include "network/kernels.hpp"

namespace lumo::denoiser {

Expected<std::shared_ptr<const Network>, NetworkError> build_network(
    graph::GraphText g, std::map<std::string, std::span<const uint8_t>> files, KernelIsa isa,
    const kernels::KernelSet& set, bool streamed);

}  // namespace lumo::denoiser
