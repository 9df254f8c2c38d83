// The two batch kernels, one GPU thread per shot. This text is compiled at run time by NVRTC
// (no headers available there, so only built-in types) and, unchanged, as ordinary C++ on the
// host (src/gpu/kernels_host.cpp), where a loop over block and thread indices stands in for a
// launch. The host form is what the tests hold to the CPU decoders, so both forms must compute
// exactly the same thing: any floating-point product that a device compiler could fuse into a
// multiply-add goes through velnor_mul, which is never contracted on either side.

#ifdef __CUDACC_RTC__
#define VELNOR_KERNEL extern "C" __global__
#define VELNOR_DEVICE static __device__ __forceinline__
#define VELNOR_THREAD_INDEX (blockIdx.x * blockDim.x + threadIdx.x)
#else
// Host form: the launch loop sets the emulated indices of the thread it is about to run.
struct velnor_launch_index {
    unsigned int block_idx;
    unsigned int block_dim;
    unsigned int thread_idx;
};
static thread_local velnor_launch_index velnor_host_launch;
#define VELNOR_KERNEL extern "C"
#define VELNOR_DEVICE static inline
#define VELNOR_THREAD_INDEX \
    (velnor_host_launch.block_idx * velnor_host_launch.block_dim + velnor_host_launch.thread_idx)
#endif

typedef unsigned long long velnor_u64;

#define VELNOR_NONE 0xFFFFFFFFu
#define VELNOR_FLT_MAX 3.402823466e+38f

VELNOR_DEVICE float velnor_mul(float a, float b) {
#ifdef __CUDACC_RTC__
    return __fmul_rn(a, b);
#else
    return a * b;
#endif
}

VELNOR_DEVICE float velnor_abs(float x) { return x < 0.0f ? -x : x; }

// ---------------------------------------------------------------------------------------
// Union-Find.

// No path compression: each thread's trees stay shallow under union by rank, and the
// parent array is then only written by fusion.
VELNOR_DEVICE unsigned int uf_find(const unsigned int* parent, unsigned int x) {
    while (parent[x] != x) x = parent[x];
    return x;
}

// ra is the root on edge_a's side: on equal ranks it stays the root.
VELNOR_DEVICE void uf_union(unsigned int* parent, unsigned char* rank, unsigned char* parity,
                            unsigned char* has_boundary, unsigned int ra, unsigned int rb) {
    unsigned int root = ra, other = rb;
    if (rank[ra] < rank[rb]) {
        root = rb;
        other = ra;
    } else if (rank[ra] == rank[rb]) {
        rank[ra] = (unsigned char)(rank[ra] + 1);
    }
    parent[other] = root;
    parity[root] = (unsigned char)(parity[root] ^ parity[other]);
    has_boundary[root] = (unsigned char)(has_boundary[root] | has_boundary[other]);
}

// Marks every node whose cluster is odd (odd parity, no boundary) in odd[]; returns whether
// any cluster is odd. The boundary's cluster never is, so looking at all nodes is the same as
// looking at the checks.
VELNOR_DEVICE bool uf_mark_odd(const unsigned int* parent, const unsigned char* parity,
                               const unsigned char* has_boundary, unsigned char* odd, unsigned int N) {
    bool any = false;
    for (unsigned int n = 0; n < N; ++n) {
        const unsigned int r = uf_find(parent, n);
        const unsigned char o = (unsigned char)(parity[r] && !has_boundary[r] ? 1 : 0);
        odd[n] = o;
        if (o) any = true;
    }
    return any;
}

VELNOR_KERNEL void uf_decode_batch_cuda(const unsigned char* syndromes, const unsigned int* edge_a,
                                        const unsigned int* edge_b, const unsigned int* edge_q,
                                        unsigned char* corrections, unsigned int* s32, unsigned char* s8,
                                        unsigned int n_qubits, unsigned int n_checks, unsigned int n_nodes,
                                        unsigned int n_edges, unsigned int batch_size, const float* edge_len,
                                        float* sf) {
    const unsigned int shot = VELNOR_THREAD_INDEX;
    if (shot >= batch_size) return;
    const unsigned int N = n_nodes, E = n_edges;
    const unsigned int boundary = n_checks;
    const velnor_u64 S32 = 6ull * N + 1ull + 4ull * E;
    const velnor_u64 S8 = 5ull * N + E;

    unsigned int* parent = s32 + (velnor_u64)shot * S32;
    unsigned int* off = parent + N;
    unsigned int* cursor = off + (N + 1);
    unsigned int* adj_to = cursor + N;
    unsigned int* adj_q = adj_to + 2ull * E;
    unsigned int* tparent = adj_q + 2ull * E;
    unsigned int* tqubit = tparent + N;
    unsigned int* order = tqubit + N;

    unsigned char* rank = s8 + (velnor_u64)shot * S8;
    unsigned char* parity = rank + N;
    unsigned char* has_boundary = parity + N;
    unsigned char* node_parity = has_boundary + N;
    unsigned char* visited = node_parity + N;  // also the per-round odd marks of growth
    unsigned char* support = visited + N;      // unweighted growth; in weighted mode, 2 = internal

    const unsigned char* syn = syndromes + (velnor_u64)shot * n_checks;
    unsigned char* corr = corrections + (velnor_u64)shot * n_qubits;

    for (unsigned int n = 0; n < N; ++n) {
        parent[n] = n;
        rank[n] = 0;
        parity[n] = 0;
        has_boundary[n] = 0;
    }
    has_boundary[boundary] = 1;
    for (unsigned int c = 0; c < n_checks; ++c) parity[c] = (unsigned char)(syn[c] & 1u);
    for (unsigned int e = 0; e < E; ++e) support[e] = 0;
    for (unsigned int q = 0; q < n_qubits; ++q) corr[q] = 0;

    if (edge_len == 0) {
        // Half-edge growth. A lone odd cluster needs two rounds per edge it crosses, so 2N + 2
        // rounds let every defect reach its partner or the boundary.
        const velnor_u64 max_rounds = 2ull * N + 2ull;
        for (velnor_u64 round = 0; round < max_rounds; ++round) {
            if (!uf_mark_odd(parent, parity, has_boundary, visited, N)) break;
            bool grew = false;
            for (unsigned int e = 0; e < E; ++e) {
                if (support[e] >= 2) continue;
                const unsigned int inc = (unsigned int)visited[edge_a[e]] + (unsigned int)visited[edge_b[e]];
                if (inc == 0) continue;
                unsigned int s = support[e] + inc;
                if (s > 2) s = 2;
                support[e] = (unsigned char)s;
                grew = true;
            }
            if (!grew) break;
            for (unsigned int e = 0; e < E; ++e) {
                if (support[e] != 2) continue;
                const unsigned int ra = uf_find(parent, edge_a[e]);
                const unsigned int rb = uf_find(parent, edge_b[e]);
                if (ra != rb) uf_union(parent, rank, parity, has_boundary, ra, rb);
            }
        }
    } else {
        // Weighted growth: every odd cluster advances its boundary edges at the same speed, in
        // steps that end exactly when the next edge saturates.
        float* wsup = sf + (velnor_u64)shot * E;
        const float eps = 1e-6f;
        for (unsigned int e = 0; e < E; ++e) wsup[e] = 0.0f;
        const velnor_u64 max_rounds = (velnor_u64)E + N + 2ull;
        for (velnor_u64 round = 0; round < max_rounds; ++round) {
            if (!uf_mark_odd(parent, parity, has_boundary, visited, N)) break;
            float dt = VELNOR_FLT_MAX;
            bool can_grow = false;
            for (unsigned int e = 0; e < E; ++e) {
                if (wsup[e] >= edge_len[e] - eps) continue;
                const unsigned int rate = (unsigned int)visited[edge_a[e]] + (unsigned int)visited[edge_b[e]];
                if (rate == 0) continue;
                float t = (edge_len[e] - wsup[e]) / (float)rate;
                if (t < 0.0f) t = 0.0f;
                if (t < dt) dt = t;
                can_grow = true;
            }
            if (!can_grow) break;
            for (unsigned int e = 0; e < E; ++e) {
                if (wsup[e] >= edge_len[e] - eps) continue;
                const unsigned int rate = (unsigned int)visited[edge_a[e]] + (unsigned int)visited[edge_b[e]];
                if (rate == 0) continue;
                wsup[e] = wsup[e] + velnor_mul((float)rate, dt);
                if (wsup[e] >= edge_len[e] - eps) wsup[e] = edge_len[e];
            }
            for (unsigned int e = 0; e < E; ++e) {
                if (wsup[e] < edge_len[e] - eps) continue;
                const unsigned int ra = uf_find(parent, edge_a[e]);
                const unsigned int rb = uf_find(parent, edge_b[e]);
                if (ra != rb) uf_union(parent, rank, parity, has_boundary, ra, rb);
            }
        }
        // Clusters fuse along saturated edges only, so those alone span each cluster.
        for (unsigned int e = 0; e < E; ++e) support[e] = (unsigned char)(wsup[e] >= edge_len[e] - eps ? 2 : 0);
    }

    // Peeling over the edges marked 2: the fully grown ones. An edge inside a cluster that
    // growth never covered (a heavy edge to the boundary, say) could carry a defect along a
    // path the error is unlikely to have taken.
    for (unsigned int n = 0; n <= N; ++n) off[n] = 0;
    for (unsigned int e = 0; e < E; ++e) {
        if (support[e] != 2) continue;
        off[edge_a[e] + 1] += 1;
        off[edge_b[e] + 1] += 1;
    }
    for (unsigned int n = 0; n < N; ++n) off[n + 1] += off[n];
    for (unsigned int n = 0; n < N; ++n) cursor[n] = off[n];
    for (unsigned int e = 0; e < E; ++e) {
        if (support[e] != 2) continue;
        const unsigned int a = edge_a[e], b = edge_b[e];
        unsigned int p = cursor[a]++;
        adj_to[p] = b;
        adj_q[p] = edge_q[e];
        p = cursor[b]++;
        adj_to[p] = a;
        adj_q[p] = edge_q[e];
    }
    for (unsigned int n = 0; n < N; ++n) {
        node_parity[n] = (unsigned char)(n < n_checks ? (syn[n] & 1u) : 0u);
        visited[n] = 0;
    }

    // Breadth-first spanning forest; the boundary roots its tree so that a cluster touching it
    // can hand an odd parity over to it.
    unsigned int len = 0;
    for (unsigned int k = 0; k <= N; ++k) {
        const unsigned int root = k == 0 ? boundary : k - 1;
        if (root >= N || visited[root]) continue;
        visited[root] = 1;
        tparent[root] = root;
        tqubit[root] = VELNOR_NONE;
        unsigned int head = len;
        order[len++] = root;
        while (head < len) {
            const unsigned int u = order[head++];
            for (unsigned int p = off[u]; p < off[u + 1]; ++p) {
                const unsigned int w = adj_to[p];
                if (visited[w]) continue;
                visited[w] = 1;
                tparent[w] = u;
                tqubit[w] = adj_q[p];
                order[len++] = w;
            }
        }
    }

    // Leaves first: an odd node flips its tree edge and hands the parity to its parent.
    for (unsigned int i = len; i-- > 0;) {
        const unsigned int v = order[i];
        if (tparent[v] == v || !node_parity[v]) continue;
        const unsigned int q = tqubit[v];
        if (q < n_qubits) corr[q] = (unsigned char)(corr[q] ^ 1u);
        node_parity[tparent[v]] = (unsigned char)(node_parity[tparent[v]] ^ 1u);
        node_parity[v] = 0;
    }
}

// ---------------------------------------------------------------------------------------
// BP-OSD: min-sum belief propagation, then order-0 ordered-statistics decoding.

VELNOR_KERNEL void bp_osd_decode_batch_cuda(
    const unsigned char* syndromes, const unsigned int* check_to_qubits, const unsigned int* c2q_offsets,
    const unsigned int* qubit_to_checks, const unsigned int* q2c_offsets, const unsigned int* c2q_pos,
    const unsigned int* q2c_pos, float llr_prior, unsigned int n_qubits, unsigned int n_checks,
    unsigned int total_check_degree, unsigned int total_qubit_degree, unsigned int bp_iterations,
    unsigned char* corrections, float* beliefs_buf, float* msg_c2q_buf, float* msg_q2c_buf,
    unsigned int* sorted_idx_buf, const unsigned char* h_col_buf, unsigned char* residual_buf,
    unsigned int* osd_workspace_buf, unsigned int batch_size) {
    const unsigned int shot = VELNOR_THREAD_INDEX;
    if (shot >= batch_size) return;
    // The position arrays lead from each edge to its twin, and the dense rows give the OSD
    // matrix: the index lists themselves are not needed.
    (void)check_to_qubits;
    (void)qubit_to_checks;

    const unsigned int R = (n_qubits + 32u) / 32u;
    const unsigned char* syn = syndromes + (velnor_u64)shot * n_checks;
    unsigned char* corr = corrections + (velnor_u64)shot * n_qubits;
    float* beliefs = beliefs_buf + (velnor_u64)shot * n_qubits;
    float* m_c2q = msg_c2q_buf + (velnor_u64)shot * total_check_degree;
    float* m_q2c = msg_q2c_buf + (velnor_u64)shot * total_qubit_degree;
    unsigned int* sorted = sorted_idx_buf + (velnor_u64)shot * n_qubits;
    unsigned char* residual = residual_buf + (velnor_u64)shot * n_checks;
    unsigned int* mat = osd_workspace_buf + (velnor_u64)shot * n_checks * R;

    for (unsigned int q = 0; q < n_qubits; ++q) {
        beliefs[q] = llr_prior;
        sorted[q] = q;
    }
    for (unsigned int j = 0; j < total_check_degree; ++j) m_c2q[j] = 0.0f;
    for (unsigned int j = 0; j < total_qubit_degree; ++j) m_q2c[j] = 0.0f;

    for (unsigned int it = 0; it < bp_iterations; ++it) {
        // Qubit to check: the prior plus what the qubit's other checks said, in list order.
        for (unsigned int q = 0; q < n_qubits; ++q) {
            const unsigned int lo = q2c_offsets[q], hi = q2c_offsets[q + 1];
            for (unsigned int j = lo; j < hi; ++j) {
                float m = llr_prior;
                for (unsigned int k = lo; k < hi; ++k)
                    if (k != j) m = m + m_c2q[q2c_pos[k]];
                m_q2c[j] = m;
            }
        }
        // Check to qubit: min-sum without scaling.
        for (unsigned int c = 0; c < n_checks; ++c) {
            const unsigned int lo = c2q_offsets[c], hi = c2q_offsets[c + 1];
            const bool detected = (syn[c] & 1u) != 0;
            for (unsigned int j = lo; j < hi; ++j) {
                bool negative = detected;
                float mag = 1e20f;
                for (unsigned int k = lo; k < hi; ++k) {
                    if (k == j) continue;
                    const float v = m_q2c[c2q_pos[k]];
                    if (v < 0.0f) negative = !negative;
                    const float a = velnor_abs(v);
                    if (a < mag) mag = a;
                }
                m_c2q[j] = negative ? -mag : mag;
            }
        }
        // Posterior.
        for (unsigned int q = 0; q < n_qubits; ++q) {
            float b = llr_prior;
            for (unsigned int k = q2c_offsets[q]; k < q2c_offsets[q + 1]; ++k) b = b + m_c2q[q2c_pos[k]];
            beliefs[q] = b;
        }
    }

    // Least reliable first; a stable insertion sort keeps equal beliefs in index order.
    for (unsigned int i = 1; i < n_qubits; ++i) {
        const unsigned int x = sorted[i];
        const float key = velnor_abs(beliefs[x]);
        unsigned int j = i;
        while (j > 0 && velnor_abs(beliefs[sorted[j - 1]]) > key) {
            sorted[j] = sorted[j - 1];
            --j;
        }
        sorted[j] = x;
    }

    for (unsigned int q = 0; q < n_qubits; ++q) corr[q] = (unsigned char)(beliefs[q] < 0.0f ? 1 : 0);

    // Rows [H row c | residual bit], qubit q at bit q % 32 of word q / 32.
    for (unsigned int c = 0; c < n_checks; ++c) {
        unsigned int* row = mat + (velnor_u64)c * R;
        for (unsigned int w = 0; w < R; ++w) row[w] = 0;
        const unsigned char* h = h_col_buf + (velnor_u64)c * n_qubits;
        unsigned int par = 0;
        for (unsigned int q = 0; q < n_qubits; ++q) {
            if (!h[q]) continue;
            row[q >> 5] |= 1u << (q & 31u);
            par ^= corr[q];
        }
        residual[c] = (unsigned char)((syn[c] & 1u) ^ par);
        if (residual[c]) row[n_qubits >> 5] |= 1u << (n_qubits & 31u);
    }

    // Gauss-Jordan over the columns in reliability order.
    unsigned int pivot = 0;
    for (unsigned int t = 0; t < n_qubits && pivot < n_checks; ++t) {
        const unsigned int col = sorted[t];
        const unsigned int w = col >> 5, bit = 1u << (col & 31u);
        unsigned int r = pivot;
        while (r < n_checks && !(mat[(velnor_u64)r * R + w] & bit)) ++r;
        if (r == n_checks) continue;
        unsigned int* prow = mat + (velnor_u64)pivot * R;
        if (r != pivot) {
            unsigned int* other = mat + (velnor_u64)r * R;
            for (unsigned int k = 0; k < R; ++k) {
                const unsigned int tmp = prow[k];
                prow[k] = other[k];
                other[k] = tmp;
            }
        }
        for (unsigned int i = 0; i < n_checks; ++i) {
            if (i == pivot) continue;
            unsigned int* row = mat + (velnor_u64)i * R;
            if (!(row[w] & bit)) continue;
            for (unsigned int k = 0; k < R; ++k) row[k] ^= prow[k];
        }
        ++pivot;
    }

    // Pivot rows come in the order of their columns in the sorted list, and in each pivot row
    // the first set column in that order is its own pivot: one walk pairs them up.
    const unsigned int rhs_w = n_qubits >> 5, rhs_bit = 1u << (n_qubits & 31u);
    unsigned int p = 0;
    for (unsigned int t = 0; t < n_qubits && p < pivot; ++t) {
        const unsigned int col = sorted[t];
        const unsigned int* row = mat + (velnor_u64)p * R;
        if (!(row[col >> 5] & (1u << (col & 31u)))) continue;
        if (row[rhs_w] & rhs_bit) corr[col] = (unsigned char)(corr[col] ^ 1u);
        ++p;
    }
}
