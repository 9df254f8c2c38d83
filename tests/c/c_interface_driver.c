/* Drives the C interface of velnor_decoder_v3 the way a C caller would: no Python interpreter
 * is started, only the nine exported functions are called. Every correction is checked by
 * recomputing its syndrome from the check matrix, so the decoder is judged by an oracle that
 * shares none of its code. Exits with status 1 and a message naming the failed check. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "velnor_decoder.h"

/* Seven test groups run in a fixed order from main, each first setting g_section so that fail_at
   can name the group that failed. Codes are built as flat row arrays (code_t) and freed by their
   test; syndrome_of recomputes parities from those rows and is the only judge of a correction. The
   driver also pins down the per-thread last-error rules: which calls set it, which clear it, and
   which leave it alone. The thread tests share one decoder and one global barrier; they compare
   every concurrent result against corrections decoded serially beforehand. */
static const char* g_section = "setup";

/* Writes the current section, the source position and the formatted message to stderr, then exits
   with status 1. It never returns, so no caller needs a cleanup path after a failed CHECK. */
static void fail_at(const char* file, int line, const char* fmt, ...) {
    va_list ap;
    fprintf(stderr, "c_interface_driver: FAILED [%s] %s:%d: ", g_section, file, line);
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

/* The do/while(0) wrapper makes CHECK one statement, so it is safe in an unbraced if/else. The
   first variadic argument is the printf format for fail_at. */
#define CHECK(cond, ...)                                       \
    do {                                                       \
        if (!(cond)) fail_at(__FILE__, __LINE__, __VA_ARGS__); \
    } while (0)

/* A request of 0 bytes is raised to 1, so a NULL that malloc may lawfully return for size 0 cannot
   trip the out-of-memory CHECK. */
static void* xmalloc(size_t n) {
    void* p = malloc(n == 0 ? 1 : n);
    CHECK(p != NULL, "out of memory (%zu bytes)", n);
    return p;
}

/* ---------------------------------------------------------------------------------------- */
/* Deterministic randomness: splitmix64, so a failure reproduces exactly. */

static uint64_t rng_next(uint64_t* s) {
    /* The state advances by a fixed step on each call and the output is mixed from the new state,
       so the seed alone fixes the whole sequence. */
    uint64_t z = (*s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/* The top 53 bits scaled by 2^-53 give a double in [0, 1), and the comparison returns 1 with
   probability p. A p of 0 or below never gives 1; a p above 1 always does. */
static int rng_bernoulli(uint64_t* s, double p) { return (double)(rng_next(s) >> 11) * 0x1.0p-53 < p; }

/* ---------------------------------------------------------------------------------------- */
/* Codes as the interface takes them: n_checks rows of exactly `weight` qubit indices. */

typedef struct {
    const char* name;
    size_t n_checks, weight, n_qubits;
    /* Row-major: check i occupies rows[i*weight] to rows[i*weight + weight - 1], and every index
       must be below n_qubits. */
    uint32_t* rows;
} code_t;

/* Only the row storage is allocated, and the caller fills every slot. The code owns rows until
   code_free. */
static code_t code_alloc(const char* name, size_t n_checks, size_t weight, size_t n_qubits) {
    code_t c = {name, n_checks, weight, n_qubits, xmalloc(n_checks * weight * sizeof(uint32_t))};
    return c;
}

/* d qubits in a line, check i = {i, i+1}: the end qubits meet the boundary. */
static code_t repetition_code(size_t d) {
    /* For d = 9 there are 8 checks over 9 qubits. Qubits 0 and 8 each lie in only one check, and
       that is what ties them to the boundary. */
    code_t c = code_alloc("repetition", d - 1, 2, d);
    for (size_t i = 0; i + 1 < d; ++i) {
        c.rows[2 * i] = (uint32_t)i;
        c.rows[2 * i + 1] = (uint32_t)(i + 1);
    }
    return c;
}

/* n qubits on a cycle, check i = {i, i+1 mod n}: no boundary at all. */
static code_t ring_code(size_t n) {
    /* For n = 16 the last check is {15, 0}, so every qubit lies in exactly two checks and every
       check count is balanced. */
    code_t c = code_alloc("ring", n, 2, n);
    for (size_t i = 0; i < n; ++i) {
        c.rows[2 * i] = (uint32_t)i;
        c.rows[2 * i + 1] = (uint32_t)((i + 1) % n);
    }
    return c;
}

/* Vertex checks of the L x L toric code: every check has weight 4 and every qubit (an edge of
 * the torus) lies in exactly two checks, so the code is graphlike in two dimensions. */
static code_t toric_code(size_t L) {
    /* Qubits 0 to L²-1 are the horizontal edges and L² to 2L²-1 the vertical ones. Check r*L + col
       is the vertex at row r, column col. */
    code_t c = code_alloc("toric", L * L, 4, 2 * L * L);
    for (size_t r = 0; r < L; ++r) {
        for (size_t col = 0; col < L; ++col) {
            /* Worked for L = 3 at vertex (0, 0): right edge 0, left edge (0+2)%3 = 2, down edge 9,
               up edge 9 + 2*3 = 15. The wraparound terms add L-1 before taking the modulus, so
               that unsigned subtraction never goes below zero. */
            uint32_t* row = c.rows + 4 * (r * L + col);
            row[0] = (uint32_t)(r * L + col);                                 /* right edge */
            row[1] = (uint32_t)(r * L + (col + L - 1) % L);                   /* left edge */
            row[2] = (uint32_t)(L * L + r * L + col);                         /* down edge */
            row[3] = (uint32_t)(L * L + ((r + L - 1) % L) * L + col);         /* up edge */
        }
    }
    return c;
}

/* Parity checks of the [7,4] Hamming code: qubit 6 sits in all three checks (a hyperedge). */
static code_t hamming_code(void) {
    /* Qubit q joins check j when bit j of q+1 is set, and k[j] is the next free slot in that row.
       Each of the three bits is set in exactly four of the numbers 1..7, so every row gets weight
       4. For example q = 0 (1) joins only check 0, while q = 6 (7) joins all three. */
    code_t c = code_alloc("hamming", 3, 4, 7);
    size_t k[3] = {0, 0, 0};
    for (uint32_t q = 0; q < 7; ++q)
        for (size_t j = 0; j < 3; ++j)
            if ((q + 1) >> j & 1u) c.rows[4 * j + k[j]++] = q;
    return c;
}

/* Nulling rows after free makes a second code_free on the same code harmless, since free(NULL)
   does nothing. */
static void code_free(code_t* c) {
    free(c->rows);
    c->rows = NULL;
}

/* The oracle: parity of each check over the given bytes (bit 0). */
static void syndrome_of(const code_t* c, const uint8_t* x, uint8_t* syn) {
    /* Only bit 0 of each x byte counts, and each syn byte is written as 0 or 1. The oracle
       therefore reads inputs exactly as the decoder is required to. */
    for (size_t i = 0; i < c->n_checks; ++i) {
        uint8_t p = 0;
        for (size_t j = 0; j < c->weight; ++j) p ^= x[c->rows[i * c->weight + j]] & 1u;
        syn[i] = p;
    }
}

/* Draws exactly n values from s, one per qubit, so the stream position after a call depends only
   on n. */
static void random_error(uint64_t* s, size_t n, double p, uint8_t* err) {
    for (size_t i = 0; i < n; ++i) err[i] = (uint8_t)rng_bernoulli(s, p);
}

/* Meant for inputs that must build. Cases where NULL is expected call create_ex directly. */
static velnor_fast_decoder* make_decoder(const code_t* c, int32_t policy) {
    velnor_fast_decoder* d = velnor_fast_decoder_create_ex(c->rows, c->n_checks, c->weight, c->n_qubits, policy);
    CHECK(d != NULL, "create_ex(%s, policy %d) returned NULL", c->name, (int)policy);
    return d;
}

/* A correction must be all 0/1 bytes and reproduce bit 0 of every syndrome byte. */
static void check_faithful(const code_t* c, const uint8_t* syn, const uint8_t* corr, const char* what) {
    /* Bytes are range-checked before the parity test, because syndrome_of masks bit 0 and would
       let a byte such as 3 pass as 1. */
    uint8_t* got = xmalloc(c->n_checks);
    for (size_t q = 0; q < c->n_qubits; ++q)
        CHECK(corr[q] <= 1, "%s on %s: correction byte %zu is %u, not 0/1", what, c->name, q, corr[q]);
    syndrome_of(c, corr, got);
    for (size_t i = 0; i < c->n_checks; ++i)
        CHECK(got[i] == (syn[i] & 1u), "%s on %s: correction does not reproduce syndrome at check %zu", what, c->name,
              i);
    free(got);
}

static void decode_ok(const velnor_fast_decoder* d, const code_t* c, const uint8_t* syn, uint8_t* corr) {
    /* Besides the return code, a success must leave no last error, even if an earlier call on this
       thread failed. */
    int32_t rc = velnor_decode_fast(d, syn, c->n_checks, corr, c->n_qubits);
    CHECK(rc == 0, "velnor_decode_fast on %s returned %d", c->name, (int)rc);
    CHECK(velnor_last_error_message() == NULL, "a successful decode left a last error");
}

static void fill(uint8_t* p, size_t n, uint8_t v) { memset(p, v, n); }

/* Returns 1 for n = 0. */
static int all_equal(const uint8_t* p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v) return 0;
    return 1;
}

/* The whole text must match exactly, not just a prefix. */
static void expect_error(const char* expected) {
    const char* m = velnor_last_error_message();
    CHECK(m != NULL, "expected last error \"%s\", got none", expected);
    CHECK(strcmp(m, expected) == 0, "last error\n  got:      \"%s\"\n  expected: \"%s\"", m, expected);
}

/* Leaves a known failure as the thread's last error. */
static void set_known_error(char* buf, size_t cap) {
    /* With every pointer NULL the message has all three flags true. buf keeps the text so that
       later checks can prove it is still untouched. */
    CHECK(velnor_decode_fast(NULL, NULL, 0, NULL, 0) == -1, "decode_fast(NULL...) did not return -1");
    snprintf(buf, cap, "velnor_decode_fast: null pointer (decoder=true, syndrome=true, correction=true)");
    expect_error(buf);
}

/* Spells a flag in the lowercase words the error messages use. */
static const char* tf(int is_null) { return is_null ? "true" : "false"; }

/* ---------------------------------------------------------------------------------------- */

static void test_create(void) {
    /* Covers which policy and input combinations build, and checks that creating, freeing and
       scratch calls never touch the last error. */
    g_section = "create";
    code_t rep = repetition_code(9), ham = hamming_code(), tor = toric_code(3);
    char known[256];

    /* Creation neither sets nor clears the thread's last error. */
    set_known_error(known, sizeof known);

    /* Expected outcomes: policies 0 and 1 build the graphlike codes, only policy 1 builds the
       Hamming code (qubit 6 lies in three checks), and policies 2 and -1 build nothing. */
    struct {
        const code_t* code;
        int32_t policy;
        int builds;
    } policy_cases[] = {
        {&rep, 0, 1}, {&rep, 1, 1}, {&rep, 2, 0}, {&rep, -1, 0},  {&tor, 0, 1},
        {&tor, 1, 1}, {&tor, 2, 0}, {&ham, 0, 0}, {&ham, 1, 1},   {&ham, 2, 0},
    };
    for (size_t i = 0; i < sizeof policy_cases / sizeof policy_cases[0]; ++i) {
        const code_t* c = policy_cases[i].code;
        velnor_fast_decoder* d =
            velnor_fast_decoder_create_ex(c->rows, c->n_checks, c->weight, c->n_qubits, policy_cases[i].policy);
        CHECK((d != NULL) == policy_cases[i].builds, "create_ex(%s, policy %d): expected %s", c->name,
              (int)policy_cases[i].policy, policy_cases[i].builds ? "a handle" : "NULL");
        velnor_fast_decoder_free(d);
    }

    /* The plain form is policy 0. */
    velnor_fast_decoder* d = velnor_fast_decoder_create(rep.rows, rep.n_checks, rep.weight, rep.n_qubits);
    CHECK(d != NULL, "create(repetition) returned NULL");
    velnor_fast_decoder_free(d);
    CHECK(velnor_fast_decoder_create(ham.rows, ham.n_checks, ham.weight, ham.n_qubits) == NULL,
          "create(hamming) built a hyperedge code under the default policy");

    /* Each row breaks one input rule. Passing n_qubits - 1 for the repetition code makes its
       largest index equal to n_qubits. */
    struct {
        const char* what;
        const uint32_t* rows;
        size_t n_checks, weight, n_qubits;
        int32_t policy;
    } bad[] = {
        {"NULL matrix", NULL, rep.n_checks, 2, rep.n_qubits, 0},
        {"NULL matrix, policy 1", NULL, rep.n_checks, 2, rep.n_qubits, 1},
        {"check_weight 0", rep.rows, rep.n_checks, 0, rep.n_qubits, 0},
        {"n_checks 0", rep.rows, 0, 2, rep.n_qubits, 0},
        {"largest index == n_qubits", rep.rows, rep.n_checks, 2, rep.n_qubits - 1, 0},
        {"n_qubits 0", rep.rows, rep.n_checks, 2, 0, 0},
        {"n_qubits 0, policy 1", rep.rows, rep.n_checks, 2, 0, 1},
    };
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        velnor_fast_decoder* b =
            velnor_fast_decoder_create_ex(bad[i].rows, bad[i].n_checks, bad[i].weight, bad[i].n_qubits, bad[i].policy);
        CHECK(b == NULL, "create_ex with %s returned a handle", bad[i].what);
        /* Freeing the NULL that every bad case returns must also be harmless. */
        velnor_fast_decoder_free(b);
    }

    velnor_fast_decoder_free(NULL);
    velnor_free_scratch(NULL);
    velnor_scratch* s = velnor_create_scratch();
    CHECK(s != NULL, "velnor_create_scratch returned NULL");
    velnor_free_scratch(s);
    /* The known error set at the start must have survived every creation, free and scratch call
       above. */
    expect_error(known);

    /* And a failed creation does not invent an error either. */
    uint8_t syn[8] = {0}, corr[9];
    /* A successful decode first clears the last error, so that a failed creation which set one
       would be caught below. */
    d = make_decoder(&rep, 0);
    decode_ok(d, &rep, syn, corr);
    CHECK(velnor_fast_decoder_create_ex(NULL, 1, 1, 1, 0) == NULL, "create_ex(NULL) returned a handle");
    CHECK(velnor_fast_decoder_create_ex(ham.rows, 3, 4, 7, 0) == NULL, "create_ex(hamming, 0) returned a handle");
    CHECK(velnor_last_error_message() == NULL, "a failed creation set a last error");
    velnor_fast_decoder_free(d);

    /* Qubits beyond the largest index have no edge: their bytes are still overwritten with 0. */
    d = velnor_fast_decoder_create(rep.rows, rep.n_checks, rep.weight, rep.n_qubits + 3);
    CHECK(d != NULL, "create(repetition, n_qubits + 3) returned NULL");
    uint64_t seed = 7;
    uint8_t err[12] = {0}, big[12];
    for (int shot = 0; shot < 50; ++shot) {
        random_error(&seed, rep.n_qubits, 0.2, err);
        syndrome_of(&rep, err, syn);
        /* Qubits 9 to 11 appear in no check. Prefilling 0xAB shows any spare byte the decoder
           failed to zero. */
        fill(big, sizeof big, 0xAB);
        CHECK(velnor_decode_fast(d, syn, rep.n_checks, big, rep.n_qubits + 3) == 0, "decode with spare qubits failed");
        CHECK(all_equal(big + rep.n_qubits, 3, 0), "qubits without edges were not written as 0");
        check_faithful(&rep, syn, big, "spare qubits");
    }
    velnor_fast_decoder_free(d);

    code_free(&rep);
    code_free(&ham);
    code_free(&tor);
}

/* Faithful corrections on random errors; syndrome bytes are read through bit 0 only. */
static void test_decode_faithful(void) {
    /* Runs 300 random shots per case and then all 128 Hamming errors, every result checked by the
       parity oracle. */
    g_section = "decode_fast faithful";
    uint64_t seed = 0x5EED;
    /* graphlike marks the cases where set high syndrome bits must leave the correction
       byte-for-byte unchanged. The Hamming case is only required to stay faithful. */
    struct {
        code_t code;
        int32_t policy;
        double p;
        int graphlike;
    } cases[] = {
        {repetition_code(25), 0, 0.12, 1},
        {ring_code(16), 0, 0.15, 1},
        {toric_code(5), 0, 0.06, 1},
        {toric_code(6), 1, 0.08, 1},
        {hamming_code(), 1, 0.3, 0},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const code_t* c = &cases[k].code;
        velnor_fast_decoder* d = make_decoder(c, cases[k].policy);
        uint8_t* err = xmalloc(c->n_qubits);
        uint8_t* syn = xmalloc(c->n_checks);
        uint8_t* noisy = xmalloc(c->n_checks);
        uint8_t* corr = xmalloc(c->n_qubits);
        uint8_t* corr2 = xmalloc(c->n_qubits);
        for (int shot = 0; shot < 300; ++shot) {
            random_error(&seed, c->n_qubits, cases[k].p, err);
            syndrome_of(c, err, syn);
            /* The 0xCD prefill fails the 0/1 byte check if any correction byte is left unwritten. */
            fill(corr, c->n_qubits, 0xCD);
            decode_ok(d, c, syn, corr);
            check_faithful(c, syn, corr, "decode_fast");

            /* Bit 0 comes from syn and bits 1 to 7 are random, so the syndrome by bit 0 is
               identical while every byte may differ. */
            for (size_t i = 0; i < c->n_checks; ++i) noisy[i] = (uint8_t)(syn[i] | (rng_next(&seed) & 0xFE));
            decode_ok(d, c, noisy, corr2);
            check_faithful(c, noisy, corr2, "decode_fast (high syndrome bits set)");
            if (cases[k].graphlike)
                CHECK(memcmp(corr, corr2, c->n_qubits) == 0,
                      "%s: high syndrome bits changed the correction (shot %d)", c->name, shot);
        }
        free(err);
        free(syn);
        free(noisy);
        free(corr);
        free(corr2);
        velnor_fast_decoder_free(d);
    }

    /* Every one of the 128 errors of the Hamming code: the verified path must repair whatever
     * the expanded graph proposes. */
    code_t ham = hamming_code();
    velnor_fast_decoder* d = make_decoder(&ham, 1);
    /* 128 = 2^7, so every error pattern on the 7 qubits is decoded once. */
    for (unsigned e = 0; e < 128; ++e) {
        uint8_t err[7], syn[3], corr[7];
        for (int q = 0; q < 7; ++q) err[q] = (uint8_t)(e >> q & 1u);
        syndrome_of(&ham, err, syn);
        decode_ok(d, &ham, syn, corr);
        check_faithful(&ham, syn, corr, "hamming exhaustive");
    }
    velnor_fast_decoder_free(d);
    code_free(&ham);

    /* The case codes are freed only here, because cases[k].code is read throughout the loop above. */
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) code_free(&cases[k].code);
}

/* Isolated errors on a repetition code are matched to exactly the flipped qubits. */
static void test_repetition_exact(void) {
    g_section = "repetition exact";
    /* 31 qubits give 30 checks, and the stack buffers below are sized exactly to these counts. */
    const size_t dist = 31;
    code_t rep = repetition_code(dist);
    velnor_fast_decoder* d = make_decoder(&rep, 0);
    uint64_t seed = 42;
    uint8_t err[31], syn[30], corr[31];
    for (size_t q = 0; q < dist; ++q) { /* every single error, the two end qubits included */
        memset(err, 0, sizeof err);
        err[q] = 1;
        syndrome_of(&rep, err, syn);
        decode_ok(d, &rep, syn, corr);
        CHECK(memcmp(corr, err, dist) == 0, "single error on qubit %zu was not corrected to itself", q);
    }
    for (int shot = 0; shot < 200; ++shot) { /* several errors at least four qubits apart */
        memset(err, 0, sizeof err);
        /* The first error lands on qubits 0 to 3, and each step adds 4 to 8. For example, from q =
           2 a draw giving step 7 places the next error at 9, so no two errors share or neighbour a
           check. */
        size_t q = rng_next(&seed) % 4;
        while (q < dist) {
            err[q] = 1;
            q += 4 + rng_next(&seed) % 5;
        }
        syndrome_of(&rep, err, syn);
        decode_ok(d, &rep, syn, corr);
        CHECK(memcmp(corr, err, dist) == 0, "isolated errors (shot %d) were not corrected to themselves", shot);
    }
    velnor_fast_decoder_free(d);
    code_free(&rep);
}

static void test_decode_fast_errors(void) {
    g_section = "decode_fast errors";
    /* 15 checks and 16 qubits: these are the counts the expected length-mismatch message
       hard-codes. */
    code_t rep = repetition_code(16); /* 15 checks, 16 qubits */
    velnor_fast_decoder* d = make_decoder(&rep, 0);
    uint8_t syn[16] = {0}, corr[17];
    char expected[512];
    /* A single defect gives a valid syndrome, so any failure below comes only from the argument
       under test. */
    syn[3] = 1;

    /* Bits 0, 1 and 2 of mask null the decoder, syndrome and correction. The values 1 to 7 cover
       every non-empty combination; for example, mask 5 nulls the decoder and the correction. */
    for (int mask = 1; mask < 8; ++mask) {
        int nd = mask & 1, ns = mask >> 1 & 1, nc = mask >> 2 & 1;
        fill(corr, sizeof corr, 0x5A);
        int32_t rc = velnor_decode_fast(nd ? NULL : d, ns ? NULL : syn, rep.n_checks, nc ? NULL : corr, rep.n_qubits);
        CHECK(rc == -1, "null pointers (mask %d) returned %d, expected -1", mask, (int)rc);
        snprintf(expected, sizeof expected,
                 "velnor_decode_fast: null pointer (decoder=%s, syndrome=%s, correction=%s)", tf(nd), tf(ns), tf(nc));
        expect_error(expected);
        /* A failed call must leave the 0x5A prefill intact, so no partial output escapes. */
        CHECK(all_equal(corr, sizeof corr, 0x5A), "a failed call wrote the correction buffer");
    }

    /* A successful decode clears the last error. */
    decode_ok(d, &rep, syn, corr);

    /* The right pair is (15, 16), and every row gets at least one length wrong. The message prints
       both given lengths whichever one is wrong. */
    struct {
        size_t syn_len, corr_len;
    } lens[] = {{14, 16}, {15, 17}, {15, 15}, {16, 16}, {0, 0}, {14, 17}};
    for (size_t i = 0; i < sizeof lens / sizeof lens[0]; ++i) {
        fill(corr, sizeof corr, 0x5A);
        int32_t rc = velnor_decode_fast(d, syn, lens[i].syn_len, corr, lens[i].corr_len);
        CHECK(rc == -2, "lengths (%zu, %zu) returned %d, expected -2", lens[i].syn_len, lens[i].corr_len, (int)rc);
        snprintf(expected, sizeof expected,
                 "velnor_decode_fast: length mismatch (syndrome_len=%zu != n_checks=15, or correction_len=%zu != "
                 "n_qubits=16)",
                 lens[i].syn_len, lens[i].corr_len);
        expect_error(expected);
        CHECK(all_equal(corr, sizeof corr, 0x5A), "a length mismatch wrote the correction buffer");
    }

    /* Reading the message does not consume it, and each call returns the same text. */
    char first[512];
    /* The first read is copied out before the second, so the comparison checks the text rather
       than relying on the two pointers being the same. */
    const char* p1 = velnor_last_error_message();
    CHECK(p1 != NULL, "last error vanished");
    snprintf(first, sizeof first, "%s", p1);
    const char* p2 = velnor_last_error_message();
    CHECK(p2 != NULL && strcmp(first, p2) == 0, "two successive reads differ: \"%s\" vs \"%s\"", first,
          p2 ? p2 : "(null)");
    CHECK(strcmp(p2, expected) == 0, "second read is not the last failure's message");

    /* A later failure replaces an earlier one. */
    CHECK(velnor_decode_fast(d, NULL, 15, corr, 16) == -1, "null syndrome did not return -1");
    expect_error("velnor_decode_fast: null pointer (decoder=false, syndrome=true, correction=false)");

    decode_ok(d, &rep, syn, corr);
    check_faithful(&rep, syn, corr, "decode after failures");
    /* The success at 846 must have cleared the -1 failure from 843, and reading again must not
       bring it back. */
    CHECK(velnor_last_error_message() == NULL, "last error reappeared on a second read");

    velnor_fast_decoder_free(d);
    code_free(&rep);
}

/* Checks that large batches match single decodes exactly, that size 0 succeeds, and the order in
   which null, overflow and success are reported. */
static void test_batch(void) {
    g_section = "decode_fast_batch";
    uint64_t seed = 99;
    char expected[512];
    /* Several hundred shots: above the minimum task size, so the batch is split over the pool. */
    struct {
        code_t code;
        int32_t policy;
        size_t shots;
        double p;
    } cases[] = {
        {repetition_code(17), 0, 700, 0.1},
        {toric_code(4), 0, 900, 0.07},
        {hamming_code(), 1, 500, 0.25},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
        const code_t* c = &cases[k].code;
        size_t B = cases[k].shots;
        velnor_fast_decoder* d = make_decoder(c, cases[k].policy);
        uint8_t* err = xmalloc(c->n_qubits);
        uint8_t* syns = xmalloc(B * c->n_checks);
        /* The one extra byte is a guard holding 0xEE, which must survive to show the batch stayed
           within B*n_qubits. */
        uint8_t* out = xmalloc(B * c->n_qubits + 1);
        uint8_t* one = xmalloc(c->n_qubits);
        for (size_t i = 0; i < B; ++i) {
            random_error(&seed, c->n_qubits, cases[k].p, err);
            syndrome_of(c, err, syns + i * c->n_checks);
        }
        fill(out, B * c->n_qubits + 1, 0xEE);
        char known[256];
        /* The known error is set just before the batch, so a success that fails to clear it is
           caught. */
        set_known_error(known, sizeof known);
        int32_t rc = velnor_decode_fast_batch(d, syns, B, out);
        CHECK(rc == 0, "batch on %s returned %d", c->name, (int)rc);
        CHECK(velnor_last_error_message() == NULL, "a successful batch did not clear the last error");
        CHECK(out[B * c->n_qubits] == 0xEE, "batch on %s wrote past its output", c->name);
        /* Every shot is decoded again singly, and the batch result must match it byte for byte,
           not merely be faithful. */
        for (size_t i = 0; i < B; ++i) {
            decode_ok(d, c, syns + i * c->n_checks, one);
            CHECK(memcmp(one, out + i * c->n_qubits, c->n_qubits) == 0,
                  "batch shot %zu on %s differs from velnor_decode_fast", i, c->name);
            check_faithful(c, syns + i * c->n_checks, one, "batch");
        }
        free(err);
        free(syns);
        free(out);
        free(one);
        velnor_fast_decoder_free(d);
        code_free(&cases[k].code);
    }

    /* 9 checks and 18 qubits: syns[32] and out[64] are large enough for the batch-size-1 cases
       below. */
    code_t tor = toric_code(3); /* 9 checks, 18 qubits */
    velnor_fast_decoder* d = make_decoder(&tor, 0);
    uint8_t syns[32] = {0}, out[64];
    char known[256];

    /* An empty batch decodes nothing and still succeeds. */
    set_known_error(known, sizeof known);
    fill(out, sizeof out, 0x77);
    CHECK(velnor_decode_fast_batch(d, syns, 0, out) == 0, "batch_size 0 did not return 0");
    CHECK(all_equal(out, sizeof out, 0x77), "batch_size 0 wrote to the output");
    CHECK(velnor_last_error_message() == NULL, "batch_size 0 did not clear the last error");

    /* Overflow: batch * n_checks is tested before batch * n_qubits. */
    size_t huge_checks = SIZE_MAX / tor.n_checks + 1;
    size_t huge_qubits = SIZE_MAX / tor.n_qubits + 1;
    /* SIZE_MAX/18 + 1 fits below SIZE_MAX/9, so the third case overflows only in batch*n_qubits.
       That shows n_checks is tested first and n_qubits is still tested. */
    CHECK(huge_qubits <= SIZE_MAX / tor.n_checks, "precondition: batch * n_checks must fit for the second case");
    /* The first two batch sizes overflow already in batch*n_checks, and the message must name
       n_checks for them. */
    struct {
        size_t batch;
        const char* field;
        size_t value;
    } overflow[] = {{huge_checks, "n_checks", tor.n_checks}, {SIZE_MAX, "n_checks", tor.n_checks},
                    {huge_qubits, "n_qubits", tor.n_qubits}};
    for (size_t i = 0; i < sizeof overflow / sizeof overflow[0]; ++i) {
        fill(out, sizeof out, 0x77);
        int32_t rc = velnor_decode_fast_batch(d, syns, overflow[i].batch, out);
        CHECK(rc == -3, "batch_size %zu returned %d, expected -3", overflow[i].batch, (int)rc);
        snprintf(expected, sizeof expected, "velnor_decode_fast_batch: batch_size %zu * %s %zu overflows usize",
                 overflow[i].batch, overflow[i].field, overflow[i].value);
        expect_error(expected);
        CHECK(all_equal(out, sizeof out, 0x77), "an overflowing batch wrote to the output");
    }

    /* With batch size 1 only the pointers can be wrong, so each mask isolates the null-pointer
       report and its flags. */
    for (int mask = 1; mask < 8; ++mask) {
        int nd = mask & 1, ns = mask >> 1 & 1, nc = mask >> 2 & 1;
        fill(out, sizeof out, 0x77);
        int32_t rc = velnor_decode_fast_batch(nd ? NULL : d, ns ? NULL : syns, 1, nc ? NULL : out);
        CHECK(rc == -1, "batch null pointers (mask %d) returned %d", mask, (int)rc);
        snprintf(expected, sizeof expected,
                 "velnor_decode_fast_batch: null pointer (decoder=%s, syndromes=%s, corrections_out=%s)", tf(nd),
                 tf(ns), tf(nc));
        expect_error(expected);
        CHECK(all_equal(out, sizeof out, 0x77), "a failed batch wrote to the output");
    }
    /* Null pointers are reported before an overflow. */
    CHECK(velnor_decode_fast_batch(d, NULL, SIZE_MAX, out) == -1, "null syndromes with huge batch did not return -1");

    velnor_fast_decoder_free(d);
    code_free(&tor);
}

/* One scratch serves decoders of different sizes in turn and must give what a fresh scratch
 * gives; the handle path never touches the last error. */
static void test_handle(void) {
    /* Mixes three decoders through one scratch, then checks that failures and successes on this
       path leave the last error exactly as it was. */
    g_section = "decode_fast_handle";
    uint64_t seed = 1234;
    code_t codes[3] = {repetition_code(7), toric_code(5), hamming_code()};
    int32_t policies[3] = {0, 0, 1};
    double ps[3] = {0.2, 0.08, 0.3};
    velnor_fast_decoder* decs[3];
    for (int k = 0; k < 3; ++k) decs[k] = make_decoder(&codes[k], policies[k]);

    velnor_scratch* s = velnor_create_scratch();
    CHECK(s != NULL, "velnor_create_scratch returned NULL");
    uint8_t err[64], syn[32], a[64], b[64];
    /* Small, large, small, hyperedge, ... so the scratch is reused both after a larger graph
     * and while it still has to grow. */
    static const int order[] = {0, 1, 0, 2, 1, 2, 0};
    /* 60 rounds of the 7-step order give 420 handle decodes, each compared with decode_fast on the
       same syndrome. */
    for (int round = 0; round < 60; ++round) {
        for (size_t o = 0; o < sizeof order / sizeof order[0]; ++o) {
            int k = order[o];
            const code_t* c = &codes[k];
            random_error(&seed, c->n_qubits, ps[k], err);
            syndrome_of(c, err, syn);
            decode_ok(decs[k], c, syn, a);
            fill(b, sizeof b, 0x33);
            /* The syndrome length passed is n_checks, while the correction length comes from the
               decoder, so the unused tail of b must stay 0x33. */
            int32_t rc = velnor_decode_fast_handle(decs[k], syn, c->n_checks, s, b);
            CHECK(rc == 0, "handle decode on %s returned %d", c->name, (int)rc);
            CHECK(memcmp(a, b, c->n_qubits) == 0, "handle decode on %s (round %d) differs from decode_fast", c->name,
                  round);
            CHECK(all_equal(b + c->n_qubits, sizeof b - c->n_qubits, 0x33), "handle decode wrote past n_qubits");
        }
    }

    /* Null pointers: -1, nothing written, last error untouched whether present or absent. */
    const code_t* c = &codes[1];
    /* Adjacent defects on checks 0 and 1 of the 5x5 toric code give a valid syndrome for the
       length and success cases. */
    memset(syn, 0, sizeof syn);
    syn[0] = syn[1] = 1;
    char known[256];
    /* Pass 0 starts with no last error and pass 1 with the known one. In both, handle calls must
       leave the state as it was. */
    for (int with_error = 0; with_error < 2; ++with_error) {
        if (with_error)
            set_known_error(known, sizeof known);
        else
            decode_ok(decs[1], c, syn, a);
        /* The values 1 to 15 cover every non-empty subset of the four pointers. */
        for (int mask = 1; mask < 16; ++mask) {
            fill(b, sizeof b, 0x33);
            int32_t rc = velnor_decode_fast_handle((mask & 1) ? NULL : decs[1], (mask & 2) ? NULL : syn, c->n_checks,
                                                   (mask & 4) ? NULL : s, (mask & 8) ? NULL : b);
            CHECK(rc == -1, "handle null pointers (mask %d) returned %d", mask, (int)rc);
            CHECK(all_equal(b, sizeof b, 0x33), "handle with null pointers wrote the correction");
            if (with_error)
                expect_error(known);
            else
                CHECK(velnor_last_error_message() == NULL, "handle with null pointers set a last error");
        }
        /* The header promises -2 for a syndrome length other than n_checks. */
        fill(b, sizeof b, 0x33);
        /* n_checks - 1 is a valid pointer with a wrong length, and it must return -2 without
           writing output. */
        CHECK(velnor_decode_fast_handle(decs[1], syn, c->n_checks - 1, s, b) == -2, "short syndrome did not give -2");
        CHECK(all_equal(b, sizeof b, 0x33), "handle with a short syndrome wrote the correction");
        if (with_error)
            expect_error(known);
        else
            CHECK(velnor_last_error_message() == NULL, "handle length mismatch set a last error");
    }
    /* A successful handle decode does not clear it either. */
    CHECK(velnor_decode_fast_handle(decs[1], syn, c->n_checks, s, b) == 0, "handle decode failed");
    /* After pass 1 the known error is present, and this success must still leave it in place. */
    expect_error(known);
    check_faithful(c, syn, b, "handle");

    velnor_free_scratch(s);
    for (int k = 0; k < 3; ++k) {
        velnor_fast_decoder_free(decs[k]);
        code_free(&codes[k]);
    }
}

/* ---------------------------------------------------------------------------------------- */
/* Threads. */

enum { N_THREADS = 6, MT_SHOTS = 1200, MT_MAX_BYTES = 128 }; /* 1200 shots exceed the toric batch grain */

/* Read-only data shared by all workers. index sets each thread's start offset and its split
   between the two single-shot paths. */
typedef struct {
    const code_t* code;
    const velnor_fast_decoder* dec;
    const uint8_t* syns;     /* MT_SHOTS syndromes */
    const uint8_t* expected; /* serial corrections */
    int index;
} mt_shared_t;

/* One barrier reused in turn: it is initialised for N_THREADS workers, destroyed, then initialised
   for the two error threads. */
static pthread_barrier_t g_barrier;

/* Each worker decodes all shots singly into its own buffer, then as one batch, on the shared
   decoder. Both results must equal the serial ones. */
static void* mt_decode(void* arg) {
    const mt_shared_t* sh = arg;
    const code_t* c = sh->code;
    /* The main thread holds a last error at this point, so a clean start shows the message is kept
       per thread. */
    CHECK(velnor_last_error_message() == NULL, "a new thread started with a last error");
    velnor_scratch* s = velnor_create_scratch();
    uint8_t* out = xmalloc(c->n_qubits * MT_SHOTS);
    /* Waiting here makes all workers decode at the same time rather than one after another as they
       start. */
    pthread_barrier_wait(&g_barrier);
    /* Each thread walks the shots from its own offset, mixing the three decode paths. */
    for (size_t j = 0; j < MT_SHOTS; ++j) {
        /* Thread t starts at shot 37*t and wraps, so thread 2 begins at 74 and ends at 73. Threads
           reach any given shot at different times. */
        size_t i = (j + (size_t)sh->index * 37) % MT_SHOTS;
        const uint8_t* syn = sh->syns + i * c->n_checks;
        uint8_t* o = out + i * c->n_qubits;
        /* The path depends on the parity of i + index, so each shot goes through the handle in
           some threads and through decode_fast in others. */
        int32_t rc = (i + (size_t)sh->index) % 2 ? velnor_decode_fast_handle(sh->dec, syn, c->n_checks, s, o)
                                                 : velnor_decode_fast(sh->dec, syn, c->n_checks, o, c->n_qubits);
        CHECK(rc == 0, "thread %d: decode of shot %zu returned %d", sh->index, i, (int)rc);
    }
    CHECK(memcmp(out, sh->expected, c->n_qubits * MT_SHOTS) == 0, "thread %d: single decodes differ from serial",
          sh->index);
    /* Zeroing out makes the batch write every byte before the comparison can pass. */
    memset(out, 0, c->n_qubits * MT_SHOTS);
    CHECK(velnor_decode_fast_batch(sh->dec, sh->syns, MT_SHOTS, out) == 0, "thread %d: batch failed", sh->index);
    CHECK(memcmp(out, sh->expected, c->n_qubits * MT_SHOTS) == 0, "thread %d: concurrent batch differs from serial",
          sh->index);
    free(out);
    velnor_free_scratch(s);
    return NULL;
}

/* Thread A fails, then B fails differently, then B succeeds: A keeps its own message all along. */
typedef struct {
    const code_t* code;
    const velnor_fast_decoder* dec;
} mt_err_t;

/* Matches thread A's call: the decoder and correction are given, and only the syndrome is NULL. */
static const char* const kMsgA = "velnor_decode_fast: null pointer (decoder=false, syndrome=true, correction=false)";

/* Fails before barrier 1. After B's failure (2) and B's success (3), A must still read its own
   message both times. */
static void* mt_err_a(void* arg) {
    const mt_err_t* e = arg;
    uint8_t corr[MT_MAX_BYTES];
    CHECK(velnor_decode_fast(e->dec, NULL, e->code->n_checks, corr, e->code->n_qubits) == -1, "thread A: no -1");
    pthread_barrier_wait(&g_barrier); /* 1: A has failed */
    pthread_barrier_wait(&g_barrier); /* 2: B has failed */
    expect_error(kMsgA);
    pthread_barrier_wait(&g_barrier); /* 3: B has succeeded */
    expect_error(kMsgA);
    return NULL;
}

/* Sees no error after barrier 1 although A has failed, then fails differently, then succeeds. None
   of this may reach A. */
static void* mt_err_b(void* arg) {
    const mt_err_t* e = arg;
    uint8_t syn[MT_MAX_BYTES] = {0}, corr[MT_MAX_BYTES];
    pthread_barrier_wait(&g_barrier); /* 1 */
    CHECK(velnor_last_error_message() == NULL, "thread B sees thread A's error");
    /* One syndrome byte too many gives -2. The buffers hold 128 bytes, which the CHECK before
       these threads start guarantees is more than n_checks + 1. */
    CHECK(velnor_decode_fast(e->dec, syn, e->code->n_checks + 1, corr, e->code->n_qubits) == -2, "thread B: no -2");
    char expected[256];
    snprintf(expected, sizeof expected,
             "velnor_decode_fast: length mismatch (syndrome_len=%zu != n_checks=%zu, or correction_len=%zu != "
             "n_qubits=%zu)",
             e->code->n_checks + 1, e->code->n_checks, e->code->n_qubits, e->code->n_qubits);
    expect_error(expected);
    pthread_barrier_wait(&g_barrier); /* 2 */
    decode_ok(e->dec, e->code, syn, corr);
    pthread_barrier_wait(&g_barrier); /* 3 */
    /* B's last error is cleared by its own success at 1102, whatever A holds. */
    CHECK(velnor_last_error_message() == NULL, "thread B's success did not clear its own error");
    return NULL;
}

/* Serial corrections are computed first, then checked against six concurrent workers and against
   two threads exchanging errors. */
static void test_threads(void) {
    g_section = "threads";
    code_t tor = toric_code(6);
    velnor_fast_decoder* d = make_decoder(&tor, 0);
    uint64_t seed = 2024;
    uint8_t* err = xmalloc(tor.n_qubits);
    uint8_t* syns = xmalloc(MT_SHOTS * tor.n_checks);
    uint8_t* expected = xmalloc(MT_SHOTS * tor.n_qubits);
    /* Every expected correction is decoded on the main thread before any worker starts, so workers
       only compare against it. */
    for (size_t i = 0; i < MT_SHOTS; ++i) {
        random_error(&seed, tor.n_qubits, 0.06, err);
        syndrome_of(&tor, err, syns + i * tor.n_checks);
        decode_ok(d, &tor, syns + i * tor.n_checks, expected + i * tor.n_qubits);
    }

    /* The main thread holds an error of its own throughout. */
    char known[256];
    /* Held by the main thread across both phases, and checked at the end to show no worker's
       failure or success leaked into it. */
    set_known_error(known, sizeof known);

    pthread_t th[N_THREADS];
    mt_shared_t sh[N_THREADS];
    CHECK(pthread_barrier_init(&g_barrier, NULL, N_THREADS) == 0, "pthread_barrier_init failed");
    for (int t = 0; t < N_THREADS; ++t) {
        sh[t] = (mt_shared_t){&tor, d, syns, expected, t};
        CHECK(pthread_create(&th[t], NULL, mt_decode, &sh[t]) == 0, "pthread_create failed");
    }
    for (int t = 0; t < N_THREADS; ++t) pthread_join(th[t], NULL);
    pthread_barrier_destroy(&g_barrier);

    /* Toric 6 has 36 checks and 72 qubits, both below the 128-byte stack buffers the error threads
       use. */
    CHECK(tor.n_qubits < MT_MAX_BYTES && tor.n_checks < MT_MAX_BYTES, "thread buffers too small");
    mt_err_t e = {&tor, d};
    pthread_t ta, tb;
    CHECK(pthread_barrier_init(&g_barrier, NULL, 2) == 0, "pthread_barrier_init failed");
    CHECK(pthread_create(&ta, NULL, mt_err_a, &e) == 0, "pthread_create failed");
    CHECK(pthread_create(&tb, NULL, mt_err_b, &e) == 0, "pthread_create failed");
    pthread_join(ta, NULL);
    pthread_join(tb, NULL);
    pthread_barrier_destroy(&g_barrier);

    /* After eight threads have failed and succeeded, the main thread's own error is unchanged. */
    expect_error(known);
    free(err);
    free(syns);
    free(expected);
    velnor_fast_decoder_free(d);
    code_free(&tor);
}

/* Any failed CHECK exits from inside a test, so the success line is printed and status 0 returned
   only when all seven groups pass. */
int main(void) {
    test_create();
    test_decode_faithful();
    test_repetition_exact();
    test_decode_fast_errors();
    test_batch();
    test_handle();
    test_threads();
    printf("c_interface_driver: all checks passed\n");
    return 0;
}
