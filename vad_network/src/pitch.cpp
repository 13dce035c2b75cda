#include "lumo/vad_network/pitch.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstdlib>

namespace lumo::vad {

namespace {

constexpr std::size_t kDecimated = kAnalysisSize / 2;      // 864 samples at 24 kHz
constexpr std::size_t kHalfMaxPeriod = kMaxPitchPeriod / 2;  // 384
constexpr std::size_t kHalfMinPeriod = kMinPitchPeriod / 2;  // 30
constexpr std::size_t kHalfFrame = kWindowSize / 2;          // 480
constexpr std::size_t kSearchLags = kMaxPitchPeriod - 3 * kMinPitchPeriod;  // 588
constexpr std::size_t kCoarseWindow = kWindowSize / 4;       // 240
constexpr std::size_t kCoarseLength = (kWindowSize + kSearchLags) / 4;  // 387
constexpr std::size_t kCoarseLags = kSearchLags / 4;         // 147
constexpr std::size_t kFineLags = kSearchLags / 2;           // 294

struct BestLags {
  std::size_t first = 0;
  std::size_t second = 1;
};

// The two lags whose normalised correlation c[i]^2 / energy(s[i..i+n)) is largest.
BestLags find_best_lags(std::span<const float> c, std::span<const float> s, std::size_t n, std::size_t lags) {
  float syy = 1.0f;
  for (std::size_t j = 0; j < n; ++j) syy += s[j] * s[j];
  float best_num[2] = {-1.0f, -1.0f};
  float best_den[2] = {0.0f, 0.0f};
  BestLags best;
  for (std::size_t i = 0; i < lags; ++i) {
    if (c[i] > 0.0f) {
      const float num = c[i] * c[i];
      // The cross products are formed in double: they are exact there and cannot overflow
      // for loud input, where the f32 products would.
      if (static_cast<double>(num) * best_den[1] > static_cast<double>(best_num[1]) * syy) {
        if (static_cast<double>(num) * best_den[0] > static_cast<double>(best_num[0]) * syy) {
          best_num[1] = best_num[0];
          best_den[1] = best_den[0];
          best.second = best.first;
          best_num[0] = num;
          best_den[0] = syy;
          best.first = i;
        } else {
          best_num[1] = num;
          best_den[1] = syy;
          best.second = i;
        }
      }
    }
    syy += s[i + n] * s[i + n] - s[i] * s[i];
    syy = std::max(1.0f, syy);
  }
  return best;
}

float inner_product(const float* x, const float* y, std::size_t n) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < n; ++j) sum += x[j] * y[j];
  return sum;
}

float pitch_gain(float xy, float xx, float yy) { return xy / std::sqrt(1.0f + xx * yy); }

// Offset of the true peak from lag m given its neighbours l and h: +1, -1 or 0.
int interpolation_offset(float l, float m, float h) {
  if (h - l > 0.7f * (m - l)) return 1;
  if (l - h > 0.7f * (m - h)) return -1;
  return 0;
}

// 1. Decimation by two.
void decimate(std::span<const float, kAnalysisSize> x, float* d) {
  d[0] = 0.5f * (x[0] + 0.5f * x[1]);
  for (std::size_t i = 1; i < kDecimated; ++i) d[i] = 0.5f * (x[2 * i] + 0.5f * (x[2 * i - 1] + x[2 * i + 1]));
}

// 2-3. Autocorrelation of the first five lags with a little noise floor and lag windowing.
// ac[k] = sum over i from k of d[i] d[i - k], each in order of i; the five run side by side.
std::array<float, 5> windowed_autocorrelation(const float* d) {
  std::array<float, 5> ac{};
  for (std::size_t i = 0; i < 4; ++i) {
    for (std::size_t k = 0; k <= i; ++k) ac[k] += d[i] * d[i - k];
  }
  for (std::size_t i = 4; i < kDecimated; ++i) {
    for (std::size_t k = 0; k < 5; ++k) ac[k] += d[i] * d[i - k];
  }
  ac[0] *= 1.0001f;
  for (std::size_t k = 1; k < 5; ++k) {
    const float w = 0.008f * static_cast<float>(k);
    ac[k] -= ac[k] * w * w;
  }
  return ac;
}

// 4. Fourth-order LPC (Levinson-Durbin); all zero for a silent input.
std::array<float, 4> levinson_lpc(const std::array<float, 5>& ac) {
  std::array<float, 4> lpc{};
  if (ac[0] == 0.0f) return lpc;
  float error = ac[0];
  for (std::size_t i = 0; i < 4; ++i) {
    float rr = 0.0f;
    for (std::size_t j = 0; j < i; ++j) rr += lpc[j] * ac[i - j];
    rr += ac[i + 1];
    const float r = -rr / error;
    lpc[i] = r;
    for (std::size_t j = 0; j < (i + 1) / 2; ++j) {
      const float t1 = lpc[j];
      const float t2 = lpc[i - 1 - j];
      lpc[j] = t1 + r * t2;
      lpc[i - 1 - j] = t2 + r * t1;
    }
    error -= r * r * error;
    if (error < 0.001f * ac[0]) break;
  }
  return lpc;
}

// 5. Bandwidth expansion.
void expand_bandwidth(std::array<float, 4>& lpc) {
  float bw = 1.0f;
  for (float& a : lpc) {
    bw *= 0.9f;
    a *= bw;
  }
}

// 6. Whitening filter with an extra zero at 0.8, in place.
void whiten(float* d, const std::array<float, 4>& lpc) {
  const float b[5] = {lpc[0] + 0.8f, lpc[1] + 0.8f * lpc[0], lpc[2] + 0.8f * lpc[1], lpc[3] + 0.8f * lpc[2],
                      0.8f * lpc[3]};
  float mem[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  for (std::size_t i = 0; i < kDecimated; ++i) {
    float sum = d[i];
    for (std::size_t m = 0; m < 5; ++m) sum += b[m] * mem[m];
    mem[4] = mem[3];
    mem[3] = mem[2];
    mem[2] = mem[1];
    mem[1] = mem[0];
    mem[0] = d[i];
    d[i] = sum;
  }
}

// 7. Coarse search at a quarter of the rate: the two best lags over the whitened signal `y`.
BestLags coarse_search(const float* y, std::span<float> a, std::span<float> s, std::span<float> c) {
  for (std::size_t j = 0; j < kCoarseWindow; ++j) a[j] = y[kHalfMaxPeriod + 2 * j];
  for (std::size_t j = 0; j < kCoarseLength; ++j) s[j] = y[2 * j];
  pitch_cross_correlation(a, s, c, kCoarseLags);
  return find_best_lags(c, s, kCoarseWindow, kCoarseLags);
}

// 8. Fine search at half the rate around the two coarse candidates: the best lag, with the
// correlations around both candidates left in `c` (zero elsewhere).
std::size_t fine_search(const float* y, BestLags coarse, std::span<float> c) {
  std::fill(c.begin(), c.end(), 0.0f);
  for (const std::size_t centre : {2 * coarse.first, 2 * coarse.second}) {
    const std::size_t lo = centre >= 2 ? centre - 2 : 0;
    const std::size_t hi = std::min(centre + 2, kFineLags - 1);
    if (lo > hi) continue;
    pitch_cross_correlation(std::span<const float>(y + kHalfMaxPeriod, kHalfFrame),
                            std::span<const float>(y + lo, hi - lo + kHalfFrame), c.subspan(lo), hi - lo + 1);
    for (std::size_t i = lo; i <= hi; ++i) c[i] = std::max(-1.0f, c[i]);
  }
  return find_best_lags(c, std::span<const float>(y, kDecimated), kHalfFrame, kFineLags).first;
}

// 9. The candidate period (48 kHz): the fine peak moved by one lag towards the stronger
// neighbour.
long candidate_period(std::span<const float> fine_c, std::size_t best) {
  int offset = 0;
  if (best > 0 && best < kFineLags - 1) offset = interpolation_offset(fine_c[best - 1], fine_c[best], fine_c[best + 1]);
  return static_cast<long>(kMaxPitchPeriod) - (2 * static_cast<long>(best) - offset);
}

// The energy of the analysis frame `z[0..n)` and of the frame one lag earlier, for lags
// 0..kHalfMaxPeriod, kept up to date by adding the sample that comes in and taking away the
// one that goes out. `xx` is the energy at lag 0.
void lag_energies(const float* z, float xx, std::span<float> yy) {
  const long n = static_cast<long>(kHalfFrame);
  const long max_half = static_cast<long>(kHalfMaxPeriod);
  yy[0] = xx;
  float running = xx;
  for (long i = 1; i <= max_half; ++i) {
    running = running + z[-i] * z[-i] - z[n - i] * z[n - i];
    yy[i] = std::max(0.0f, running);
  }
}

// How much a sub-multiple `t1` is favoured for lying at (or next to) the previous period.
float continuity_bonus(long t1, long t0, long k, long previous_half, float previous_gain) {
  const long distance = std::labs(t1 - previous_half);
  if (distance <= 1) return previous_gain;
  if (distance == 2 && 5 * k * k < t0) return 0.5f * previous_gain;
  return 0.0f;
}

// The gain a sub-multiple must beat: stricter for short periods.
float submultiple_threshold(long t1, float g0, float cont) {
  return t1 < 3 * static_cast<long>(kHalfMinPeriod) ? std::max(0.4f, 0.85f * g0 - cont)
                                                     : std::max(0.3f, 0.7f * g0 - cont);
}

struct HalfPeriod {
  long lag = 0;        // at 24 kHz
  float gain = 0.0f;   // normalised correlation at that lag
  float pitch_gain = 0.0f;
};

// 10. Whether a sub-multiple of the candidate is the real period. `z` is the analysis frame
// inside the whitened signal (z[-384..479] readable); `yy` receives the lag energies.
HalfPeriod check_submultiples(const float* z, long candidate, std::size_t previous_period, float previous_gain,
                              std::span<float> yy) {
  const long n = static_cast<long>(kHalfFrame);
  const long max_half = static_cast<long>(kHalfMaxPeriod);
  const long t0 = std::min(candidate / 2, max_half - 1);
  const long prev = static_cast<long>(previous_period / 2);

  float xx = 0.0f;
  float xy = 0.0f;
  for (long j = 0; j < n; ++j) {
    xx += z[j] * z[j];
    xy += z[j] * z[j - t0];
  }
  lag_energies(z, xx, yy);
  const float g0 = pitch_gain(xy, xx, yy[t0]);
  float g = g0;
  float best_xy = xy;
  float best_yy = yy[t0];
  long t_best = t0;
  static constexpr long kSecondCheck[16] = {0, 0, 3, 2, 3, 2, 5, 2, 3, 2, 3, 2, 5, 2, 3, 2};
  for (long k = 2; k <= 14; ++k) {
    const long t1 = (2 * t0 + k) / (2 * k);
    if (t1 < static_cast<long>(kHalfMinPeriod)) break;
    long t1b;
    if (k == 2) {
      t1b = (t1 + t0 > max_half) ? t0 : t0 + t1;
    } else {
      t1b = (2 * kSecondCheck[k] * t0 + k) / (2 * k);
    }
    float xy_a = 0.0f;
    float xy_b = 0.0f;
    for (long j = 0; j < n; ++j) {
      xy_a += z[j] * z[j - t1];
      xy_b += z[j] * z[j - t1b];
    }
    const float xy1 = 0.5f * (xy_a + xy_b);
    const float yy1 = 0.5f * (yy[t1] + yy[t1b]);
    const float g1 = pitch_gain(xy1, xx, yy1);
    const float cont = continuity_bonus(t1, t0, k, prev, previous_gain);
    if (g1 > submultiple_threshold(t1, g0, cont)) {
      best_xy = xy1;
      best_yy = yy1;
      t_best = t1;
      g = g1;
    }
  }
  best_xy = std::max(0.0f, best_xy);
  const float pg = best_yy <= best_xy ? 1.0f : best_xy / (best_yy + 1.0f);
  return HalfPeriod{t_best, g, pg};
}

// 11. The period at 48 kHz: twice the half-rate lag, moved by one towards the stronger
// neighbour, never below the shortest period.
long refine_period(const float* z, long half_lag) {
  float q[3];
  for (long m = 0; m < 3; ++m) q[m] = inner_product(z, z - (half_lag + m - 1), kHalfFrame);
  const int refine = interpolation_offset(q[0], q[1], q[2]);
  return std::max(static_cast<long>(kMinPitchPeriod), 2 * half_lag + refine);
}

}  // namespace

PitchTracker::PitchTracker()
    : scratch_(kDecimated + kCoarseWindow + kCoarseLength + kCoarseLags + kFineLags + kHalfMaxPeriod + 1) {
  std::span<float> all(scratch_);
  decimated_ = all.subspan(0, kDecimated);
  all = all.subspan(kDecimated);
  coarse_a_ = all.subspan(0, kCoarseWindow);
  all = all.subspan(kCoarseWindow);
  coarse_s_ = all.subspan(0, kCoarseLength);
  all = all.subspan(kCoarseLength);
  coarse_c_ = all.subspan(0, kCoarseLags);
  all = all.subspan(kCoarseLags);
  fine_c_ = all.subspan(0, kFineLags);
  all = all.subspan(kFineLags);
  lag_energy_ = all.subspan(0, kHalfMaxPeriod + 1);
}

std::size_t PitchTracker::estimate(std::span<const float, kAnalysisSize> x) {
  float* d = decimated_.data();
  decimate(x, d);
  std::array<float, 4> lpc = levinson_lpc(windowed_autocorrelation(d));
  expand_bandwidth(lpc);
  whiten(d, lpc);
  const float* y = d;

  const BestLags coarse = coarse_search(y, coarse_a_, coarse_s_, coarse_c_);
  const std::size_t best = fine_search(y, coarse, fine_c_);
  const long candidate = candidate_period(fine_c_, best);

  const float* z = y + kHalfMaxPeriod;  // z[-384..479]
  const HalfPeriod half = check_submultiples(z, candidate, previous_period_, previous_gain_, lag_energy_);
  previous_period_ = static_cast<std::size_t>(refine_period(z, half.lag));
  previous_gain_ = std::min(half.pitch_gain, half.gain);
  return previous_period_;
}

}  // namespace lumo::vad
