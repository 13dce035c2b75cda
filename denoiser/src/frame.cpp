// What the voice-isolation model does with each 10 ms hop: analysis, the three networks, the
// ERB gains (stage 1), the deep filter over neighbouring hops (stage 2), the attenuation mix and
// synthesis.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lumo/common/format.hpp"
#include "lumo/common/log.hpp"
#include "lumo/denoiser/model.hpp"

namespace lumo::denoiser {

namespace {

constexpr float kQuietPower = 1e-7f;      // mean power below which a hop counts as quiet
constexpr uint64_t kQuietHopsBeforeShortcut = 5;
constexpr float kQuietLsnr = -15.f;       // lsnr reported for a hop answered with zeros
constexpr float kUnprocessedLsnr = 35.f;  // lsnr reported when the limit forbids any reduction
constexpr float kClipLevel = 0.9999f;

Unexpected<ModelError> inference_failed(std::string cause) {
  return unexpected(ModelError{ModelError::Kind::InferenceFailed, "Inference failed", std::move(cause)});
}

Unexpected<ModelError> invalid_frame(std::string text) {
  return unexpected(ModelError{ModelError::Kind::InvalidFrame, std::move(text), {}});
}

// A run whose outputs are not finite numbers cannot be used, and its streaming state is spoilt
// for every later hop: the hop fails instead.
Expected<void, ModelError> check_output(const NetworkRunner& runner, size_t index) {
  for (float v : runner.output(index)) {
    if (!std::isfinite(v)) {
      return inference_failed(lumo::format("network '{}' gave a value that is not finite in its output '{}'",
                                           runner.network().name(), runner.network().output_name(index)));
    }
  }
  return {};
}

// Runs `runner` and checks its first `outputs` outputs.
Expected<void, ModelError> run_checked(NetworkRunner& runner, size_t outputs) {
  runner.run();
  for (size_t i = 0; i < outputs; ++i) {
    if (auto ok = check_output(runner, i); !ok) return ok;
  }
  return {};
}

// One decoder input from an encoder output of the same shape.
void feed(NetworkRunner& to, size_t input, const NetworkRunner& from, size_t output) {
  const std::span<const float> values = from.output(output);
  std::copy(values.begin(), values.end(), to.input(input).begin());
}

std::string one_decimal(float value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%5.1f", static_cast<double>(value));
  return buf;
}

}  // namespace

Expected<float, ModelError> VoiceIsolationModel::process_frame(std::span<const float> input, std::span<float> output) {
  if (auto fits = check_hop(input.size(), output.size()); !fits) return unexpected(std::move(fits).error());

  // 1. Level and quiet check: a run of near-silent hops is answered with zeros, nothing runs.
  if (quiet_hop(input)) {
    std::fill(output.begin(), output.end(), 0.f);
    return kQuietLsnr;
  }

  // 2. Analysis into the spectrum histories.
  push_analysis(input);

  // 3. A limit that forbids any reduction passes the input through.
  if (attenuation_factor && *attenuation_factor == 1.f) {
    std::copy(input.begin(), input.end(), output.begin());
    return kUnprocessedLsnr;
  }

  // 4. The networks' decisions, then the gains (stage 1) and the deep filter (stage 2).
  auto results = run_networks();
  if (!results) return unexpected(std::move(results).error());
  apply_gains(*results);
  if (results->coefs) deep_filter(df_spectra, *results->coefs, nb_df, df_order, freq_bins, current_spectrum);

  // 5. Post filter and the attenuation mix with the noisy spectrum.
  mix(results->lsnr);

  // 6. Synthesis.
  for (uint32_t c = 0; c < channels; ++c) {
    spectral_states[c].synthesise(std::span<Complex>(current_spectrum).subspan(size_t{c} * freq_bins, freq_bins),
                                  output.subspan(size_t{c} * hop_size, hop_size));
  }
  return results->lsnr;
}

Expected<void, ModelError> VoiceIsolationModel::check_hop(size_t input_size, size_t output_size) const {
  const size_t samples = size_t{channels} * hop_size;
  if (input_size != samples || output_size != samples) {
    return invalid_frame(lumo::format("A hop of {} channel(s) holds {} samples, got {} in and {} out", channels,
                                      samples, input_size, output_size));
  }
  if (spectral_states.size() < channels || current_spectrum.size() != size_t{channels} * freq_bins ||
      df_order <= lookahead || delayed_spectra.size() < df_order || df_spectra.size() < df_order) {
    return invalid_frame(
        lumo::format("The model's state does not fit its configuration ({} channel(s))", channels));
  }
  return {};
}

bool VoiceIsolationModel::quiet_hop(std::span<const float> input) {
  float peak = 0.f;
  float power = 0.f;
  for (float x : input) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;  // NaN never compares greater
    power += x * x;
  }
  power /= static_cast<float>(input.size());
  if (power < kQuietPower) {
    ++quiet_hops;
  } else {
    quiet_hops = 0;
  }
  if (quiet_hops > kQuietHopsBeforeShortcut) return true;
  if (peak > kClipLevel) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(peak));
    log::warn(kModelLogTarget, "Possible clipping detected ({}).", std::string_view(buf));
  }
  return false;
}

void VoiceIsolationModel::push_analysis(std::span<const float> input) {
  // The oldest spectra leave both histories; their storage takes the new one.
  Spectrum recycled_delayed = std::move(delayed_spectra.front());
  delayed_spectra.pop_front();
  Spectrum recycled_df = std::move(df_spectra.front());
  df_spectra.pop_front();

  for (uint32_t c = 0; c < channels; ++c) {
    spectral_states[c].analyse(input.subspan(size_t{c} * hop_size, hop_size),
                               std::span<Complex>(current_spectrum).subspan(size_t{c} * freq_bins, freq_bins));
  }
  recycled_delayed.assign(current_spectrum.begin(), current_spectrum.end());
  recycled_df.assign(current_spectrum.begin(), current_spectrum.end());
  delayed_spectra.push_back(std::move(recycled_delayed));
  df_spectra.push_back(std::move(recycled_df));
}

void VoiceIsolationModel::apply_gains(const NetworkResults& results) {
  // Stage 1 on the hop conv_lookahead hops back, in place in the history.
  Spectrum& delayed = delayed_spectra[df_order - 1];
  if (results.gains) {
    const std::span<const float> gains = *results.gains;
    const std::span<const uint32_t> widths = spectral_states[0].erb_widths();
    for (uint32_t c = 0; c < channels; ++c) {
      const size_t row = results.gain_rows < channels ? 0 : c;
      apply_band_gains(widths, std::span<Complex>(delayed).subspan(size_t{c} * freq_bins, freq_bins),
                       gains.subspan(row * nb_erb, nb_erb));
    }
    quiet_hops = 0;
  } else {
    ++quiet_hops;
  }
  std::copy(delayed.begin(), delayed.end(), current_spectrum.begin());
}

void VoiceIsolationModel::mix(float lsnr) {
  const Spectrum& noisy = df_spectra[std::max(df_order, lookahead) - lookahead - 1];
  Spectrum& enhanced = current_spectrum;
  if (post_filter && lsnr >= lsnr_floor_db && lsnr <= lsnr_stage1_max_db) {
    denoiser::post_filter(noisy, enhanced, post_filter_beta);
  }
  if (attenuation_factor) {
    const float f = *attenuation_factor;
    for (size_t i = 0; i < enhanced.size(); ++i) enhanced[i] = enhanced[i] * (1.f - f) + noisy[i] * f;
  }
}

Expected<VoiceIsolationModel::NetworkResults, ModelError> VoiceIsolationModel::run_networks() {
  // 1. Features of the current spectrum, into the encoder.
  if (auto fed = feed_features(); !fed) return unexpected(std::move(fed).error());

  // 2. The encoder, and the stages its lsnr calls for.
  if (auto ok = run_checked(enc, enc.network().output_count()); !ok) return unexpected(std::move(ok).error());
  NetworkResults results;
  results.lsnr = enc.output(kEncLsnr)[0];
  const float lsnr = results.lsnr;
  const bool stage1 = lsnr >= lsnr_floor_db && !(lsnr > lsnr_stage1_max_db);
  const bool stage2 = stage1 && lsnr <= lsnr_stage2_max_db;
  if (log::enabled(log::Level::Trace)) {
    log::trace(kModelLogTarget, "Enhancing frame with lsnr {} dB. Applying stage 1: {} and stage 2: {}.",
               one_decimal(lsnr), stage1, stage2);
  }

  // 3. Stage 1: the ERB decoder's gains, or the zero mask for a hop of nothing but noise.
  if (stage1) {
    if (auto ok = decode_gains(results); !ok) return unexpected(std::move(ok).error());
  } else if (lsnr < lsnr_floor_db) {
    gains_buffer_.assign(size_t{channels} * nb_erb, 0.f);
    results.gain_rows = channels;
    results.gains = std::span<const float>(gains_buffer_);
  }

  // 4. Stage 2: the deep filter's taps.
  if (stage2) {
    if (auto ok = decode_coefs(results); !ok) return unexpected(std::move(ok).error());
  }
  return results;
}

Expected<void, ModelError> VoiceIsolationModel::feed_features() {
  std::span<float> feat_erb = enc.input(kEncFeatErb);
  std::span<float> feat_spec = enc.input(kEncFeatSpec);
  if (feat_erb.size() != size_t{channels} * nb_erb || feat_spec.size() != size_t{channels} * nb_df * 2) {
    return invalid_frame(lumo::format("The networks do not take {} channel(s)", channels));
  }

  for (uint32_t c = 0; c < channels; ++c) {
    const std::span<const Complex> spectrum =
        std::span<const Complex>(current_spectrum).subspan(size_t{c} * freq_bins, freq_bins);
    std::span<float> erb = std::span<float>(erb_input).subspan(size_t{c} * nb_erb, nb_erb);
    std::span<Complex> cplx = std::span<Complex>(cplx_input).subspan(size_t{c} * nb_df, nb_df);
    spectral_states[c].erb_features(spectrum, norm_alpha, erb);
    spectral_states[c].complex_features(spectrum.first(nb_df), norm_alpha, cplx);
    // feat_spec [channels, 2, 1, nb_df]: the real parts, then the imaginary parts.
    std::copy(erb.begin(), erb.end(), feat_erb.begin() + size_t{c} * nb_erb);
    float* re = feat_spec.data() + size_t{c} * 2 * nb_df;
    float* im = re + nb_df;
    for (uint32_t k = 0; k < nb_df; ++k) {
      re[k] = cplx[k].real();
      im[k] = cplx[k].imag();
    }
  }
  return {};
}

Expected<void, ModelError> VoiceIsolationModel::decode_gains(NetworkResults& results) {
  feed(erb_dec, kErbDecEmb, enc, kEncEmb);
  feed(erb_dec, kErbDecE3, enc, kEncE3);
  feed(erb_dec, kErbDecE2, enc, kEncE2);
  feed(erb_dec, kErbDecE1, enc, kEncE1);
  feed(erb_dec, kErbDecE0, enc, kEncE0);
  if (auto ok = run_checked(erb_dec, 1); !ok) return ok;
  const std::span<const float> mask = erb_dec.output(0);
  gains_buffer_.assign(mask.begin(), mask.end());
  results.gain_rows = gains_buffer_.size() / nb_erb;
  results.gains = std::span<const float>(gains_buffer_);
  return {};
}

Expected<void, ModelError> VoiceIsolationModel::decode_coefs(NetworkResults& results) {
  feed(df_dec, kDfDecEmb, enc, kEncEmb);
  feed(df_dec, kDfDecC0, enc, kEncC0);
  if (auto ok = run_checked(df_dec, 1); !ok) return ok;
  const std::span<const float> taps = df_dec.output(0);  // [channels][nb_df][df_order][re, im]
  const size_t count = size_t{channels} * nb_df * df_order;
  if (taps.size() != 2 * count) {
    return invalid_frame(lumo::format("The networks do not take {} channel(s)", channels));
  }
  coefs_buffer_.resize(count);
  for (size_t i = 0; i < count; ++i) coefs_buffer_[i] = Complex(taps[2 * i], taps[2 * i + 1]);
  results.coefs = std::span<const Complex>(coefs_buffer_);
  return {};
}

void VoiceIsolationModel::deep_filter(const std::deque<Spectrum>& df_spectra, std::span<const Complex> coefs,
                                      uint32_t nb_df, uint32_t df_order, uint32_t freq_bins,
                                      std::span<Complex> spectrum) {
  const size_t channels = spectrum.size() / freq_bins;
  for (size_t c = 0; c < channels; ++c) {
    std::fill_n(spectrum.begin() + c * freq_bins, nb_df, Complex{});
  }
  const size_t taps = std::min<size_t>(df_spectra.size(), df_order);
  for (size_t k = 0; k < taps; ++k) {
    const Spectrum& past = df_spectra[k];
    for (size_t c = 0; c < channels; ++c) {
      Complex* out = spectrum.data() + c * freq_bins;
      const Complex* in = past.data() + c * freq_bins;
      const Complex* coef = coefs.data() + c * size_t{nb_df} * df_order + k;
      for (size_t f = 0; f < nb_df; ++f) out[f] += in[f] * coef[f * df_order];
    }
  }
}

}  // namespace lumo::denoiser
