// Reading the model archive, its checks and messages, and assembling, copying and resetting
// the model.

#include <gtest/gtest.h>

#include <cmath>

#include "lumo/common/log.hpp"
#include "lumo/denoiser/model.hpp"
#include "test_support.hpp"

namespace lumo::denoiser {
namespace {

using log::CaptureSink;
using log::Level;
using testing::bytes_of;
using testing::embedded_member;
using testing::Members;

// Parses the embedded default archive on the first call and returns that same instance on later
// calls. A failed parse throws, so every test that uses it fails at once instead of running on an
// empty archive. Tests that need a changed archive copy it first, as with_config does.
const ModelArchive& embedded_archive() {
  static const ModelArchive a = [] {
    auto r = ModelArchive::embedded_default();
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }();
  return a;
}

// Builds a tar of the members in the given order and gzips it, giving the byte form that
// ModelArchive::from_tar_gz reads.
std::vector<uint8_t> archive_of(const Members& members) { return testing::gzip(testing::make_tar(members)); }

// Copies the four members of the embedded archive under the given path prefix, so prefix "x/"
// gives "x/enc.opl", and then appends the extra members after them.
Members embedded_with(std::string prefix = "", Members extra = {}) {
  Members m;
  for (const char* n : {"enc.opl", "erb_dec.opl", "df_dec.opl", "config.ini"}) m.emplace_back(prefix + n, embedded_member(n));
  for (auto& e : extra) m.push_back(std::move(e));
  return m;
}

// Scans every captured record rather than only the last one, so a warning logged anywhere during a
// call makes the caller's EXPECT_FALSE fail.
bool has_warning(const CaptureSink& sink) {
  for (auto& r : sink.records()) {
    if (r.level <= Level::Warn) return true;
  }
  return false;
}

TEST(VoiceIsolationModel, EmbeddedArchiveHoldsThreeNetworksAndAConfiguration) {
  // Created before the load so that the records the load emits land in it.
  CaptureSink sink;
  auto a = ModelArchive::embedded_default();
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->enc.empty());
  EXPECT_FALSE(a->erb_dec.empty());
  EXPECT_FALSE(a->df_dec.empty());
  // Expected to be true here, in contrast to the later archive in which no member name matches and
  // the flag stays false.
  EXPECT_TRUE(a->precompiled);
  ASSERT_NE(a->config.section("opl"), nullptr);
  // The engine version recorded in the archive must equal this build's kEngineVersion constant.
  EXPECT_EQ(*Ini::get(*a->config.section("opl"), "engine_version"), std::string(kEngineVersion));
  EXPECT_EQ(*Ini::get(*a->config.section("train"), "model"), "deepfilternet3");
  EXPECT_TRUE(sink.contains(Level::Debug, kModelLogTarget, "Loading model DeepFilterNet3_opl.tar.gz"));
  EXPECT_FALSE(has_warning(sink));
}

// Sizes come from the configuration: freq_bins is fft_size / 2 + 1 = 960 / 2 + 1 = 481. The delay
// line holds 7 spectra, which for these values equals df_order + lookahead (5 + 2), while
// df_spectra holds df_order = 5.
TEST(VoiceIsolationModel, EmbeddedModelIsBuiltWithTheConfiguredSizes) {
  CaptureSink sink;
  auto m = VoiceIsolationModel::create(embedded_archive(), RuntimeParams{});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->sr, 48000u);
  EXPECT_EQ(m->fft_size, 960u);
  EXPECT_EQ(m->hop_size, 480u);
  EXPECT_EQ(m->freq_bins, 481u);
  EXPECT_EQ(m->nb_erb, 32u);
  EXPECT_EQ(m->nb_df, 96u);
  EXPECT_EQ(m->df_order, 5u);
  EXPECT_EQ(m->lookahead, 2u);
  // An exact float comparison works here because norm_alpha_from_tau rounds its result, as
  // NormAlphaFromTheTimeConstant shows.
  EXPECT_EQ(m->norm_alpha, 0.99f);
  // Default RuntimeParams give no attenuation limit, so no factor is set at construction.
  EXPECT_FALSE(m->attenuation_factor.has_value());
  EXPECT_EQ(m->delayed_spectra.size(), 7u);
  EXPECT_EQ(m->df_spectra.size(), 5u);
  for (auto& s : m->delayed_spectra) {
    ASSERT_EQ(s.size(), 481u);
    for (auto x : s) ASSERT_EQ(x, Complex{});
  }
  ASSERT_EQ(m->spectral_states.size(), 1u);
  // The ERB normalisation state starts at its ramp, whose first value is -60.
  EXPECT_EQ(m->spectral_states[0].erb_norm_state().front(), -60.f);
  EXPECT_EQ(m->erb_input.size(), 32u);
  EXPECT_EQ(m->cplx_input.size(), 96u);
  EXPECT_EQ(m->quiet_hops, 0u);
  EXPECT_TRUE(sink.contains(Level::Info, kModelLogTarget, "Running with model type deepfilternet3 lookahead 2"));
  EXPECT_TRUE(sink.contains(Level::Info, kModelLogTarget, std::string(kEngineVersion)));
  EXPECT_FALSE(has_warning(sink));
}

// Members placed under "x/" still match by their base names, and an unknown member such as a
// README only causes a warning, not a failed read.
TEST(VoiceIsolationModel, MembersInASubDirectoryAndExtraMembers) {
  CaptureSink sink;
  auto a = ModelArchive::from_tar_gz(archive_of(embedded_with("x/", {{"x/README", bytes_of("hello")}})));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->enc, embedded_archive().enc);
  EXPECT_EQ(a->df_dec, embedded_archive().df_dec);
  EXPECT_TRUE(a->precompiled);
  EXPECT_TRUE(sink.contains(Level::Warn, kModelLogTarget, "Found non-matching item in model tar file: x/README"));
  // A name that only ends with the same letters is not a member name.
  auto b = ModelArchive::from_tar_gz(archive_of({{"xenc.opl", bytes_of("x")}}));
  // The read still succeeds when no member is recognised, so from_tar_gz itself does not require
  // the networks; the flag and the network stay unset.
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->enc.empty());
  EXPECT_FALSE(b->precompiled);
}

// The text of version.txt is logged as the model id. An archive holding only that member reads
// successfully, with empty networks and an empty config.
TEST(VoiceIsolationModel, VersionTextIsLogged) {
  CaptureSink sink;
  auto a = ModelArchive::from_tar_gz(archive_of({{"version.txt", bytes_of("DeepFilterNet3 v0.5")}}));
  ASSERT_TRUE(a);
  EXPECT_TRUE(sink.contains(Level::Info, kModelLogTarget, "Loading model with id: DeepFilterNet3 v0.5"));
  EXPECT_TRUE(a->enc.empty());
  EXPECT_TRUE(a->config.empty());
}

TEST(VoiceIsolationModel, ReadFailures) {
  const auto good = archive_of(embedded_with());
  auto flipped = good;
  // XORs 64 bytes in the middle of the compressed stream. The gzip start still parses, so the
  // failure surfaces later, when an entry is read, as EntryFailed rather than ExtractFailed.
  for (size_t i = good.size() / 2; i < good.size() / 2 + 64; ++i) flipped[i] ^= 0x5A;
  // Keeps only the first third of the stream. Decompression begins but the entries run short,
  // which again gives EntryFailed.
  auto truncated = std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 3);
  auto bad_tar = testing::make_tar({{"config.ini", bytes_of("[df]\n")}});
  // The gzip layer around the tar stays intact, so only the tar reader rejects the header.
  bad_tar[148] ^= 1;  // header checksum
  // 0xE9 followed by an ASCII byte is not a valid UTF-8 sequence, so reading version.txt fails its
  // UTF-8 check.
  const std::vector<uint8_t> latin1 = {'v', 0xE9, '1'};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ModelError::Kind kind;
    const char* message;
  } cases[] = {
      {"not gzip", bytes_of("this is not a gzip stream at all"), ModelError::Kind::ExtractFailed,
       "Could not extract models from tar file."},
      {"corrupt stream", flipped, ModelError::Kind::EntryFailed, "Could not open model tar entry."},
      {"truncated stream", truncated, ModelError::Kind::EntryFailed, "Could not open model tar entry."},
      {"corrupt tar header", testing::gzip(bad_tar), ModelError::Kind::EntryFailed, "Could not open model tar entry."},
      {"config", archive_of({{"config.ini", bytes_of("[df\nsr = 1\n")}}), ModelError::Kind::ConfigUnparsable,
       "Could not load config from tar file."},
      {"version", archive_of({{"version.txt", latin1}}), ModelError::Kind::VersionNotUtf8, "Could not read version.txt"},
  };
  // Compares kind and text only; text excludes the parser detail that message() appends.
  for (auto& c : cases) {
    auto a = ModelArchive::from_tar_gz(c.bytes);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().kind, c.kind) << c.what;
    EXPECT_EQ(a.error().text, c.message) << c.what;
  }
  // Reparses cases[4], the config case, so this depends on the order of the table. message() is
  // text, then ": ", then the parser's detail.
  auto config = ModelArchive::from_tar_gz(cases[4].bytes);
  EXPECT_EQ(config.error().message(), "Could not load config from tar file.: line 1: section header without closing ']'");
}

// The embedded archive with its configuration changed.
ModelArchive with_config(const std::function<void(Ini&)>& change) {
  // Works on a copy of the cached archive, so each change stays out of embedded_archive() and
  // every case gets its own config.
  ModelArchive a = embedded_archive();
  change(a.config);
  return a;
}

TEST(VoiceIsolationModel, ConstructionFailures) {
  RuntimeParams two;
  // The embedded archive reports itself as built for 1 channel, per the expected message, so
  // asking for 2 fails the channel check.
  two.channels = 2;
  ModelArchive onnx = embedded_archive();
  onnx.precompiled = false;
  onnx.config.remove_section("opl");
  ModelArchive broken_net = embedded_archive();
  // Replaces erb_dec with bytes that are not a tar. Loading that network then fails with
  // NetworkLoadFailed, and the low-level reason is kept in cause.
  broken_net.erb_dec = bytes_of("garbage");
  struct Case {
    const char* what;
    ModelArchive archive;
    RuntimeParams params;
    ModelError::Kind kind;
    std::string message;
  } cases[] = {
      {"onnx archive", onnx, {}, ModelError::Kind::NotPrecompiled,
       "This build only loads pre-compiled OPL model archives; loading ONNX archives needs the `onnx` feature."},
      {"no [opl]", with_config([](Ini& c) { c.remove_section("opl"); }), {}, ModelError::Kind::NoOplSection,
       "OPL model archive has no [opl] section in config.ini; re-convert it with df-convert"},
      {"reduce mask", with_config([](Ini& c) { c.set("opl", "reduce_mask", "3"); }), {},
       ModelError::Kind::InvalidReduceMask, "Invalid reduce_mask in [opl] section"},
      {"negative reduce mask", with_config([](Ini& c) { c.set("opl", "reduce_mask", "-1"); }), {},
       ModelError::Kind::InvalidReduceMask, "Invalid reduce_mask in [opl] section"},
      {"channels", embedded_archive(), two, ModelError::Kind::ChannelMismatch,
       "This OPL archive was pre-compiled for 1 channel(s), but 2 were requested. Re-convert the ONNX archive with "
       "`df-convert --n-ch 2` or load an ONNX archive with the `onnx` feature enabled."},
      {"reduce mask with two channels",
       with_config([](Ini& c) {
         // Setting n_ch to 2 lets the channel check pass, so the reduce mask comparison is
         // reached. There, archive value 1 is reported as MAX, while the request from default
         // params is MEAN.
         c.set("opl", "n_ch", "2");
         c.set("opl", "reduce_mask", "1");
       }),
       two, ModelError::Kind::ReduceMaskMismatch,
       "This OPL archive was pre-compiled with reduce_mask MAX, but MEAN was requested. Re-convert the ONNX archive "
       "with df-convert."},
      {"deprecated", with_config([](Ini& c) { c.set("train", "model", "deepfilternet2"); }), {},
       ModelError::Kind::Deprecated, "DeepFilterNet2 models are deprecated. Please use version v0.3.1 for these models."},
      {"unsupported", with_config([](Ini& c) { c.set("train", "model", "rnnoise"); }), {},
       ModelError::Kind::UnsupportedModel, "Unsupported model type rnnoise"},
      {"integer", with_config([](Ini& c) { c.set("df", "sr", "48k"); }), {}, ModelError::Kind::InvalidNumber,
       "invalid digit found in string"},
      {"empty integer", with_config([](Ini& c) { c.set("opl", "n_ch", ""); }), {}, ModelError::Kind::InvalidNumber,
       "cannot parse integer from empty string"},
      {"float", with_config([](Ini& c) { c.set("df", "norm_tau", "one"); }), {}, ModelError::Kind::InvalidNumber,
       "invalid float literal"},
      {"missing [df]", with_config([](Ini& c) { c.remove_section("df"); }), {}, ModelError::Kind::MissingConfig,
       "config.ini has no [df] section"},
      {"missing df_order", with_config([](Ini& c) { c.remove_key("df", "df_order"); }), {},
       ModelError::Kind::MissingConfig, "config.ini has no key df_order in [df]"},
  };
  // Every case must fail, and each must produce its own kind and exact text.
  for (auto& c : cases) {
    auto m = VoiceIsolationModel::create(c.archive, c.params);
    ASSERT_FALSE(m) << c.what;
    EXPECT_EQ(m.error().kind, c.kind) << c.what;
    EXPECT_EQ(m.error().text, c.message) << c.what;
  }
  // Before [opl] is looked at, the ONNX check applies even without the section.
  auto bad = VoiceIsolationModel::create(broken_net, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ModelError::Kind::NetworkLoadFailed);
  // The text names the failing member, the engine version and a re-convert hint, while cause holds
  // the underlying reason separately.
  EXPECT_NE(bad.error().text.find("'erb_dec'"), std::string::npos) << bad.error().text;
  EXPECT_NE(bad.error().text.find(std::string(kEngineVersion)), std::string::npos);
  EXPECT_NE(bad.error().text.find("re-converted with df-convert"), std::string::npos);
  EXPECT_EQ(bad.error().cause, "network member is not a valid tar archive");

  // Networks that load but do not fit the places the frame processing gives them.
  ModelArchive swapped = embedded_archive();
  // Each decoder still parses after the swap, so the failure comes from the check create makes
  // after loading that the networks fit their places.
  std::swap(swapped.erb_dec, swapped.df_dec);
  auto misfit = VoiceIsolationModel::create(swapped, {});
  ASSERT_FALSE(misfit);
  EXPECT_EQ(misfit.error().kind, ModelError::Kind::NetworkLoadFailed);
  EXPECT_NE(misfit.error().text.find("do not fit"), std::string::npos) << misfit.error().text;
}

TEST(VoiceIsolationModel, OptionalKeysAndFallbacks) {
  // With one channel the reduce mask is not compared; df_order falls back to [deepfilternet].
  auto a = with_config([](Ini& c) {
    c.set("opl", "reduce_mask", "1");
    c.remove_key("df", "df_order");
    c.set("deepfilternet", "df_order", "5");
    // A missing n_ch does not stop construction with default params.
    c.remove_key("opl", "n_ch");
    // An explicit norm_alpha is taken as given, here 0.5, instead of a value derived from the time
    // constant.
    c.set("df", "norm_alpha", "0.5");
  });
  auto m = VoiceIsolationModel::create(a, {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->df_order, 5u);
  EXPECT_EQ(m->norm_alpha, 0.5f);
  // The result is MEAN even though the archive holds 1, which the two-channel case reports as MAX:
  // with one channel the requested mask is kept.
  EXPECT_EQ(m->reduce_mask, ReduceMask::MEAN);
}

TEST(VoiceIsolationModel, NormAlphaFromTheTimeConstant) {
  // A hop of 480 at 48000 Hz lasts 0.01 s, so tau = 1 gives exp(-0.01) = 0.99005, which comes back
  // as 0.99.
  EXPECT_EQ(norm_alpha_from_tau(48000, 480, 1.f), 0.99f);
  EXPECT_EQ(norm_alpha_from_tau(48000, 480, 0.1f), 0.905f);   // exp(-0.1) = 0.904837
  EXPECT_EQ(norm_alpha_from_tau(48000, 480, 100.f), 0.9999f);  // 0.99990 rounds to 1 at three decimals
  EXPECT_EQ(norm_alpha_from_tau(48000, 480, 1e9f), 1.f);       // never below 1: the loop is bounded
}

// The factor is 10^(-|dB| / 20), so the sign is ignored: -20 dB and 20 dB both give 0.1, and 6 dB
// gives 0.501. Limits of 100 dB or more, and NaN, leave no factor. 0.005 dB is snapped to exactly
// 1, whereas 0.01 dB already gives 10^(-0.01 / 20) = 0.99885.
TEST(VoiceIsolationModel, AttenuationLimit) {
  // A value copy, so the limits set here do not reach other tests' models.
  VoiceIsolationModel m = testing::embedded_model();
  struct Case {
    float db;
    std::optional<float> factor;
  } cases[] = {{-20.f, 0.1f}, {20.f, 0.1f}, {6.f, 0.50118723f}, {100.f, std::nullopt}, {150.f, std::nullopt},
               {0.005f, 1.f}, {0.01f, 0.99884936f}, {NAN, std::nullopt}};
  // Each call replaces the previous factor on the same model, and a call with 100 dB or NaN clears
  // it.
  for (auto c : cases) {
    m.set_attenuation_limit(c.db);
    ASSERT_EQ(m.attenuation_factor.has_value(), c.factor.has_value()) << c.db;
    if (c.factor) {
      EXPECT_NEAR(*m.attenuation_factor, *c.factor, 1e-6f) << c.db;
    }
  }
  // Created after the loop, so it only holds the records of the two calls below.
  CaptureSink sink;
  m.set_attenuation_limit(0.005f);
  EXPECT_TRUE(sink.contains(Level::Warn, kModelLogTarget, "Attenuation limit too strong. No noise reduction will be performed"));
  m.set_attenuation_limit(12.34f);
  EXPECT_TRUE(sink.contains(Level::Debug, kModelLogTarget, "Setting attenuation limit to 12.3 dB"));
}

TEST(VoiceIsolationModel, AttenuationLimitAtConstruction) {
  CaptureSink sink;
  RuntimeParams p;
  p.attenuation_limit_db = -12.4f;
  auto m = VoiceIsolationModel::create(embedded_archive(), p);
  ASSERT_TRUE(m);
  EXPECT_NEAR(*m->attenuation_factor, std::pow(10.f, -12.4f / 20.f), 1e-6f);
  // The factor uses -12.4 dB, about 0.2399, while the log shows the magnitude rounded to whole
  // decibels.
  EXPECT_TRUE(sink.contains(Level::Info, kModelLogTarget, "Running with an attenuation limit of 12 dB"));
}

TEST(VoiceIsolationModel, CopiesShareNetworksAndResetRestoresTheStart) {
  const VoiceIsolationModel& fresh = testing::embedded_model();
  VoiceIsolationModel m = fresh;
  // Pointer equality: copying the model shares the loaded network instead of duplicating it.
  EXPECT_EQ(m.enc.shared_network().get(), fresh.enc.shared_network().get());
  EXPECT_EQ(m.df_dec.shared_network().get(), fresh.df_dec.shared_network().get());

  // Advance every kind of state.
  std::vector<float> hop(480);
  for (size_t i = 0; i < hop.size(); ++i) hop[i] = std::sin(0.1f * i);
  std::vector<Complex> spec(481);
  m.spectral_states[0].analyse(hop, spec);
  m.spectral_states[0].erb_features(spec, m.norm_alpha, m.erb_input);
  m.delayed_spectra.pop_front();
  // Popping before pushing keeps the delay line at its length of 7 while making its contents
  // differ from the fresh ones.
  m.delayed_spectra.push_back(spec);
  m.quiet_hops = 4;
  testing::Lcg rng(3);
  for (int t = 0; t < 3; ++t) {
    // Three runs on seeded inputs of 32 and 192 values build up streaming history in the encoder,
    // which reset must then clear.
    rng.fill(m.enc.input(0).data(), 32);
    rng.fill(m.enc.input(1).data(), 192);
    m.enc.run();
  }
  // reset reports success through its return value, which must be truthy here.
  ASSERT_TRUE(m.reset());

  EXPECT_EQ(m.quiet_hops, 0u);
  EXPECT_EQ(m.delayed_spectra, fresh.delayed_spectra);
  EXPECT_EQ(m.df_spectra, fresh.df_spectra);
  EXPECT_EQ(m.spectral_states[0].erb_norm_state(), fresh.spectral_states[0].erb_norm_state());
  EXPECT_EQ(m.erb_input, fresh.erb_input);
  // Same input after the reset gives the same spectrum and the same network output as a fresh copy.
  VoiceIsolationModel other = fresh;
  std::vector<Complex> s1(481), s2(481);
  m.spectral_states[0].analyse(hop, s1);
  other.spectral_states[0].analyse(hop, s2);
  EXPECT_EQ(s1, s2);
  // Both models get the same seed, 9, so their inputs are identical and any difference in output
  // could only come from state left over in m.
  for (VoiceIsolationModel* x : {&m, &other}) {
    testing::Lcg r(9);
    r.fill(x->enc.input(0).data(), 32);
    r.fill(x->enc.input(1).data(), 192);
    x->enc.run();
  }
  // Exact equality rather than a tolerance: reset must restore the encoder's state bit for bit.
  for (size_t o = 0; o < m.enc.network().output_count(); ++o) {
    auto a = m.enc.output(o), b = other.enc.output(o);
    ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin())) << o;
  }
}

}  // namespace
}  // namespace lumo::denoiser
