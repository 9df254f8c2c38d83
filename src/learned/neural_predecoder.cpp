#include "learned/neural_predecoder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/errors.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "learned/weight_stream.hpp"

namespace velnor {

// Activations of one forward pass and the errors of one training step. Leased, so a warm
// thread predicts and trains without allocating.
struct NeuralPredecoder::Scratch {
    std::vector<float> z1, h1, z2, h2, y;
    std::vector<float> d3, e2, e1;  // output error; back-propagated errors (turned into deltas in place)
};

namespace {

constexpr float kClamp = 50.0f;
constexpr float kLeak = 0.01f;

/// rows × fan_in weights uniform in [-scale, scale), scale = sqrt(2 / fan_in) with the quotient
/// and the root both taken in single precision, like every other step of the network.
void draw_layer(WeightStream& stream, std::vector<float>& w, std::size_t rows, std::size_t fan_in) {
    w.resize(rows * fan_in);
    if (w.empty()) return;
    const float scale = std::sqrt(2.0f / static_cast<float>(fan_in));
    for (float& v : w) v = static_cast<float>(2.0 * stream.next_double() - 1.0) * scale;
}

float clamp_pre(float z) { return std::clamp(z, -kClamp, kClamp); }
float leaky(float z) { return z > 0.0f ? z : kLeak * z; }
float leaky_slope(float z) { return z > 0.0f ? 1.0f : kLeak; }

// Two branches so that neither exponential can overflow; the exponential is the
// single-precision one, like everything else in the network.
float sigmoid(float z) {
    if (z >= 0.0f) return 1.0f / (1.0f + std::exp(-z));
    const float e = std::exp(z);
    return e / (1.0f + e);
}

/// z[i] = clamp(row i of w · x + b[i]): the dot product accumulated in single precision in index
/// order from zero, the bias added last.
template <class In>
void affine(const std::vector<float>& w, const std::vector<float>& b, const In* x, std::size_t n_in, float* z) {
    for (std::size_t i = 0; i < b.size(); ++i) {
        const float* row = w.data() + i * n_in;
        float acc = 0.0f;
        for (std::size_t m = 0; m < n_in; ++m) acc += row[m] * static_cast<float>(x[m]);
        z[i] = clamp_pre(acc + b[i]);
    }
}

std::size_t half_sum(std::size_t a, std::size_t b) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(a) + b) / 2);
}

}  // namespace

NeuralPredecoder::NeuralPredecoder(std::size_t n_input, std::size_t n_output, std::optional<std::size_t> n_hidden1,
                                   std::optional<std::size_t> n_hidden2)
    : n_input_(n_input),
      n_hidden1_(n_hidden1.value_or(half_sum(n_input, n_output))),
      n_hidden2_(n_hidden2.value_or(half_sum(n_input, n_output))),
      n_output_(n_output) {
    using sizes::add;
    using sizes::mul;
    // Parameters plus one thread's scratch (two floats per unit: activations and errors).
    const std::size_t weights = add(add(mul(n_hidden1_, n_input_), mul(n_hidden2_, n_hidden1_)), mul(n_output_, n_hidden2_));
    const std::size_t units = add(add(n_hidden1_, n_hidden2_), n_output_);
    sizes::require_memory(mul(add(weights, mul(units, 4)), sizeof(float)), "NeuralPredecoder parameters");

    const uint64_t seed = (static_cast<uint64_t>(n_input_) << 48) ^ (static_cast<uint64_t>(n_output_) << 32) ^
                          (static_cast<uint64_t>(n_hidden1_) << 16) ^ static_cast<uint64_t>(n_hidden2_) ^
                          0x9e3779b97f4a7c15ULL;
    WeightStream stream(seed);
    draw_layer(stream, w1_, n_hidden1_, n_input_);
    draw_layer(stream, w2_, n_hidden2_, n_hidden1_);
    draw_layer(stream, w3_, n_output_, n_hidden2_);
    b1_.assign(n_hidden1_, 0.0f);
    b2_.assign(n_hidden2_, 0.0f);
    b3_.assign(n_output_, 0.0f);
}

void NeuralPredecoder::forward(const uint8_t* x, Scratch& s) const {
    s.z1.resize(n_hidden1_);
    s.h1.resize(n_hidden1_);
    s.z2.resize(n_hidden2_);
    s.h2.resize(n_hidden2_);
    s.y.resize(n_output_);
    affine(w1_, b1_, x, n_input_, s.z1.data());
    std::transform(s.z1.begin(), s.z1.end(), s.h1.begin(), leaky);
    affine(w2_, b2_, s.h1.data(), n_hidden1_, s.z2.data());
    std::transform(s.z2.begin(), s.z2.end(), s.h2.begin(), leaky);
    affine(w3_, b3_, s.h2.data(), n_hidden2_, s.y.data());
    std::transform(s.y.begin(), s.y.end(), s.y.begin(), sigmoid);
}

void NeuralPredecoder::predict_into(std::span<const uint8_t> syndrome, std::span<double> probabilities) const {
    Lease<Scratch> s;
    forward(syndrome.data(), *s);
    std::copy(s->y.begin(), s->y.end(), probabilities.begin());
}

void NeuralPredecoder::decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const {
    Lease<Scratch> s;
    forward(syndrome.data(), *s);
    std::transform(s->y.begin(), s->y.end(), correction.begin(), [](float p) { return uint8_t{p >= 0.5f}; });
}

namespace {

/// err[j] = sum over k of w[k][j] * delta[k] (w has `rows` rows of `cols`), accumulated in
/// index order.
void back_propagate(const std::vector<float>& w, const float* delta, std::size_t rows, std::size_t cols, float* err) {
    for (std::size_t j = 0; j < cols; ++j) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < rows; ++k) acc += w[k * cols + j] * delta[k];
        err[j] = acc;
    }
}

/// One gradient step of a layer: row k -= input * (delta[k] * lr), bias k -= delta[k] * lr.
template <class In>
void descend(std::vector<float>& w, std::vector<float>& b, const In* input, std::size_t cols, const float* delta,
             float lr) {
    for (std::size_t k = 0; k < b.size(); ++k) {
        const float g = delta[k] * lr;
        float* row = w.data() + k * cols;
        for (std::size_t j = 0; j < cols; ++j) row[j] -= static_cast<float>(input[j]) * g;
        b[k] -= g;
    }
}

}  // namespace

void NeuralPredecoder::step(const uint8_t* x, const uint8_t* t, float lr, Scratch& s) {
    forward(x, s);
    s.d3.resize(n_output_);
    s.e2.resize(n_hidden2_);
    s.e1.resize(n_hidden1_);
    // Binary cross-entropy through the sigmoid; the clamp counts as the identity.
    for (std::size_t k = 0; k < n_output_; ++k) s.d3[k] = s.y[k] - static_cast<float>(t[k]);

    // Each layer's error is propagated with its weights before they change.
    back_propagate(w3_, s.d3.data(), n_output_, n_hidden2_, s.e2.data());
    descend(w3_, b3_, s.h2.data(), n_hidden2_, s.d3.data(), lr);
    for (std::size_t j = 0; j < n_hidden2_; ++j) s.e2[j] *= leaky_slope(s.z2[j]);  // now d2
    back_propagate(w2_, s.e2.data(), n_hidden2_, n_hidden1_, s.e1.data());
    descend(w2_, b2_, s.h1.data(), n_hidden1_, s.e2.data(), lr);
    for (std::size_t i = 0; i < n_hidden1_; ++i) s.e1[i] *= leaky_slope(s.z1[i]);  // now d1
    descend(w1_, b1_, x, n_input_, s.e1.data(), lr);
}

void NeuralPredecoder::train(std::span<const uint8_t> syndromes, std::span<const uint8_t> corrections,
                             std::size_t n_epochs, double learning_rate) {
    // No clamp makes NaN a step size: it would silently turn every weight into NaN.
    if (std::isnan(learning_rate)) throw ValueError(fmt::format("learning_rate must be a number, got {}", learning_rate));
    if (n_input_ == 0 || n_hidden1_ == 0 || n_hidden2_ == 0 || n_output_ == 0 || n_epochs == 0) return;
    if (syndromes.empty() || syndromes.size() % n_input_ != 0) return;
    const std::size_t n_samples = syndromes.size() / n_input_;
    if (corrections.size() < sizes::mul(n_samples, n_output_)) return;
    const auto lr = static_cast<float>(std::clamp(learning_rate, 1e-8, 1.0));
    Lease<Scratch> s;
    for (std::size_t epoch = 0; epoch < n_epochs; ++epoch)
        for (std::size_t k = 0; k < n_samples; ++k)
            step(syndromes.data() + k * n_input_, corrections.data() + k * n_output_, lr, *s);
}

}  // namespace velnor
