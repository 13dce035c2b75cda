// Reading a network member: the tar, its graph text, then the builder.

#include "lumo/denoiser/network.hpp"

#include <map>

#include "archive/tar.hpp"
#include "lumo/common/format.hpp"
#include "network/builder.hpp"
#include "network/graph.hpp"
#include "network/kernels.hpp"
#include "network/step.hpp"

namespace lumo::denoiser {

// Each kind maps to one fixed sentence; a non-empty detail follows it after a colon.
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

Network::Network() = default;
Network::~Network() = default;

const std::string& Network::input_name(size_t i) const { return input_names_[i]; }
const std::string& Network::output_name(size_t i) const { return output_names_[i]; }
const std::vector<int>& Network::input_shape(size_t i) const { return values_[inputs_[i]].shape; }
const std::vector<int>& Network::output_shape(size_t i) const { return values_[outputs_[i]].shape; }

// Fails before reading the archive when this build has no kernel set for `isa` or the processor
// cannot run it, so a network is only built with a set it can execute. Then every regular file of
// the tar is indexed by path and graph.nnef is parsed. The parsed graph and the whole file map go
// to the builder, together with the set and whether weights are read streamed.
Expected<std::shared_ptr<const Network>, NetworkError> load_network(std::span<const uint8_t> bytes, KernelIsa isa,
                                                                   WeightReads reads) {
  const kernels::KernelSet* set = kernels::kernel_set(isa);
  if (!set || !kernel_isa_supported(isa)) {
    return unexpected(NetworkError{NetworkError::Kind::Unsupported,
                                   lumo::format("{} kernels on this processor", kernel_isa_name(isa))});
  }
  TarReader tar(bytes);
  std::map<std::string, std::span<const uint8_t>> files;
  // Directories and other non-regular entries are dropped; a path that appears twice keeps the
  // later entry's data.
  while (auto e = tar.next()) {
    if (e->regular) files[e->path] = e->data;
  }
  // A reader failure anywhere, or an archive with no regular files at all, is reported as
  // BadArchive without detail.
  if (tar.failed() || files.empty()) return unexpected(NetworkError{NetworkError::Kind::BadArchive, {}});
  auto graph = files.find("graph.nnef");
  if (graph == files.end()) return unexpected(NetworkError{NetworkError::Kind::MissingGraph, {}});
  std::string_view text(reinterpret_cast<const char*>(graph->second.data()), graph->second.size());
  auto parsed = graph::parse_graph(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  return build_network(std::move(*parsed), std::move(files), isa, *set, reads == WeightReads::Streamed);
}

}  // namespace lumo::denoiser
