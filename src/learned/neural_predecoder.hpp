// A small fully connected network (two leaky-ReLU hidden layers, sigmoid outputs) that maps
// one syndrome to a flip probability per output position. It is trained in place by plain
// per-sample gradient descent on caller-supplied syndrome/correction pairs and decodes by
// thresholding at one half. Everything is single precision: the weights, the activations and
// the sigmoid itself; the host widens the probabilities to double only when handing them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velnor {

class NeuralPredecoder {
public:
    /// Initial weights are a fixed function of the four sizes. A hidden width left out is
    /// (n_input + n_output) / 2, rounded down. Sizes whose parameters cannot be held are
    /// refused (ValueError beyond what can be addressed, MemoryError beyond the machine).
    NeuralPredecoder(std::size_t n_input, std::size_t n_output, std::optional<std::size_t> n_hidden1,
                     std::optional<std::size_t> n_hidden2);

    std::size_t n_input() const noexcept { return n_input_; }
    std::size_t n_hidden1() const noexcept { return n_hidden1_; }
    std::size_t n_hidden2() const noexcept { return n_hidden2_; }
    std::size_t n_output() const noexcept { return n_output_; }

    /// Probabilities of one syndrome of n_input bytes into n_output doubles. The caller has
    /// checked both lengths.
    void predict_into(std::span<const uint8_t> syndrome, std::span<double> probabilities) const;
    /// 1 where the probability is at least one half, else 0.
    void decode_into(std::span<const uint8_t> syndrome, std::span<uint8_t> correction) const;

    /// `n_epochs` passes of per-sample gradient descent over the syndromes (consecutive runs of
    /// n_input bytes) and their targets (runs of n_output bytes, extra trailing bytes
    /// ignored). Inconsistent sizes train nothing and are not an error. `learning_rate` is
    /// clamped to [1e-8, 1]; NaN is refused ("learning_rate must be a number, got nan") before
    /// anything changes.
    void train(std::span<const uint8_t> syndromes, std::span<const uint8_t> corrections, std::size_t n_epochs,
               double learning_rate);

private:
    struct Scratch;
    // The forward pass into the scratch's activations; returns nothing but leaves z1, h1,
    // z2, h2 and y filled for a training step.
    void forward(const uint8_t* x, Scratch& s) const;
    void step(const uint8_t* x, const uint8_t* t, float lr, Scratch& s);

    std::size_t n_input_, n_hidden1_, n_hidden2_, n_output_;
    // Row i of a weight matrix holds the weights into unit i of its layer.
    std::vector<float> w1_, b1_, w2_, b2_, w3_, b3_;
};

}  // namespace velnor
