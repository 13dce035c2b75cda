#pragma once
// Per-channel short-time spectral state of the voice-isolation model and the primitives that
// work on spectra: STFT analysis and synthesis (sine-of-sine window, 50 % overlap), ERB band
// widths, the two running feature normalisations, band gains and the post filter.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace lumo::denoiser {

using Complex = std::complex<float>;

// Bins per ERB band, lowest band first; they always add up to fft_size / 2 + 1.
std::vector<uint32_t> erb_band_widths(uint32_t sr, uint32_t fft_size, uint32_t nb_bands, uint32_t min_nb_freqs);

class SpectralState {
 public:
  // Requires hop_size * 2 <= fft_size, fft_size even. The normalisation states start empty
  // (see init_erb_norm_state / init_unit_norm_state).
  SpectralState(uint32_t sr, uint32_t fft_size, uint32_t hop_size, uint32_t nb_erb, uint32_t min_nb_erb_freqs);
  ~SpectralState();
  SpectralState(const SpectralState& other);
  SpectralState& operator=(const SpectralState& other);
  SpectralState(SpectralState&&) noexcept;
  SpectralState& operator=(SpectralState&&) noexcept;

  uint32_t sr() const { return sr_; }
  uint32_t fft_size() const { return fft_size_; }
  uint32_t hop_size() const { return hop_size_; }
  uint32_t freq_bins() const { return fft_size_ / 2 + 1; }
  const std::vector<float>& window() const { return window_; }
  float window_norm() const { return window_norm_; }
  const std::vector<uint32_t>& erb_widths() const { return erb_widths_; }
  const std::vector<float>& erb_norm_state() const { return erb_norm_state_; }
  const std::vector<float>& unit_norm_state() const { return unit_norm_state_; }

  // From -60 dB down to -90 dB in nb_erb equal steps.
  void init_erb_norm_state();
  // From 0.001 down to 0.0001 in nb_df equal steps.
  void init_unit_norm_state(uint32_t nb_df);
  // Zero memories and working buffers (window, widths and plans stay).
  void clear_memories();

  // One hop of hop_size samples into freq_bins bins.
  void analyse(std::span<const float> input, std::span<Complex> spectrum);
  // freq_bins bins into one hop; `spectrum` may be overwritten.
  void synthesise(std::span<Complex> spectrum, std::span<float> output);

  // Normalised band levels (nb_erb values) of a spectrum; updates the ERB normalisation.
  void erb_features(std::span<const Complex> spectrum, float alpha, std::span<float> output);
  // Unit-normalised first nb_df bins; updates the unit normalisation.
  void complex_features(std::span<const Complex> spectrum, float alpha, std::span<Complex> output);

 private:
  struct Plans;
  uint32_t sr_, fft_size_, hop_size_;
  std::vector<float> window_;
  float window_norm_;
  std::vector<float> analysis_memory_, synthesis_memory_;
  std::vector<float> analysis_buffer_, synthesis_buffer_;
  std::vector<Complex> spectrum_buffer_;
  std::unique_ptr<Plans> plans_;
  std::vector<uint32_t> erb_widths_;
  std::vector<float> erb_norm_state_, unit_norm_state_;
};

// Multiplies the bins of each ERB band by the band's gain, in place.
void apply_band_gains(std::span<const uint32_t> erb_widths, std::span<Complex> spectrum, std::span<const float> gains);

// Attenuates bins that the enhancement already attenuated, in place on `enhanced`.
void post_filter(std::span<const Complex> noisy, std::span<Complex> enhanced, float beta);

}  // namespace lumo::denoiser
