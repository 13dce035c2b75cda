#pragma once
// The DeepFilterNet3 voice-isolation model: its embedded archive, how the archive is read and
// checked, and how the model is assembled, reset and given its attenuation limit.
//
// A loaded model is meant to be used as a template: copies share the three optimised
// networks (read-only) and own everything else (network streaming states, spectral states,
// spectrum histories), so copying is cheap and copies may run on different threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/common/expected.hpp"
#include "lumo/denoiser/ini.hpp"
#include "lumo/denoiser/network.hpp"
#include "lumo/denoiser/spectral.hpp"

namespace lumo::denoiser {

// Target of the model code's log events.
inline constexpr std::string_view kModelLogTarget = "lumo::denoiser::model";
inline constexpr std::string_view kEmbeddedArchiveName = "DeepFilterNet3_opl.tar.gz";

// The embedded archive's bytes (gzip-compressed tar).
std::span<const uint8_t> embedded_archive_bytes();

// Inputs and outputs of the three networks, in their order (checked when a model is built).
//   enc:     feat_erb [1, 1, 1, nb_erb], feat_spec [1, 2, 1, nb_df] (all real parts, then all
//            imaginary parts) -> e0, e1, e2, e3, emb, c0, lsnr
//   erb_dec: emb, e3, e2, e1, e0 -> m [1, 1, 1, nb_erb] (gains in 0..1)
//   df_dec:  emb, c0 -> coefs [1, 1, nb_df, df_order * 2] (real, imaginary pairs per tap)
enum EncInput : size_t { kEncFeatErb, kEncFeatSpec };
enum EncOutput : size_t { kEncE0, kEncE1, kEncE2, kEncE3, kEncEmb, kEncC0, kEncLsnr };
enum ErbDecInput : size_t { kErbDecEmb, kErbDecE3, kErbDecE2, kErbDecE1, kErbDecE0 };
enum DfDecInput : size_t { kDfDecEmb, kDfDecC0 };

struct ModelError {
  enum class Kind {
    ExtractFailed,       // the list of tar entries cannot be started
    EntryFailed,         // an entry cannot be read
    ConfigUnparsable,    // config.ini does not parse
    VersionNotUtf8,      // version.txt is not UTF-8
    NotPrecompiled,      // no enc.opl member
    NoOplSection,        // config.ini lacks [opl]
    InvalidReduceMask,   // [opl] reduce_mask is not 0, 1 or 2
    ChannelMismatch,     // [opl] n_ch differs from the requested channels
    ReduceMaskMismatch,  // compiled reduce mask differs (more than one channel)
    NetworkLoadFailed,   // a network member cannot be read
    MissingConfig,       // a section or key the model needs is missing
    InvalidNumber,       // a number of the configuration does not parse
    Deprecated,          // [train] model is deepfilternet2
    UnsupportedModel,    // [train] model is something else
    InvalidFrame,        // a hop whose size does not fit the model
    InferenceFailed,     // a network run gave an unusable result
  };
  Kind kind;
  std::string text;   // the fixed message, with its values filled in
  std::string cause;  // the inner error's text, when one is wrapped

  std::string message() const { return cause.empty() ? text : text + ": " + cause; }
};

enum class ReduceMask { NONE = 0, MAX = 1, MEAN = 2 };
std::string_view reduce_mask_name(ReduceMask mask);

struct ModelArchive {
  std::vector<uint8_t> enc;
  std::vector<uint8_t> erb_dec;
  std::vector<uint8_t> df_dec;
  Ini config;
  bool precompiled = false;  // an encoder member named enc.opl was seen

  static Expected<ModelArchive, ModelError> from_tar_gz(std::span<const uint8_t> bytes);
  // The embedded archive (logs "Loading model DeepFilterNet3_opl.tar.gz" at debug level).
  static Expected<ModelArchive, ModelError> embedded_default();
};

struct RuntimeParams {
  uint64_t channels = 1;
  float post_filter_beta = 0.02f;
  float attenuation_limit_db = 100.f;
  float lsnr_floor_db = -10.f;
  float lsnr_stage1_max_db = 30.f;
  float lsnr_stage2_max_db = 20.f;
  ReduceMask reduce_mask = ReduceMask::MEAN;
  bool post_filter = false;
};

// decay of the feature normalisations from the hop duration and the time constant
float norm_alpha_from_tau(uint32_t sr, uint32_t hop_size, float norm_tau);

// Streamed when the weights of all the networks (`weight_bytes`) are larger than the last-level
// cache of size `cache_bytes` (0: unknown, cached).
WeightReads weight_reads_for(size_t weight_bytes, size_t cache_bytes);

// Reads one network member, naming the network and the archive's engine version on failure.
Expected<std::shared_ptr<const Network>, ModelError> load_precompiled_network(std::string_view engine_version,
                                                                              std::string_view name,
                                                                              std::span<const uint8_t> bytes,
                                                                              KernelIsa isa = best_kernel_isa(),
                                                                              WeightReads reads = WeightReads::Cached);

class VoiceIsolationModel {
 public:
  // The networks run on the kernel build `isa` (by default the best this processor runs); copies
  // keep it. Their large weights are streamed past the caches when all three networks' weights
  // are larger than the last-level cache (weight_reads_for).
  static Expected<VoiceIsolationModel, ModelError> create(const ModelArchive& archive, const RuntimeParams& params,
                                                          KernelIsa isa = best_kernel_isa());

  // dB limit: >= 100 no limit; < 0.01 factor 1 (no noise reduction); else 10^(-dB/20).
  void set_attenuation_limit(float db);
  // Back to the state right after construction, without re-reading the archive.
  Expected<void, ModelError> reset();

  // A spectrum of all channels: channels x freq_bins complex values.
  using Spectrum = std::vector<Complex>;

  // Denoises one hop. `input` and `output` hold channels x hop_size samples, channel after
  // channel. Returns the encoder's local SNR estimate of the hop in dB. A processed hop comes
  // out conv_lookahead hops plus fft_size - hop_size samples later (1440 samples); near-silent
  // stretches are answered with zeros from their sixth hop on without running anything.
  // On an error the output is left as it was and the model keeps the state it had reached.
  Expected<float, ModelError> process_frame(std::span<const float> input, std::span<float> output);

  // What the networks decided for one hop. The views point into this model's buffers and stay
  // valid until the next hop.
  struct NetworkResults {
    float lsnr = 0.f;
    std::optional<std::span<const float>> gains;    // [rows][nb_erb]; absent: stage 1 skipped
    size_t gain_rows = 0;
    std::optional<std::span<const Complex>> coefs;  // [channels][nb_df][df_order]; absent: no stage 2
  };
  // Features of `current_spectrum`, then the encoder and the decoders its lsnr calls for.
  Expected<NetworkResults, ModelError> run_networks();

  // Stage 2: bins 0 .. nb_df - 1 of every channel of `spectrum` become the complex filter of
  // the historic spectra (oldest first) with the taps of `coefs`.
  static void deep_filter(const std::deque<Spectrum>& df_spectra, std::span<const Complex> coefs, uint32_t nb_df,
                          uint32_t df_order, uint32_t freq_bins, std::span<Complex> spectrum);

  // Networks: shared optimised network plus this copy's streaming state.
  NetworkRunner enc, erb_dec, df_dec;

  Spectrum current_spectrum;        // [channels][freq_bins]
  std::vector<float> erb_input;     // [channels][nb_erb]
  std::vector<Complex> cplx_input;  // [channels][nb_df]
  std::vector<SpectralState> spectral_states;  // one per channel
  std::deque<Spectrum> delayed_spectra;        // conv_lookahead + df_order entries, oldest first
  std::deque<Spectrum> df_spectra;             // max(lookahead, df_order) entries, oldest first
  std::optional<float> attenuation_factor;

  uint32_t lookahead = 0, df_lookahead = 0, conv_lookahead = 0;
  uint32_t sr = 0, fft_size = 0, hop_size = 0, nb_erb = 0, min_nb_erb_freqs = 0, nb_df = 0, df_order = 0;
  uint32_t channels = 0;
  uint32_t freq_bins = 0;
  uint64_t quiet_hops = 0;
  float post_filter_beta = 0.f, lsnr_floor_db = 0.f, lsnr_stage1_max_db = 0.f, lsnr_stage2_max_db = 0.f;
  bool post_filter = false;
  ReduceMask reduce_mask = ReduceMask::NONE;
  float norm_alpha = 0.f;

 private:
  VoiceIsolationModel(NetworkRunner enc, NetworkRunner erb_dec, NetworkRunner df_dec);
  void init_buffers();
  SpectralState new_spectral_state() const;

  // The steps of a hop (frame.cpp).
  Expected<void, ModelError> check_hop(size_t input_size, size_t output_size) const;
  // Counts near-silent hops; true when this hop is answered with zeros. Warns of clipping.
  bool quiet_hop(std::span<const float> input);
  // The hop's spectrum into current_spectrum and both histories.
  void push_analysis(std::span<const float> input);
  // Stage 1 on the delayed spectrum, which becomes current_spectrum.
  void apply_gains(const NetworkResults& results);
  // Post filter and attenuation mix of current_spectrum with the noisy spectrum.
  void mix(float lsnr);
  // The steps of run_networks.
  Expected<void, ModelError> feed_features();
  Expected<void, ModelError> decode_gains(NetworkResults& results);
  Expected<void, ModelError> decode_coefs(NetworkResults& results);

  std::vector<float> gains_buffer_;     // erb_dec's mask or the zero mask
  std::vector<Complex> coefs_buffer_;   // df_dec's taps
};

}  // namespace lumo::denoiser
