/*
 * Windowed short-time analysis and resynthesis of hop-sized frames with the kiss_fft real FFT, the
 * split of FFT bins into ERB bands, normalised features and gains applied to a spectrum.
 * SpectralState carries the overlap between calls: analyse turns one hop of samples into fft_size
 * / 2 + 1 bins, synthesise turns such a spectrum back into one hop, each in stream order. The
 * feature methods keep exponential running means set up by init_erb_norm_state and
 * init_unit_norm_state; erb_features indexes its state by band, so it needs the first of these
 * beforehand.
 */
#include "lumo/denoiser/spectral.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>

namespace lumo::denoiser {

// The FFT calls reinterpret Complex spans as kiss_fft_cpx, which this check keeps valid.
static_assert(sizeof(Complex) == sizeof(kiss_fft_cpx), "complex layouts must match");

// Band edges are spaced evenly on the ERB scale up to Nyquist and rounded to bins. A band that
// would not exceed min_nb_freqs gets exactly that, and the surplus (carry) is taken from the next
// band. E.g. min 2, edges at bins 1 and 4: band 1 gets 2 with carry 1, band 2 gets 4 - 1 - 1 = 2.
std::vector<uint32_t> erb_band_widths(uint32_t sr, uint32_t fft_size, uint32_t nb_bands, uint32_t min_nb_freqs) {
  const uint32_t nyq = sr / 2;
  const float freq_width = static_cast<float>(sr) / static_cast<float>(fft_size);
  const float erb_high = 9.265f * std::log(1.f + static_cast<float>(nyq) / 228.84552f);
  const float step = erb_high / static_cast<float>(nb_bands);
  std::vector<uint32_t> widths(nb_bands);
  int32_t prev = 0, carry = 0;
  for (uint32_t i = 1; i <= nb_bands; ++i) {
    const float f = (std::exp(static_cast<float>(i) * step / 9.265f) - 1.f) * 228.84552f;
    const int32_t fb = static_cast<int32_t>(std::round(f / freq_width));
    const int32_t n = fb - prev - carry;
    if (n > static_cast<int32_t>(min_nb_freqs)) {
      widths[i - 1] = static_cast<uint32_t>(n);
      carry = 0;
    } else {
      widths[i - 1] = min_nb_freqs;
      carry = static_cast<int32_t>(min_nb_freqs) - n;
    }
    prev = fb;
  }
  // The last band takes one extra bin, then whatever makes the widths sum to fft_size / 2 + 1.
  if (!widths.empty()) {
    widths.back() += 1;
    int64_t sum = 0;
    for (uint32_t w : widths) sum += w;
    const int64_t excess = sum - static_cast<int64_t>(fft_size / 2 + 1);
    if (excess != 0) widths.back() = static_cast<uint32_t>(static_cast<int64_t>(widths.back()) - excess);
  }
  return widths;
}

struct SpectralState::Plans {
  kiss_fftr_cfg forward = nullptr;
  kiss_fftr_cfg inverse = nullptr;
  explicit Plans(uint32_t n) : forward(kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr)),
                               inverse(kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr)) {}
  ~Plans() {
    kiss_fftr_free(forward);
    kiss_fftr_free(inverse);
  }
  Plans(const Plans&) = delete;
  Plans& operator=(const Plans&) = delete;
};

SpectralState::SpectralState(uint32_t sr, uint32_t fft_size, uint32_t hop_size, uint32_t nb_erb,
                             uint32_t min_nb_erb_freqs)
    : sr_(sr), fft_size_(fft_size), hop_size_(hop_size) {
  assert(hop_size * 2 <= fft_size && fft_size % 2 == 0);
  window_.resize(fft_size);
  const double half = fft_size / 2.0;
  for (uint32_t i = 0; i < fft_size; ++i) {
    const double s = std::sin(std::numbers::pi / 2 * (i + 0.5) / half);
    window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
  }
  // E.g. fft_size 960 and hop 480 give 2 * 480 / 960^2 = 1/960.
  window_norm_ = 2.f * static_cast<float>(hop_size) / (static_cast<float>(fft_size) * static_cast<float>(fft_size));
  analysis_memory_.assign(fft_size - hop_size, 0.f);
  synthesis_memory_.assign(fft_size - hop_size, 0.f);
  analysis_buffer_.assign(fft_size, 0.f);
  synthesis_buffer_.assign(fft_size, 0.f);
  spectrum_buffer_.assign(fft_size / 2 + 1, Complex{});
  plans_ = std::make_unique<Plans>(fft_size);
  erb_widths_ = erb_band_widths(sr, fft_size, nb_erb, min_nb_erb_freqs);
}

SpectralState::~SpectralState() = default;
SpectralState::SpectralState(SpectralState&&) noexcept = default;
SpectralState& SpectralState::operator=(SpectralState&&) noexcept = default;

// Copies every buffer and norm state but builds fresh FFT plans, since Plans owns its kiss_fft
// configurations and cannot be copied.
SpectralState::SpectralState(const SpectralState& o)
    : sr_(o.sr_), fft_size_(o.fft_size_), hop_size_(o.hop_size_), window_(o.window_), window_norm_(o.window_norm_),
      analysis_memory_(o.analysis_memory_), synthesis_memory_(o.synthesis_memory_),
      analysis_buffer_(o.analysis_buffer_), synthesis_buffer_(o.synthesis_buffer_),
      spectrum_buffer_(o.spectrum_buffer_), plans_(std::make_unique<Plans>(o.fft_size_)),
      erb_widths_(o.erb_widths_), erb_norm_state_(o.erb_norm_state_), unit_norm_state_(o.unit_norm_state_) {}

SpectralState& SpectralState::operator=(const SpectralState& o) {
  if (this != &o) *this = SpectralState(o);
  return *this;
}

void SpectralState::init_erb_norm_state() {
  const size_t n = erb_widths_.size();
  erb_norm_state_.resize(n);
  // Band means start spread linearly from -60 dB down to -90 dB; a single band starts at -60.
  const float step = n > 1 ? 30.f / static_cast<float>(n - 1) : 0.f;
  for (size_t i = 0; i < n; ++i) erb_norm_state_[i] = -60.f - step * static_cast<float>(i);
}

void SpectralState::init_unit_norm_state(uint32_t nb_df) {
  unit_norm_state_.resize(nb_df);
  // Magnitude means start spread linearly from 0.001 down to 0.0001 over the nb_df bins.
  const float step = nb_df > 1 ? 0.0009f / static_cast<float>(nb_df - 1) : 0.f;
  for (uint32_t i = 0; i < nb_df; ++i) unit_norm_state_[i] = 0.001f - step * static_cast<float>(i);
}

void SpectralState::clear_memories() {
  std::fill(analysis_memory_.begin(), analysis_memory_.end(), 0.f);
  std::fill(synthesis_memory_.begin(), synthesis_memory_.end(), 0.f);
  std::fill(analysis_buffer_.begin(), analysis_buffer_.end(), 0.f);
  std::fill(synthesis_buffer_.begin(), synthesis_buffer_.end(), 0.f);
  std::fill(spectrum_buffer_.begin(), spectrum_buffer_.end(), Complex{});
}

void SpectralState::analyse(std::span<const float> input, std::span<Complex> spectrum) {
  assert(input.size() == hop_size_ && spectrum.size() == freq_bins());
  const size_t m = fft_size_ - hop_size_;
  // The frame is the windowed [last fft_size - hop samples, new hop]; the memory then drops its
  // oldest hop and ends with the new input.
  for (size_t i = 0; i < m; ++i) analysis_buffer_[i] = analysis_memory_[i] * window_[i];
  for (size_t i = 0; i < hop_size_; ++i) analysis_buffer_[m + i] = input[i] * window_[m + i];
  if (m != hop_size_) std::rotate(analysis_memory_.begin(), analysis_memory_.begin() + hop_size_, analysis_memory_.end());
  std::copy(input.begin(), input.end(), analysis_memory_.end() - hop_size_);
  kiss_fftr(plans_->forward, analysis_buffer_.data(), reinterpret_cast<kiss_fft_cpx*>(spectrum.data()));
  for (auto& x : spectrum) x = Complex(x.real() * window_norm_, x.imag() * window_norm_);
}

void SpectralState::synthesise(std::span<Complex> spectrum, std::span<float> output) {
  assert(output.size() == hop_size_ && spectrum.size() == freq_bins());
  const size_t m = fft_size_ - hop_size_;
  kiss_fftri(plans_->inverse, reinterpret_cast<const kiss_fft_cpx*>(spectrum.data()), synthesis_buffer_.data());
  for (size_t i = 0; i < fft_size_; ++i) synthesis_buffer_[i] *= window_[i];
  // The first hop of the windowed inverse plus what earlier frames left for these samples.
  for (size_t i = 0; i < hop_size_; ++i) output[i] = synthesis_buffer_[i] + synthesis_memory_[i];
  const size_t split = m - hop_size_;
  // With split = m - hop > 0 the memory shifts by a hop and adds buffer[hop, m); its last hop
  // becomes buffer[m, N). E.g. N 960, hop 240: memory[0, 480) = old memory[240, 720) + buffer[240,
  // 720), memory[480, 720) = buffer[720, 960). At half overlap it is just buffer[hop, N).
  if (split > 0) {
    std::rotate(synthesis_memory_.begin(), synthesis_memory_.begin() + hop_size_, synthesis_memory_.end());
    for (size_t i = 0; i < split; ++i) synthesis_memory_[i] += synthesis_buffer_[hop_size_ + i];
  }
  for (size_t j = 0; split + j < m; ++j) synthesis_memory_[split + j] = synthesis_buffer_[hop_size_ + split + j];
}

void SpectralState::erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> output) {
  size_t bin = 0;
  for (size_t b = 0; b < erb_widths_.size() && b < output.size(); ++b) {
    const size_t n = erb_widths_[b];
    float power = 0.f;
    for (size_t i = 0; i < n && bin + i < spectrum.size(); ++i) power += std::norm(spectrum[bin + i]);
    bin += n;
    power /= static_cast<float>(n);
    // Mean band power in dB, -100 dB for a silent band. The running mean, where alpha weighs the
    // old value, is updated first; the output is the distance from it divided by 40.
    const float db = 10.f * std::log10(power + 1e-10f);
    erb_norm_state_[b] = db * (1.f - alpha) + erb_norm_state_[b] * alpha;
    output[b] = (db - erb_norm_state_[b]) / 40.f;
  }
}

void SpectralState::complex_features(std::span<const Complex> spectrum, float alpha, std::span<Complex> output) {
  // Only bins present in the spectrum, the output and the state are processed; without
  // init_unit_norm_state, none are.
  const size_t n = std::min({spectrum.size(), output.size(), unit_norm_state_.size()});
  for (size_t k = 0; k < n; ++k) {
    float& s = unit_norm_state_[k];
    s = std::abs(spectrum[k]) * (1.f - alpha) + s * alpha;
    const float d = std::sqrt(s);
    output[k] = Complex(spectrum[k].real() / d, spectrum[k].imag() / d);
  }
}

void apply_band_gains(std::span<const uint32_t> erb_widths, std::span<Complex> spectrum, std::span<const float> gains) {
  size_t bin = 0;
  const size_t bands = std::min(erb_widths.size(), gains.size());
  for (size_t b = 0; b < bands; ++b) {
    // Bands scale their bins in order from bin 0; bins past the last band with a gain are left
    // unchanged.
    for (size_t i = 0; i < erb_widths[b] && bin < spectrum.size(); ++i, ++bin) {
      spectrum[bin] = Complex(spectrum[bin].real() * gains[b], spectrum[bin].imag() * gains[b]);
    }
  }
}

void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta) {
  constexpr float kHalfPi = 1.5707964f;
  const size_t n = std::min(noisy.size(), enhanced.size());
  for (size_t i = 0; i < n; ++i) {
    float g = std::abs(enhanced[i]) / (std::abs(noisy[i]) + 1e-12f);
    g = std::clamp(g, 1e-12f, 1.f);
    const float g_sin = g * std::sin(g * kHalfPi);
    // ratio is 1 / sin(g * pi / 2), so the factor is 1 at g = 1 and shrinks with g; e.g. beta
    // 0.02, g 0.5: ratio^2 = 2, factor 1.02 / 1.04 ≈ 0.98.
    const float ratio = g / g_sin;
    const float factor = (beta + 1.f) / (1.f + beta * ratio * ratio);
    enhanced[i] = Complex(enhanced[i].real() * factor, enhanced[i].imag() * factor);
  }
}

}  // namespace lumo::denoiser
