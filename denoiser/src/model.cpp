/*
 * Loads a denoising model from a gzip-compressed tar archive and builds a VoiceIsolationModel from
 * it. from_tar_gz sorts the archive's entries by path suffix into three network blobs, a parsed
 * config.ini and a flag for pre-compiled networks. create then runs a fixed chain in which each
 * step returns at its first error. The chain checks the config sections, matches the [opl] section
 * against the runtime parameters and loads the three networks with one shared weight-read mode. It
 * then reads the frame sizes and normalisation decay, applies the attenuation limit, checks the
 * model type and checks that the networks' ports fit the sizes, before sizing per-channel state
 * and buffers. reset and init_buffers reuse those sizes, so both depend on create having filled
 * them.
 */
#include "lumo/denoiser/model.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "archive/gzip.hpp"
#include "archive/tar.hpp"
#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/common/utf8.hpp"

namespace lumo::denoiser {

namespace {

using Kind = ModelError::Kind;

// Wraps a ModelError in the unexpected form that every helper here returns. `cause` carries a
// nested error's message, such as the Ini parse error or the network loader's error, and stays
// empty otherwise.
Unexpected<ModelError> fail(Kind kind, std::string text, std::string cause = {}) {
  return unexpected(ModelError{kind, std::move(text), std::move(cause)});
}

// Formats with a fixed number of decimals, so fixed(12.34, 1) gives "12.3". Both callers pass
// values below 100, which fit the 64-byte buffer.
std::string fixed(double value, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return buf;
}

// Unsigned decimal: an optional leading '+', then digits only.
Expected<uint64_t, ModelError> parse_unsigned(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail(Kind::InvalidNumber, "cannot parse integer from empty string");
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(Kind::InvalidNumber, "invalid digit found in string");
    // Rejects a digit before the multiply-and-add could wrap, since v * 10 + d <= max exactly when
    // v <= (max - d) / 10. With v = 1844674407370955161, digit 5 still fits (the result is the
    // maximum), while digit 6 fails.
    if (v > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) {
      return fail(Kind::InvalidNumber, "number too large to fit in target type");
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

// Accumulates the magnitude in 64 bits and stops once it passes 2^31, so the loop cannot overflow.
// A magnitude of exactly 2^31 is allowed through, so "-2147483648" parses, while "2147483648" is
// caught by the check after the sign is applied. "-0" gives 0.
Expected<int32_t, ModelError> parse_i32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail(Kind::InvalidNumber, "cannot parse integer from empty string");
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail(Kind::InvalidNumber, "invalid digit found in string");
    v = v * 10 + (c - '0');
    if (v > int64_t{1} << 31) {
      return fail(Kind::InvalidNumber, neg ? "number too small to fit in target type" : "number too large to fit in target type");
    }
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return fail(Kind::InvalidNumber, "number too large to fit in target type");
  return static_cast<int32_t>(v);
}

Expected<float, ModelError> parse_f32(const std::string& s) {
  if (s.empty()) return fail(Kind::InvalidNumber, "cannot parse float from empty string");
  // strtof would skip leading whitespace, so it is refused here. Trailing whitespace is refused by
  // the check that the whole string was consumed.
  if (std::isspace(static_cast<unsigned char>(s.front()))) return fail(Kind::InvalidNumber, "invalid float literal");
  const char* begin = s.c_str();
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(begin, &end);
  // Hexadecimal floats are C's extension, not decimal text.
  if (end != begin + s.size() || s.find_first_of("xX") != std::string::npos) {
    return fail(Kind::InvalidNumber, "invalid float literal");
  }
  return v;
}

// Narrows the 64-bit result, so "4294967296" fails here even though parse_unsigned accepts it.
Expected<uint32_t, ModelError> parse_u32(std::string_view s) {
  auto v = parse_unsigned(s);
  if (!v) return unexpected(std::move(v).error());
  if (*v > std::numeric_limits<uint32_t>::max()) return fail(Kind::InvalidNumber, "number too large to fit in target type");
  return static_cast<uint32_t>(*v);
}

}  // namespace

// A value outside the three enumerators falls out of the switch and is named "NONE".
std::string_view reduce_mask_name(ReduceMask mask) {
  switch (mask) {
    case ReduceMask::NONE: return "NONE";
    case ReduceMask::MAX: return "MAX";
    case ReduceMask::MEAN: return "MEAN";
  }
  return "NONE";
}

// ---- the archive ----

Expected<ModelArchive, ModelError> ModelArchive::from_tar_gz(std::span<const uint8_t> bytes) {
  // Only input that is not gzip at all stops here. A corrupt stream still has its decoded part
  // scanned below.
  GunzipResult raw = gunzip(bytes);
  if (raw.status == GunzipResult::Status::NotGzip) {
    return fail(Kind::ExtractFailed, "Could not extract models from tar file.");
  }
  ModelArchive archive;
  TarReader tar(raw.data);
  // The corruption is reported only after the loop. As a result, an unparsable config or a
  // non-UTF-8 version in the readable part is reported first.
  const bool stream_corrupt = raw.status == GunzipResult::Status::Corrupt;
  auto entry_failed = [] { return fail(Kind::EntryFailed, "Could not open model tar entry."); };
  // Entries are matched by the end of their path. A later entry with the same suffix replaces the
  // earlier bytes or config, and unmatched entries are only logged.
  while (auto entry = tar.next()) {
    const std::string& path = entry->path;
    auto copy = [&](std::vector<uint8_t>& into) { into.assign(entry->data.begin(), entry->data.end()); };
    if (path_ends_with(path, "enc.onnx") || path_ends_with(path, "enc.opl")) {
      copy(archive.enc);
      // The flag is only ever set, never cleared, so a later enc.onnx entry does not undo an
      // earlier enc.opl entry.
      if (path_ends_with(path, "enc.opl")) archive.precompiled = true;
    } else if (path_ends_with(path, "erb_dec.onnx") || path_ends_with(path, "erb_dec.opl")) {
      copy(archive.erb_dec);
    } else if (path_ends_with(path, "df_dec.onnx") || path_ends_with(path, "df_dec.opl")) {
      copy(archive.df_dec);
    } else if (path_ends_with(path, "config.ini")) {
      // The entry bytes are viewed as text without a copy, and the parser's error becomes the
      // cause.
      auto ini = Ini::parse(std::string_view(reinterpret_cast<const char*>(entry->data.data()), entry->data.size()));
      if (!ini) return fail(Kind::ConfigUnparsable, "Could not load config from tar file.", ini.error());
      archive.config = std::move(*ini);
    } else if (path_ends_with(path, "version.txt")) {
      const std::string_view version(reinterpret_cast<const char*>(entry->data.data()), entry->data.size());
      if (!is_valid_utf8(version)) return fail(Kind::VersionNotUtf8, "Could not read version.txt");
      // The version text is only validated and logged, never stored in the archive.
      log::info(kModelLogTarget, "Loading model with id: {}", version);
    } else {
      log::warn(kModelLogTarget, "Found non-matching item in model tar file: {}", path);
    }
  }
  // Corrupt or truncated data, in the compressed stream or in the tar records.
  if (tar.failed() || stream_corrupt) return entry_failed();
  return archive;
}

// Keeps the inner error's kind but replaces its text, moving the inner message into the cause.
Expected<ModelArchive, ModelError> ModelArchive::embedded_default() {
  log::debug(kModelLogTarget, "Loading model {}", kEmbeddedArchiveName);
  auto archive = from_tar_gz(embedded_archive_bytes());
  if (!archive) return fail(archive.error().kind, "Could not load model config", archive.error().message());
  return archive;
}

// ---- construction ----

float norm_alpha_from_tau(uint32_t sr, uint32_t hop_size, float norm_tau) {
  // The decay is a = exp(-(hop/sr)/tau). With sr 48000, hop 480 and tau 1, dt is 0.01 and a is
  // about 0.99005, which rounds to 0.990 at three decimals. With tau 100, a is about 0.99990:
  // three decimals give 1.000, so four decimals are used, giving 0.9999. A negative tau gives a
  // value above 1, which is returned unrounded.
  const float dt = static_cast<float>(hop_size) / static_cast<float>(sr);
  const float a = std::exp(-dt / norm_tau);
  // Round to the fewest decimals (at least three) that keep the decay below 1. A decay that
  // rounds to 1 at every precision a float can hold is returned as it is.
  float scale = 1000.f;
  for (int p = 3; p <= 12; ++p, scale *= 10.f) {
    const float r = std::round(a * scale) / scale;
    if (r < 1.f) return r;
  }
  return a;
}

// A cache size of 0 always selects Cached. Otherwise, for example, 3 MiB of weights with a 2 MiB
// cache selects Streamed.
WeightReads weight_reads_for(size_t weight_bytes, size_t cache_bytes) {
  return cache_bytes != 0 && weight_bytes > cache_bytes ? WeightReads::Streamed : WeightReads::Cached;
}

// Adds the network's name and the engine version that compiled it to the loader's error, keeping
// the loader's message as the cause.
Expected<std::shared_ptr<const Network>, ModelError> load_precompiled_network(std::string_view engine_version,
                                                                              std::string_view name,
                                                                              std::span<const uint8_t> bytes,
                                                                              KernelIsa isa, WeightReads reads) {
  auto net = load_network(bytes, isa, reads);
  if (!net) {
    return fail(Kind::NetworkLoadFailed,
                lumo::format("Could not load the pre-compiled network '{}' of an OPL archive made by engine {}; "
                             "if the engine has changed, the OPL archives must be re-converted with df-convert",
                             name, engine_version),
                net.error().message());
  }
  return std::move(*net);
}

// Only the three runners are set here. Sizes, settings and buffers are filled in by create.
VoiceIsolationModel::VoiceIsolationModel(NetworkRunner e, NetworkRunner r, NetworkRunner d)
    : enc(std::move(e)), erb_dec(std::move(r)), df_dec(std::move(d)) {}

// Uses the sizes read from config, so it may only be called after read_sizes has run. Both
// normalisation states start initialised.
SpectralState VoiceIsolationModel::new_spectral_state() const {
  SpectralState s(sr, fft_size, hop_size, nb_erb, min_nb_erb_freqs);
  s.init_erb_norm_state();
  s.init_unit_norm_state(nb_df);
  return s;
}

namespace {

// The sections every archive needs, found once.
struct ConfigSections {
  const Ini::Section* deepfilternet = nullptr;
  const Ini::Section* df = nullptr;
  const Ini::Section* opl = nullptr;
};

// The archive has the sections the model reads and holds pre-compiled networks.
Expected<ConfigSections, ModelError> check_archive(const ModelArchive& archive) {
  ConfigSections sections;
  sections.deepfilternet = archive.config.section("deepfilternet");
  sections.df = archive.config.section("df");
  if (!sections.deepfilternet) return fail(Kind::MissingConfig, "config.ini has no [deepfilternet] section");
  if (!sections.df) return fail(Kind::MissingConfig, "config.ini has no [df] section");
  if (!archive.precompiled) {
    return fail(Kind::NotPrecompiled,
                "This build only loads pre-compiled OPL model archives; loading ONNX archives needs the `onnx` "
                "feature.");
  }
  sections.opl = archive.config.section("opl");
  if (!sections.opl) {
    return fail(Kind::NoOplSection, "OPL model archive has no [opl] section in config.ini; re-convert it with df-convert");
  }
  return sections;
}

// Returns a copy of the key's text, or the fallback when the key is absent.
std::string text_or(const Ini::Section& s, std::string_view key, std::string_view fallback) {
  const std::string* v = Ini::get(s, key);
  return v ? *v : std::string(fallback);
}

// [opl]: the networks must have been compiled for the channel count (and, with more than one
// channel, the reduce mask) requested. Returns the version of the engine that compiled them.
Expected<std::string, ModelError> read_opl_section(const Ini::Section& opl, const RuntimeParams& params) {
  // A missing n_ch means one channel and a missing reduce_mask means 0. Values 0 to 2 are cast
  // straight to ReduceMask, and any other value is refused.
  auto n_ch = parse_unsigned(text_or(opl, "n_ch", "1"));
  if (!n_ch) return unexpected(std::move(n_ch).error());
  auto mask_value = parse_i32(text_or(opl, "reduce_mask", "0"));
  if (!mask_value) return unexpected(std::move(mask_value).error());
  if (*mask_value < 0 || *mask_value > 2) return fail(Kind::InvalidReduceMask, "Invalid reduce_mask in [opl] section");
  const auto archive_mask = static_cast<ReduceMask>(*mask_value);
  std::string engine_version = text_or(opl, "engine_version", "unknown");
  log::info(kModelLogTarget, "Loading pre-compiled OPL model (compiled by engine {}, running engine {})",
            engine_version, kEngineVersion);
  if (*n_ch != params.channels) {
    return fail(Kind::ChannelMismatch,
                lumo::format("This OPL archive was pre-compiled for {} channel(s), but {} were requested. Re-convert "
                             "the ONNX archive with `df-convert --n-ch {}` or load an ONNX archive with the `onnx` "
                             "feature enabled.",
                             *n_ch, params.channels, params.channels));
  }
  // With a single channel the archive's mask is not compared, so any stored mask is accepted.
  if (params.channels > 1 && archive_mask != params.reduce_mask) {
    return fail(Kind::ReduceMaskMismatch,
                lumo::format("This OPL archive was pre-compiled with reduce_mask {}, but {} was requested. "
                             "Re-convert the ONNX archive with df-convert.",
                             reduce_mask_name(archive_mask), reduce_mask_name(params.reduce_mask)));
  }
  return engine_version;
}

struct ModelNetworks {
  std::shared_ptr<const Network> enc, erb_dec, df_dec;
};

Expected<ModelNetworks, ModelError> load_networks(const ModelArchive& archive, std::string_view engine_version,
                                                  KernelIsa isa) {
  // Every hop runs through all three networks' weights: when they cannot stay in the last-level
  // cache, streaming them keeps everything else there.
  const WeightReads reads =
      weight_reads_for(archive.enc.size() + archive.erb_dec.size() + archive.df_dec.size(), last_level_cache_bytes());
  // The networks load in this order and loading stops at the first failure, so later networks are
  // not attempted.
  auto enc = load_precompiled_network(engine_version, "enc", archive.enc, isa, reads);
  if (!enc) return unexpected(std::move(enc).error());
  auto erb_dec = load_precompiled_network(engine_version, "erb_dec", archive.erb_dec, isa, reads);
  if (!erb_dec) return unexpected(std::move(erb_dec).error());
  auto df_dec = load_precompiled_network(engine_version, "df_dec", archive.df_dec, isa, reads);
  if (!df_dec) return unexpected(std::move(df_dec).error());
  return ModelNetworks{std::move(*enc), std::move(*erb_dec), std::move(*df_dec)};
}

// A whole number of `section` (or, when `fallback` is given and `section` lacks it, of the
// fallback section).
Expected<uint32_t, ModelError> read_u32_key(const Ini::Section& s, std::string_view section, std::string_view name,
                                            const Ini::Section* fallback) {
  // The primary section wins and the fallback is consulted only when the key is absent. The
  // missing-key error names only the primary section, and parse errors carry no key name.
  const std::string* v = Ini::get(s, name);
  if (!v && fallback) v = Ini::get(*fallback, name);
  if (!v) return fail(Kind::MissingConfig, lumo::format("config.ini has no key {} in [{}]", name, section));
  return parse_u32(*v);
}

// The sizes of the spectral frames and the networks' lookahead, from [df] and [deepfilternet];
// they must be ones the spectral code and the networks can work with.
Expected<void, ModelError> read_sizes(VoiceIsolationModel& m, const ConfigSections& sections) {
  // df_order and df_lookahead fall back to [deepfilternet], and conv_lookahead is read only from
  // there. Keys are read in table order, so a failure leaves earlier fields of `m` written; create
  // then discards `m`.
  const Ini::Section* df = sections.df;
  const Ini::Section* dfn = sections.deepfilternet;
  struct Field {
    uint32_t* into;
    const Ini::Section* section;
    std::string_view section_name;
    std::string_view name;
    const Ini::Section* fallback;
  };
  const Field fields[] = {
      {&m.sr, df, "df", "sr", nullptr},
      {&m.hop_size, df, "df", "hop_size", nullptr},
      {&m.fft_size, df, "df", "fft_size", nullptr},
      {&m.min_nb_erb_freqs, df, "df", "min_nb_erb_freqs", nullptr},
      {&m.nb_erb, df, "df", "nb_erb", nullptr},
      {&m.nb_df, df, "df", "nb_df", nullptr},
      {&m.df_order, df, "df", "df_order", dfn},
      {&m.conv_lookahead, dfn, "deepfilternet", "conv_lookahead", nullptr},
      {&m.df_lookahead, df, "df", "df_lookahead", dfn},
  };
  for (const Field& f : fields) {
    auto v = read_u32_key(*f.section, f.section_name, f.name, f.fallback);
    if (!v) return unexpected(std::move(v).error());
    *f.into = *v;
  }
  // With fft_size 960 and hop_size 480, hop*2 = 960 passes and nb_df may be at most 481. An odd
  // fft_size is refused. An fft_size of 0 is also refused, because hop_size >= 1 makes hop*2 > 0.
  // min_nb_erb_freqs and both lookaheads are accepted with any value.
  if (m.sr == 0 || m.hop_size == 0 || m.fft_size % 2 != 0 || m.hop_size * 2 > m.fft_size || m.nb_erb == 0 ||
      m.nb_df == 0 || m.nb_df > m.fft_size / 2 + 1 || m.df_order == 0) {
    return fail(Kind::MissingConfig, "config.ini has inconsistent [df] sizes");
  }
  return {};
}

// The decay of the feature normalisation: norm_alpha as written, or from norm_tau.
Expected<float, ModelError> read_norm_alpha(const Ini::Section& df, uint32_t sr, uint32_t hop_size) {
  // An explicit norm_alpha takes precedence over norm_tau and is used as parsed, without the
  // rounding that norm_alpha_from_tau applies.
  if (const std::string* alpha = Ini::get(df, "norm_alpha")) return parse_f32(*alpha);
  const std::string* tau = Ini::get(df, "norm_tau");
  if (!tau) return fail(Kind::MissingConfig, "config.ini has no key norm_tau in [df]");
  auto v = parse_f32(*tau);
  if (!v) return unexpected(std::move(v).error());
  return norm_alpha_from_tau(sr, hop_size, *v);
}

// The sign of the limit is ignored, so -12 and 12 both give 10^(-0.6), about 0.251. Values outside
// [0.01, 100) are passed to set_attenuation_limit, which handles NaN, no limit and too-strong
// limits.
void apply_attenuation_limit(VoiceIsolationModel& m, float limit_db) {
  const float limit = std::fabs(limit_db);
  if (limit >= 0.01f && limit < 100.f) {
    m.attenuation_factor = std::pow(10.f, -limit / 20.f);
    log::info(kModelLogTarget, "Running with an attenuation limit of {} dB", fixed(limit, 0));
  } else {
    m.set_attenuation_limit(limit_db);
  }
}

// [train] model: only DeepFilterNet3 runs here.
Expected<std::string, ModelError> read_model_type(const Ini& config) {
  // The name is compared case-sensitively, and deepfilternet2 gets its own Deprecated error.
  const Ini::Section* train = config.section("train");
  if (!train) return fail(Kind::MissingConfig, "config.ini has no [train] section");
  const std::string* model = Ini::get(*train, "model");
  if (!model) return fail(Kind::MissingConfig, "config.ini has no key model in [train]");
  if (*model == "deepfilternet2") {
    return fail(Kind::Deprecated, "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models.");
  }
  if (*model != "deepfilternet3") return fail(Kind::UnsupportedModel, lumo::format("Unsupported model type {}", *model));
  return *model;
}

// An input or output a network must have: its name and its element count (0: any).
struct Port {
  const char* name;
  size_t size;
};

// An empty shape counts as one element.
size_t element_count(const std::vector<int>& shape) {
  size_t n = 1;
  for (int d : shape) n *= static_cast<size_t>(d);
  return n;
}

// `n` has exactly these inputs and outputs, in this order.
bool has_ports(const Network& n, std::initializer_list<Port> ins, std::initializer_list<Port> outs) {
  if (n.input_count() != ins.size() || n.output_count() != outs.size()) return false;
  size_t i = 0;
  for (const Port& p : ins) {
    if (n.input_name(i) != p.name || (p.size && element_count(n.input_shape(i)) != p.size)) return false;
    ++i;
  }
  i = 0;
  for (const Port& p : outs) {
    if (n.output_name(i) != p.name || (p.size && element_count(n.output_shape(i)) != p.size)) return false;
    ++i;
  }
  return true;
}

// The networks take and give what the frame processing feeds and reads: the encoder the
// model's features, the decoders the encoder's outputs.
bool network_ports_fit(const VoiceIsolationModel& m) {
  // The encoder takes nb_erb elements of feat_erb and twice nb_df elements of feat_spec, and its
  // lsnr output has one element.
  const Network& e = m.enc.network();
  if (!has_ports(e, {{"feat_erb", m.nb_erb}, {"feat_spec", 2 * size_t{m.nb_df}}},
                 {{"e0", 0}, {"e1", 0}, {"e2", 0}, {"e3", 0}, {"emb", 0}, {"c0", 0}, {"lsnr", 1}})) {
    return false;
  }
  // out(i) reads the element count of encoder output i. The check above has already fixed the
  // names and order of those outputs.
  auto out = [&](size_t i) { return element_count(e.output_shape(i)); };
  return has_ports(m.erb_dec.network(),
                   {{"emb", out(kEncEmb)}, {"e3", out(kEncE3)}, {"e2", out(kEncE2)}, {"e1", out(kEncE1)}, {"e0", out(kEncE0)}},
                   {{"m", m.nb_erb}}) &&
         has_ports(m.df_dec.network(), {{"emb", out(kEncEmb)}, {"c0", out(kEncC0)}},
                   {{"coefs", size_t{m.nb_df} * m.df_order * 2}});
}

}  // namespace

// The order of steps matters. read_norm_alpha needs sr and hop_size from read_sizes.
// network_ports_fit needs nb_erb, nb_df and df_order. init_buffers needs channels, freq_bins and
// lookahead, which are all set before it runs.
Expected<VoiceIsolationModel, ModelError> VoiceIsolationModel::create(const ModelArchive& archive,
                                                                     const RuntimeParams& params, KernelIsa isa) {
  auto sections = check_archive(archive);
  if (!sections) return unexpected(std::move(sections).error());
  auto engine_version = read_opl_section(*sections->opl, params);
  if (!engine_version) return unexpected(std::move(engine_version).error());
  auto networks = load_networks(archive, *engine_version, isa);
  if (!networks) return unexpected(std::move(networks).error());

  VoiceIsolationModel m{NetworkRunner{networks->enc}, NetworkRunner{networks->erb_dec},
                        NetworkRunner{networks->df_dec}};
  auto sizes = read_sizes(m, *sections);
  if (!sizes) return unexpected(std::move(sizes).error());
  auto norm_alpha = read_norm_alpha(*sections->df, m.sr, m.hop_size);
  if (!norm_alpha) return unexpected(std::move(norm_alpha).error());
  m.norm_alpha = *norm_alpha;
  apply_attenuation_limit(m, params.attenuation_limit_db);
  // For example, an fft_size of 960 gives 481 bins.
  m.freq_bins = m.fft_size / 2 + 1;

  auto model = read_model_type(archive.config);
  if (!model) return unexpected(std::move(model).error());
  if (!network_ports_fit(m)) {
    return fail(Kind::NetworkLoadFailed,
                lumo::format("The networks of the OPL archive made by engine {} do not fit its configuration; "
                             "re-convert the OPL archives with df-convert",
                             *engine_version));
  }

  // The larger of the two lookaheads is used, so df_lookahead 2 and conv_lookahead 0 give 2.
  m.lookahead = std::max(m.df_lookahead, m.conv_lookahead);
  log::info(kModelLogTarget, "Running with model type {} lookahead {}", *model, m.lookahead);

  m.channels = static_cast<uint32_t>(params.channels);
  // One state is added here, and init_buffers adds more until there is one per channel.
  m.spectral_states.push_back(m.new_spectral_state());
  m.quiet_hops = 0;
  m.post_filter_beta = params.post_filter_beta;
  m.lsnr_floor_db = params.lsnr_floor_db;
  m.lsnr_stage1_max_db = params.lsnr_stage1_max_db;
  m.lsnr_stage2_max_db = params.lsnr_stage2_max_db;
  m.post_filter = params.post_filter;
  m.reduce_mask = params.reduce_mask;
  m.init_buffers();
  return m;
}

// Each buffered frame holds channels * freq_bins complex zeros. With 2 channels and 481 bins a
// frame has 962 entries. conv_lookahead 2 with df_order 5 gives 7 delayed frames, and lookahead 2
// with df_order 5 gives 5 df frames. spectral_states only grows here, so existing states are kept.
void VoiceIsolationModel::init_buffers() {
  delayed_spectra.clear();
  df_spectra.clear();
  const size_t spectrum_size = size_t{channels} * freq_bins;
  for (uint32_t i = 0; i < conv_lookahead + df_order; ++i) delayed_spectra.emplace_back(spectrum_size, Complex{});
  for (uint32_t i = 0; i < std::max(lookahead, df_order); ++i) df_spectra.emplace_back(spectrum_size, Complex{});
  while (spectral_states.size() < channels) spectral_states.push_back(new_spectral_state());
  current_spectrum.assign(spectrum_size, Complex{});
  erb_input.assign(size_t{channels} * nb_erb, 0.f);
  cplx_input.assign(size_t{channels} * nb_df, Complex{});
}

// The sign is ignored. NaN and limits of 100 dB or more empty the factor; only NaN is logged.
// Limits below 0.01 dB set the factor to 1. Otherwise the factor is 10^(-l/20), so 6 dB gives
// about 0.501. Infinity counts as 100 dB or more.
void VoiceIsolationModel::set_attenuation_limit(float db) {
  const float l = std::fabs(db);
  if (std::isnan(l)) {
    // Not a limit at all: keep full noise reduction rather than spread NaN through the audio.
    attenuation_factor.reset();
    log::warn(kModelLogTarget, "Ignoring an attenuation limit that is not a number");
  } else if (l >= 100.f) {
    attenuation_factor.reset();
  } else if (l < 0.01f) {
    attenuation_factor = 1.f;
    log::warn(kModelLogTarget, "Attenuation limit too strong. No noise reduction will be performed");
  } else {
    log::debug(kModelLogTarget, "Setting attenuation limit to {} dB", fixed(l, 1));
    attenuation_factor = std::pow(10.f, -l / 20.f);
  }
}

// Restores the per-stream state while keeping the loaded networks and the settings, including
// attenuation_factor. In this code the result is always success.
Expected<void, ModelError> VoiceIsolationModel::reset() {
  for (SpectralState& s : spectral_states) {
    s.clear_memories();
    s.init_erb_norm_state();
    s.init_unit_norm_state(nb_df);
  }
  enc.reset();
  erb_dec.reset();
  df_dec.reset();
  quiet_hops = 0;
  init_buffers();
  return {};
}

}  // namespace lumo::denoiser
