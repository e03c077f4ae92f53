// The classifier objective written out in double precision, straight from its definition, for
// checking the GPU optimisers against mathematics rather than against themselves.
#pragma once

#include <cmath>
#include <vector>

namespace tarvelin_test {

inline double act(double v) {
  return v >= 0.0 ? v : 0.05 * (std::exp(v * 20.0) - 1.0);
}
inline double act_derivative(double v) {
  return v >= 0.0 ? 1.0 : std::exp(v * 20.0);
}

template <typename T>
std::vector<double> widen(const std::vector<T>& v) {
  return std::vector<double>(v.begin(), v.end());
}

// Same-size correlation of one sample (channels x h x w) with a channels x fh x fw filter.
inline std::vector<double> correlate(const double* sample, const double* filter, int channels,
                                     int h, int w, int fh, int fw) {
  std::vector<double> out(static_cast<size_t>(h) * w, 0.0);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int ky = 0; ky < fh; ++ky)
          for (int kx = 0; kx < fw; ++kx) {
            const int yy = y + ky - fh / 2;
            const int xx = x + kx - fw / 2;
            if (yy < 0 || yy >= h || xx < 0 || xx >= w) continue;
            out[y * w + x] += filter[(c * fh + ky) * fw + kx] * sample[(c * h + yy) * w + xx];
          }
  return out;
}

// P x X for one sample: projected x (h w) from raw x (h w).
inline std::vector<double> project(const double* sample, const std::vector<double>& projection,
                                   int raw, int projected, int pixels) {
  std::vector<double> out(static_cast<size_t>(projected) * pixels, 0.0);
  for (int p = 0; p < projected; ++p)
    for (int c = 0; c < raw; ++c)
      for (int k = 0; k < pixels; ++k)
        out[p * pixels + k] += projection[p * raw + c] * sample[c * pixels + k];
  return out;
}

// The joint problem: samples of raw channels, their labels and the objective's weights.
struct JointProblem {
  int samples, raw, projected, height, width, fh, fw;
  std::vector<float> features;  // samples x raw x height x width
  std::vector<float> labels;    // samples x height x width
  float lambda_f, lambda_p, weight;

  int pixels() const { return height * width; }
  int filter_size() const { return projected * fh * fw; }
  int projection_size() const { return projected * raw; }

  // Pre-activation responses of sample s.
  std::vector<double> responses(int s, const std::vector<double>& f,
                                const std::vector<double>& projection) const {
    const std::vector<double> x(features.begin() + s * raw * pixels(),
                                features.begin() + (s + 1) * raw * pixels());
    const std::vector<double> z = project(x.data(), projection, raw, projected, pixels());
    return correlate(z.data(), f.data(), projected, height, width, fh, fw);
  }

  // E(f, P).
  double objective(const std::vector<double>& f, const std::vector<double>& projection) const {
    double e = 0.0;
    for (int s = 0; s < samples; ++s) {
      const std::vector<double> v = responses(s, f, projection);
      for (int k = 0; k < pixels(); ++k) {
        const double r = act(v[k]) - labels[s * pixels() + k];
        e += weight * r * r;
      }
    }
    for (double x : f) e += lambda_f * x * x;
    for (double x : projection) e += lambda_p * x * x;
    return e;
  }

  // d^T (J^T W J + Lambda) d at (f, P) for the direction (df, dP).
  double normal_form(const std::vector<double>& f, const std::vector<double>& projection,
                     const std::vector<double>& df, const std::vector<double>& dp) const {
    double q = 0.0;
    for (int s = 0; s < samples; ++s) {
      const std::vector<double> x(features.begin() + s * raw * pixels(),
                                  features.begin() + (s + 1) * raw * pixels());
      const std::vector<double> z = project(x.data(), projection, raw, projected, pixels());
      const std::vector<double> dz = project(x.data(), dp, raw, projected, pixels());
      const std::vector<double> v = correlate(z.data(), f.data(), projected, height, width, fh, fw);
      const std::vector<double> a =
          correlate(z.data(), df.data(), projected, height, width, fh, fw);
      const std::vector<double> b =
          correlate(dz.data(), f.data(), projected, height, width, fh, fw);
      for (int k = 0; k < pixels(); ++k) {
        const double j = act_derivative(v[k]) * (a[k] + b[k]);
        q += weight * j * j;
      }
    }
    for (double x : df) q += lambda_f * x * x;
    for (double x : dp) q += lambda_p * x * x;
    return q;
  }
};

}  // namespace tarvelin_test
