#include "learned/gnn_predecoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/errors.hpp"
#include "common/scratch.hpp"
#include "common/sizes.hpp"
#include "learned/weight_stream.hpp"
#include "learned/safetensors.hpp"

// Single-precision evaluation orders, fixed so that results are reproducible bit for bit (the
// file is compiled with -ffp-contract=off, so no multiply-add is ever fused):
//  - a dot product starts at 0.0f and adds row[k] * x[k] for k in index order; the bias is
//    added to the finished sum;
//  - a back-propagated component starts at 0.0f and adds w[k][j] * delta[k] for rows k in
//    order;
//  - the mean of a node's messages sums them from zero in adjacency-list order, then divides
//    each component by float(count);
//  - a gradient reaching a node adds to that node's sum in the order the steps produce it
//    (readout edges in edge order, source half then destination half; then, per layer, the
//    update-input part node by node, then the message-input parts in message order);
//  - every weight step is w = w - lr * ((g * x) + (wd * w)) and every bias step b = b - lr * g,
//    with lr and wd narrowed to float once per training step;
//  - the softplus of the output, the node probabilities and the output gradient (the logistic
//    of z times 2 (w - y) / E) are computed in double; the gradient is then narrowed to float.

namespace velnor {

namespace {

constexpr double kMinWeight = 1e-6;
constexpr double kMaxWeight = 100.0;
constexpr float kGradClamp = 10.0f;

/// rows × fan_in weights (2u - 1) * scale, scale = sqrt(2 / fan_in) taken in double and
/// rounded once; the rest in single precision.
void draw_matrix(WeightStream& stream, std::vector<float>& w, std::size_t rows, std::size_t fan_in) {
    w.assign(rows * fan_in, 0.0f);
    if (w.empty()) return;
    const auto scale = static_cast<float>(std::sqrt(2.0 / static_cast<double>(fan_in)));
    for (float& v : w) v = (2.0f * stream.next_float() - 1.0f) * scale;
}

/// Limits a gradient component to [-10, 10]; NaN becomes 0.
float clamp_grad(float g) {
    if (std::isnan(g)) return 0.0f;
    return std::clamp(g, -kGradClamp, kGradClamp);
}

float relu(float z) { return z > 0.0f ? z : 0.0f; }

/// Inputs handed to affine_columns are padded to a whole number of this many.
constexpr std::size_t kColumnBlock = 16;

std::size_t padded_columns(std::size_t cols) { return (cols + kColumnBlock - 1) / kColumnBlock * kColumnBlock; }

/// (row j of w, first n entries) · x + b[j] for j < rows (rows have `stride` entries) and for
/// `cols` inputs x at once: xt holds them feature-major, input m's entry k at xt[k * pitch + m]
/// with pitch = padded_columns(cols) (the padding lanes are computed and dropped), and
/// out[m * out_stride + j] receives row j's result for input m. Every sum runs over k in index
/// order from zero with separate multiplies and adds, the bias added last, exactly as one
/// input at a time would form it: the layout only lets one weight multiply a run of inputs in
/// vector lanes, two rows at a time so that four independent sums are in flight.
__attribute__((target_clones("avx2", "default"))) void affine_columns(const float* w, std::size_t stride,
                                                                      const float* b, std::size_t rows,
                                                                      const float* xt, std::size_t n,
                                                                      std::size_t cols, float* out,
                                                                      std::size_t out_stride) {
    using Lanes = float __attribute__((vector_size(32)));
    const std::size_t pitch = padded_columns(cols);
    const auto store = [&](const Lanes& lo, const Lanes& hi, std::size_t m0, std::size_t j) {
        float a[kColumnBlock];
        std::memcpy(a, &lo, sizeof lo);
        std::memcpy(a + 8, &hi, sizeof hi);
        const std::size_t end = std::min(kColumnBlock, cols - m0);
        for (std::size_t t = 0; t < end; ++t) out[(m0 + t) * out_stride + j] = a[t] + b[j];
    };
    std::size_t j = 0;
    for (; j + 2 <= rows; j += 2) {
        const float* r0 = w + j * stride;
        const float* r1 = r0 + stride;
        for (std::size_t m0 = 0; m0 < cols; m0 += kColumnBlock) {
            Lanes a00 = {}, a01 = {}, a10 = {}, a11 = {};
            for (std::size_t k = 0; k < n; ++k) {
                const float* x = xt + k * pitch + m0;
                Lanes x0, x1;
                std::memcpy(&x0, x, sizeof x0);
                std::memcpy(&x1, x + 8, sizeof x1);
                const Lanes w0 = r0[k] - Lanes{}, w1 = r1[k] - Lanes{};
                a00 += w0 * x0;
                a01 += w0 * x1;
                a10 += w1 * x0;
                a11 += w1 * x1;
            }
            store(a00, a01, m0, j);
            store(a10, a11, m0, j + 1);
        }
    }
    for (; j < rows; ++j) {
        const float* r0 = w + j * stride;
        for (std::size_t m0 = 0; m0 < cols; m0 += kColumnBlock) {
            Lanes a0 = {}, a1 = {};
            for (std::size_t k = 0; k < n; ++k) {
                const float* x = xt + k * pitch + m0;
                Lanes x0, x1;
                std::memcpy(&x0, x, sizeof x0);
                std::memcpy(&x1, x + 8, sizeof x1);
                const Lanes w0 = r0[k] - Lanes{};
                a0 += w0 * x0;
                a1 += w0 * x1;
            }
            store(a0, a1, m0, j);
        }
    }
}

/// One layer's part of a training step for one input x (its first n entries) and the
/// gradient `delta` of the layer's outputs: grad_in[k] = clamp(sum over rows j of w[j][k] *
/// delta[j]) with the weights as they were, then every row steps w[j][k] -= lr * (delta[j] *
/// x[k] + wd * w[j][k]) for k < n (the rest of a row is not read by this input and keeps its
/// value) and b[j] -= lr * delta[j]. Rows are walked once, in order: each gradient sum takes
/// row j's term before row j steps, so both results are those of back-propagating first and
/// stepping afterwards, and every sum still adds its terms in row order.
__attribute__((target_clones("avx2", "default"))) void back_propagate_and_descend(
    float* w, std::size_t stride, float* b, std::size_t rows, const float* delta, const float* x, std::size_t n,
    float lr, float wd, float* grad_in) {
    std::fill_n(grad_in, n, 0.0f);
    for (std::size_t j = 0; j < rows; ++j) {
        const float g = delta[j];
        float* __restrict row = w + j * stride;
        float* __restrict o = grad_in;
        const float* __restrict xi = x;
        for (std::size_t k = 0; k < n; ++k) {
            const float wk = row[k];
            o[k] += wk * g;
            row[k] = wk - lr * (g * xi[k] + wd * wk);
        }
        b[j] = b[j] - lr * g;
    }
    for (std::size_t k = 0; k < n; ++k) grad_in[k] = clamp_grad(grad_in[k]);
}

/// softplus(z) in double with the cut-offs, clamped to the weight range.
double edge_weight(float z) {
    const double zd = z;
    double w;
    if (zd > 40.0)
        w = zd;
    else if (zd < -40.0)
        w = std::exp(zd);
    else
        w = std::log(1.0 + std::exp(zd));
    return std::clamp(w, kMinWeight, kMaxWeight);
}

double logistic(double z) {
    if (z >= 0.0) return 1.0 / (1.0 + std::exp(-z));
    const double e = std::exp(z);
    return e / (1.0 + e);
}

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

/// Shape of a stored matrix: [rows, length of the first row], [0, 0] without rows.
std::vector<std::uint64_t> matrix_shape(const std::vector<float>& w, std::size_t rows) {
    if (rows == 0) return {0, 0};
    return {rows, w.size() / rows};
}

}  // namespace

// Everything one forward pass keeps for the training step; leased, so a warm thread runs
// forward passes and steps without allocating. Per layer l: its node inputs h[l] (n × in
// width), its two messages per edge (source message of edge e at row 2e, destination message
// at 2e + 1), the message means, the update pre-activations; h[n_layers] is the final node
// state the readout reads.
struct GnnScratch {
    std::vector<float> x;  // node features, narrowed
    std::vector<float> f;  // edge features, narrowed
    std::vector<std::vector<float>> h, msg, mean, pre;
    std::vector<float> in;       // one concatenated input
    std::vector<float> xt;       // a set of inputs, feature-major
    std::vector<float> r_pre;    // readout hidden pre-activations, E × H
    std::vector<float> z;        // readout outputs, E
    std::vector<double> w;       // edge weights, E
    std::vector<float> grad_h, grad_prev, grad_msg, delta, grad_in;
};

namespace {

std::size_t node_width(const DetectorGraph& g, std::size_t layer, std::size_t hidden) {
    return layer == 0 ? g.node_dim() : hidden;
}

}  // namespace

GNNPredecoder::GNNPredecoder(std::size_t node_feat_dim, std::size_t edge_feat_dim, std::size_t hidden_size,
                             std::size_t n_layers)
    : node_feat_dim_(node_feat_dim), edge_feat_dim_(edge_feat_dim), hidden_size_(hidden_size) {
    using sizes::add;
    using sizes::mul;
    const std::size_t h = hidden_size;
    const std::size_t first = add(mul(h, add(node_feat_dim, edge_feat_dim)), mul(h, add(node_feat_dim, h)));
    const std::size_t later = add(mul(h, add(h, edge_feat_dim)), mul(h, add(h, h)));
    const std::size_t readout = add(mul(h, add(edge_feat_dim, mul(2, h))), add(mul(3, h), 1));
    std::size_t floats = readout;
    if (n_layers > 0) floats = add(floats, add(add(first, mul(n_layers - 1, later)), mul(n_layers, mul(2, h))));
    sizes::require_memory(add(mul(floats, sizeof(float)), mul(n_layers, sizeof(GnnLayer))), "GNNPredecoder parameters");

    layers_.resize(n_layers);
    for (std::size_t i = 0; i < n_layers; ++i) {
        GnnLayer& l = layers_[i];
        l.in_dim = i == 0 ? node_feat_dim : h;
        l.edge_dim = edge_feat_dim;
        l.out_dim = h;
        const uint64_t seed = (static_cast<uint64_t>(h) ^ 0x9e3779b96e684f51ULL) ^
                              (static_cast<uint64_t>(l.in_dim + edge_feat_dim) << 32);
        WeightStream stream(seed);
        draw_matrix(stream, l.w_message, h, l.in_dim + edge_feat_dim);
        draw_matrix(stream, l.w_update, h, l.in_dim + h);
        l.b_message.assign(h, 0.0f);
        l.b_update.assign(h, 0.0f);
    }
    readout_.in_dim = edge_feat_dim + 2 * h;
    readout_.hidden_dim = h;
    readout_.out_dim = 1;
    WeightStream stream(static_cast<uint64_t>(h) ^ 0x9e3779b92a2c0b9dULL ^
                        (static_cast<uint64_t>(readout_.in_dim) << 32));
    draw_matrix(stream, readout_.w1, h, readout_.in_dim);
    draw_matrix(stream, readout_.w2, 1, h);
    readout_.b1.assign(h, 0.0f);
    readout_.b2.assign(1, 0.0f);
}

void GNNPredecoder::check_fits(const DetectorGraph& graph) const {
    const std::size_t nd = graph.node_dim();
    const std::size_t ed = DetectorGraph::kEdgeFeatures;
    if (nd > node_feat_dim_)
        throw ValueError(fmt::format("graph has {} node features but the network reads at most node_feat_dim {}", nd,
                                     node_feat_dim_));
    if (ed > edge_feat_dim_)
        throw ValueError(fmt::format("graph has {} edge features but the network reads at most edge_feat_dim {}", ed,
                                     edge_feat_dim_));
    if (layers_.empty() && 2 * nd + ed > readout_.in_dim)
        throw ValueError(fmt::format(
            "without layers the edge readout reads 2 x {} node features + {} edge features = {} values, but its rows "
            "hold edge_feat_dim + 2 x hidden_size = {}",
            nd, ed, 2 * nd + ed, readout_.in_dim));
}

namespace {

/// The forward pass over `graph`, keeping what the training step needs in `s`.
void run_forward(const std::vector<GnnLayer>& layers, const GnnReadout& ro, std::size_t hidden,
                 const DetectorGraph& graph, GnnScratch& s) {
    const std::size_t n = graph.n_nodes();
    const std::size_t E = graph.n_edges();
    const std::size_t nd = graph.node_dim();
    constexpr std::size_t ed = DetectorGraph::kEdgeFeatures;
    const std::size_t L = layers.size();
    const auto& src = graph.edge_src();
    const auto& dst = graph.edge_dst();

    const auto& xd = graph.node_feature_data();
    const auto& fd = graph.edge_feature_data();
    s.f.resize(fd.size());
    std::transform(fd.begin(), fd.end(), s.f.begin(), [](double v) { return static_cast<float>(v); });
    s.h.resize(L + 1);
    s.msg.resize(L);
    s.mean.resize(L);
    s.pre.resize(L);
    s.h[0].resize(xd.size());
    std::transform(xd.begin(), xd.end(), s.h[0].begin(), [](double v) { return static_cast<float>(v); });

    const std::size_t H = hidden;
    s.in.resize(std::max(nd, H) * 2 + std::max(ed, H));
    for (std::size_t l = 0; l < L; ++l) {
        const GnnLayer& layer = layers[l];
        const std::size_t w = node_width(graph, l, H);
        const std::size_t msg_stride = layer.in_dim + layer.edge_dim;
        const std::size_t upd_stride = layer.in_dim + H;
        const float* h = s.h[l].data();
        auto& msg = s.msg[l];
        msg.resize(2 * E * H);
        // Message 2e + side reads [h of its end ; f_e], laid out feature-major.
        const std::size_t n_msg = 2 * E;
        std::size_t pitch = padded_columns(n_msg);
        s.xt.assign((w + ed) * pitch, 0.0f);
        for (std::size_t e = 0; e < E; ++e)
            for (int side = 0; side < 2; ++side) {
                const std::size_t m = 2 * e + side;
                const float* hu = h + (side == 0 ? src[e] : dst[e]) * w;
                for (std::size_t k = 0; k < w; ++k) s.xt[k * pitch + m] = hu[k];
                for (std::size_t k = 0; k < ed; ++k) s.xt[(w + k) * pitch + m] = s.f[e * ed + k];
            }
        affine_columns(layer.w_message.data(), msg_stride, layer.b_message.data(), H, s.xt.data(), w + ed, n_msg,
                       msg.data(), H);
        auto& mean = s.mean[l];
        auto& pre = s.pre[l];
        auto& next = s.h[l + 1];
        mean.assign(n * H, 0.0f);
        pre.resize(n * H);
        next.resize(n * H);
        for (std::size_t v = 0; v < n; ++v) {
            float* a = mean.data() + v * H;
            std::size_t count = 0;
            for (const auto& [u, e] : graph.adjacency(v)) {
                const float* m = nullptr;
                if (u == src[e])
                    m = msg.data() + 2 * e * H;
                else if (u == dst[e])
                    m = msg.data() + (2 * e + 1) * H;
                if (m == nullptr) continue;
                for (std::size_t j = 0; j < H; ++j) a[j] += m[j];
                ++count;
            }
            if (count > 0) {
                const auto c = static_cast<float>(count);
                for (std::size_t j = 0; j < H; ++j) a[j] = a[j] / c;
            }
        }
        // Node v's update reads [h_v ; a_v], laid out feature-major.
        pitch = padded_columns(n);
        s.xt.assign((w + H) * pitch, 0.0f);
        for (std::size_t v = 0; v < n; ++v) {
            for (std::size_t k = 0; k < w; ++k) s.xt[k * pitch + v] = h[v * w + k];
            for (std::size_t k = 0; k < H; ++k) s.xt[(w + k) * pitch + v] = mean[v * H + k];
        }
        affine_columns(layer.w_update.data(), upd_stride, layer.b_update.data(), H, s.xt.data(), w + H, n,
                       pre.data(), H);
        for (std::size_t k = 0; k < n * H; ++k) next[k] = relu(pre[k]);
    }

    const std::size_t w = L == 0 ? nd : H;
    const float* h = s.h[L].data();
    s.r_pre.resize(E * H);
    s.z.resize(E);
    s.w.resize(E);
    // Edge e's readout reads [h_src ; h_dst ; f_e], laid out feature-major.
    const std::size_t pitch = padded_columns(E);
    s.xt.assign((2 * w + ed) * pitch, 0.0f);
    for (std::size_t e = 0; e < E; ++e) {
        for (std::size_t k = 0; k < w; ++k) s.xt[k * pitch + e] = h[src[e] * w + k];
        for (std::size_t k = 0; k < w; ++k) s.xt[(w + k) * pitch + e] = h[dst[e] * w + k];
        for (std::size_t k = 0; k < ed; ++k) s.xt[(2 * w + k) * pitch + e] = s.f[e * ed + k];
    }
    affine_columns(ro.w1.data(), ro.in_dim, ro.b1.data(), H, s.xt.data(), 2 * w + ed, E, s.r_pre.data(), H);
    for (std::size_t e = 0; e < E; ++e) {
        const float* r = s.r_pre.data() + e * H;
        float acc = 0.0f;
        for (std::size_t j = 0; j < H; ++j) acc += ro.w2[j] * relu(r[j]);
        s.z[e] = acc + ro.b2[0];
        s.w[e] = edge_weight(s.z[e]);
    }
}

}  // namespace

void GNNPredecoder::forward(const DetectorGraph& graph, std::span<double> weights) const {
    check_fits(graph);
    Lease<GnnScratch> s;
    run_forward(layers_, readout_, hidden_size_, graph, *s);
    std::copy(s->w.begin(), s->w.end(), weights.begin());
}

void GNNPredecoder::predict_with_node_probs(const DetectorGraph& graph, std::span<double> weights,
                                            std::span<double> node_probs) const {
    forward(graph, weights);
    const std::size_t n = graph.n_nodes();
    // Sums in node_probs, counts accumulated alongside in a leased buffer.
    Lease<GnnScratch> s;
    auto& counts = s->w;
    counts.assign(n, 0.0);
    std::fill(node_probs.begin(), node_probs.end(), 0.0);
    for (std::size_t e = 0; e < graph.n_edges(); ++e) {
        const std::size_t a = graph.edge_src()[e];
        const std::size_t b = graph.edge_dst()[e];
        node_probs[a] += weights[e];
        counts[a] += 1.0;
        node_probs[b] += weights[e];
        counts[b] += 1.0;
    }
    for (std::size_t v = 0; v < n; ++v) {
        const double mean = counts[v] > 0.0 ? node_probs[v] / counts[v] : 0.0;
        node_probs[v] = 1.0 / (1.0 + std::exp(1.0 - mean));
    }
}

void GNNPredecoder::train_step(const DetectorGraph& graph, std::span<const double> targets) {
    check_fits(graph);
    Lease<GnnScratch> lease;
    GnnScratch& s = *lease;
    run_forward(layers_, readout_, hidden_size_, graph, s);

    const auto lr = static_cast<float>(learning_rate);
    const auto wd = static_cast<float>(l2_lambda);
    const std::size_t n = graph.n_nodes();
    const std::size_t E = graph.n_edges();
    const std::size_t nd = graph.node_dim();
    constexpr std::size_t ed = DetectorGraph::kEdgeFeatures;
    const std::size_t H = hidden_size_;
    const std::size_t L = layers_.size();
    const auto& src = graph.edge_src();
    const auto& dst = graph.edge_dst();

    // Readout, one edge at a time, each edge seeing the weights the previous one left.
    const std::size_t w_last = L == 0 ? nd : H;
    s.grad_h.assign(n * w_last, 0.0f);
    s.delta.resize(H);
    s.grad_in.resize(std::max(nd, H) * 2 + std::max(ed, H));
    GnnReadout& ro = readout_;
    for (std::size_t e = 0; e < E; ++e) {
        const float z = s.z[e];
        float g = 0.0f;
        if (z < 100.0f) {
            const double y = std::clamp(targets[e], kMinWeight, kMaxWeight);
            const double ge = logistic(z) * 2.0 * (s.w[e] - y) / static_cast<double>(E);
            g = std::isnan(ge) ? 0.0f : static_cast<float>(std::clamp(ge, -1.0, 1.0));
        }
        const float* r_pre = s.r_pre.data() + e * H;
        for (std::size_t j = 0; j < H; ++j) {
            const float back = clamp_grad(0.0f + ro.w2[j] * g);
            const float mask = r_pre[j] > 0.0f ? 1.0f : 0.0f;
            s.delta[j] = clamp_grad(back * mask);
        }
        for (std::size_t j = 0; j < H; ++j) {
            const float r = relu(r_pre[j]);
            ro.w2[j] = ro.w2[j] - lr * (g * r + wd * ro.w2[j]);
        }
        ro.b2[0] = ro.b2[0] - lr * g;

        const float* h = s.h[L].data();
        const std::size_t width = 2 * w_last + ed;
        std::copy_n(h + src[e] * w_last, w_last, s.in.data());
        std::copy_n(h + dst[e] * w_last, w_last, s.in.data() + w_last);
        std::copy_n(s.f.data() + e * ed, ed, s.in.data() + 2 * w_last);
        back_propagate_and_descend(ro.w1.data(), ro.in_dim, ro.b1.data(), H, s.delta.data(), s.in.data(), width, lr,
                                   wd, s.grad_in.data());
        float* gs = s.grad_h.data() + src[e] * w_last;
        float* gd = s.grad_h.data() + dst[e] * w_last;
        for (std::size_t k = 0; k < w_last; ++k) gs[k] += s.grad_in[k];
        for (std::size_t k = 0; k < w_last; ++k) gd[k] += s.grad_in[w_last + k];
    }

    // Layers, last to first; s.grad_h holds the gradient of the layer's output.
    for (std::size_t l = L; l-- > 0;) {
        GnnLayer& layer = layers_[l];
        const std::size_t w = node_width(graph, l, H);
        const std::size_t msg_stride = layer.in_dim + layer.edge_dim;
        const std::size_t upd_stride = layer.in_dim + H;
        const float* h = s.h[l].data();
        const auto& pre = s.pre[l];
        const auto& mean = s.mean[l];
        s.grad_prev.assign(n * w, 0.0f);
        s.grad_msg.assign(2 * E * H, 0.0f);
        for (std::size_t v = 0; v < n; ++v) {
            for (std::size_t j = 0; j < H; ++j) {
                const float mask = pre[v * H + j] > 0.0f ? 1.0f : 0.0f;
                s.delta[j] = clamp_grad(s.grad_h[v * H + j] * mask);
            }
            std::copy_n(h + v * w, w, s.in.data());
            std::copy_n(mean.data() + v * H, H, s.in.data() + w);
            back_propagate_and_descend(layer.w_update.data(), upd_stride, layer.b_update.data(), H, s.delta.data(),
                                       s.in.data(), w + H, lr, wd, s.grad_in.data());
            float* gp = s.grad_prev.data() + v * w;
            for (std::size_t k = 0; k < w; ++k) gp[k] += s.grad_in[k];
            // The mean's gradient, shared equally by the messages taken into it.
            std::size_t count = 0;
            for (const auto& [u, e] : graph.adjacency(v))
                if (u == src[e] || u == dst[e]) ++count;
            if (count == 0) continue;
            const auto c = static_cast<float>(count);
            const float* ga = s.grad_in.data() + w;
            for (const auto& [u, e] : graph.adjacency(v)) {
                float* gm;
                if (u == src[e])
                    gm = s.grad_msg.data() + 2 * e * H;
                else if (u == dst[e])
                    gm = s.grad_msg.data() + (2 * e + 1) * H;
                else
                    continue;
                for (std::size_t j = 0; j < H; ++j) gm[j] += ga[j] / c;
            }
        }
        // Messages in edge order, source message before destination message. A message no node
        // took (the destination message of an edge from a node to itself) has no step.
        for (std::size_t e = 0; e < E; ++e) {
            for (int side = 0; side < 2; ++side) {
                const std::size_t u = side == 0 ? src[e] : dst[e];
                if (side == 1 && src[e] == dst[e]) continue;
                const float* gm = s.grad_msg.data() + (2 * e + side) * H;
                std::copy_n(h + u * w, w, s.in.data());
                std::copy_n(s.f.data() + e * ed, ed, s.in.data() + w);
                back_propagate_and_descend(layer.w_message.data(), msg_stride, layer.b_message.data(), H, gm,
                                           s.in.data(), w + ed, lr, wd, s.grad_in.data());
                float* gp = s.grad_prev.data() + u * w;
                for (std::size_t k = 0; k < w; ++k) gp[k] += s.grad_in[k];
            }
        }
        std::swap(s.grad_h, s.grad_prev);
    }
}

void GNNPredecoder::train(std::span<const DetectorGraph* const> graphs, std::span<const std::vector<double>> targets,
                          std::size_t n_epochs) {
    if (graphs.size() != targets.size())
        throw ValueError(fmt::format("graphs and targets differ in length: {} graphs, {} target lists", graphs.size(),
                                     targets.size()));
    for (const DetectorGraph* g : graphs) check_fits(*g);
    for (std::size_t epoch = 0; epoch < n_epochs; ++epoch)
        for (std::size_t k = 0; k < graphs.size(); ++k)
            if (targets[k].size() == graphs[k]->n_edges()) train_step(*graphs[k], targets[k]);
}

void GNNPredecoder::save_weights(const std::string& path) const {
    // Widened copies of every parameter, in the order the tensors are written.
    std::vector<std::vector<double>> values;
    std::vector<safetensors::F64Tensor> tensors;
    values.reserve(4 * layers_.size() + 4);
    tensors.reserve(4 * layers_.size() + 4);
    auto add = [&](std::string name, std::vector<std::uint64_t> shape, const std::vector<float>& v) {
        values.emplace_back(v.begin(), v.end());
        tensors.push_back({std::move(name), std::move(shape), values.back()});
    };
    for (std::size_t i = 0; i < layers_.size(); ++i) {
        const GnnLayer& l = layers_[i];
        add(fmt::format("layers.{}.w_message", i), matrix_shape(l.w_message, l.out_dim), l.w_message);
        add(fmt::format("layers.{}.b_message", i), {l.b_message.size()}, l.b_message);
        add(fmt::format("layers.{}.w_update", i), matrix_shape(l.w_update, l.out_dim), l.w_update);
        add(fmt::format("layers.{}.b_update", i), {l.b_update.size()}, l.b_update);
    }
    add("edge_readout.w1", matrix_shape(readout_.w1, readout_.hidden_dim), readout_.w1);
    add("edge_readout.b1", {readout_.b1.size()}, readout_.b1);
    add("edge_readout.w2", matrix_shape(readout_.w2, readout_.out_dim), readout_.w2);
    add("edge_readout.b2", {readout_.b2.size()}, readout_.b2);
    safetensors::save_f64(path, tensors);
}

namespace {

/// Fills `param` from the tensor `name` of `file`, checking name, shape, dtype and layout.
void load_tensor(const safetensors::MappedFile& file, const std::string& name,
                 const std::vector<std::uint64_t>& expected, std::vector<float>& param) {
    const auto t = file.find(name);
    if (!t) throw RuntimeError(fmt::format("Tensor not found: {}", name));
    if (t->shape != expected)
        throw RuntimeError(fmt::format("Shape mismatch for '{}': expected {}, got {}", name, shape_text(expected),
                                       shape_text(t->shape)));
    if (t->dtype != "F64") throw RuntimeError(fmt::format("Dtype mismatch for '{}': expected F64, got {}", name, t->dtype));
    safetensors::require_aligned(t->data, 8);
    safetensors::require_whole_elements(t->bytes, 8);
    const std::size_t count = t->bytes / 8;
    param.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        double v;
        std::memcpy(&v, t->data + 8 * i, 8);
        param[i] = static_cast<float>(v);
    }
}

}  // namespace

void GNNPredecoder::load_weights(const std::string& path) {
    const safetensors::MappedFile file(path);
    // Loaded into copies and swapped in at the end: a failure leaves the network as it was.
    std::vector<GnnLayer> layers = layers_;
    GnnReadout ro = readout_;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        GnnLayer& l = layers[i];
        load_tensor(file, fmt::format("layers.{}.w_message", i), matrix_shape(l.w_message, l.out_dim), l.w_message);
        load_tensor(file, fmt::format("layers.{}.b_message", i), {l.b_message.size()}, l.b_message);
        load_tensor(file, fmt::format("layers.{}.w_update", i), matrix_shape(l.w_update, l.out_dim), l.w_update);
        load_tensor(file, fmt::format("layers.{}.b_update", i), {l.b_update.size()}, l.b_update);
    }
    load_tensor(file, "edge_readout.w1", matrix_shape(ro.w1, ro.hidden_dim), ro.w1);
    load_tensor(file, "edge_readout.b1", {ro.b1.size()}, ro.b1);
    load_tensor(file, "edge_readout.w2", matrix_shape(ro.w2, ro.out_dim), ro.w2);
    load_tensor(file, "edge_readout.b2", {ro.b2.size()}, ro.b2);
    layers_.swap(layers);
    std::swap(readout_, ro);
}

}  // namespace velnor
