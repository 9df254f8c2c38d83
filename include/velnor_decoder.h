/* C interface to the Union-Find decoder of velnor_decoder_v3.
 *
 * Decoders are immutable after creation and may be shared by any number of threads.
 * A scratch serves one call at a time; with a long-lived scratch, velnor_decode_fast_handle
 * allocates nothing once the scratch has grown to the decoder's size.
 * Status codes: 0 success, -1 null pointer, -2 length mismatch, -3 size overflow. */
#ifndef VELNOR_DECODER_H
#define VELNOR_DECODER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#define VELNOR_NOEXCEPT noexcept
#else
#define VELNOR_NOEXCEPT
#endif

typedef struct velnor_fast_decoder velnor_fast_decoder;
typedef struct velnor_scratch velnor_scratch;

#define VELNOR_POLICY_REJECT 0
#define VELNOR_POLICY_BEST_EFFORT_VERIFIED 1

/* n_checks rows of check_weight qubit indices, row-major. NULL on any failure. */
velnor_fast_decoder* velnor_fast_decoder_create(const uint32_t* check_qubits, size_t n_checks,
                                                size_t check_weight, size_t n_qubits) VELNOR_NOEXCEPT;
velnor_fast_decoder* velnor_fast_decoder_create_ex(const uint32_t* check_qubits, size_t n_checks,
                                                   size_t check_weight, size_t n_qubits,
                                                   int32_t hyperedge_policy) VELNOR_NOEXCEPT;
void velnor_fast_decoder_free(velnor_fast_decoder* decoder) VELNOR_NOEXCEPT;

velnor_scratch* velnor_create_scratch(void) VELNOR_NOEXCEPT;
void velnor_free_scratch(velnor_scratch* scratch) VELNOR_NOEXCEPT;

int32_t velnor_decode_fast(const velnor_fast_decoder* decoder, const uint8_t* syndrome, size_t syndrome_len,
                           uint8_t* correction, size_t correction_len) VELNOR_NOEXCEPT;
int32_t velnor_decode_fast_batch(const velnor_fast_decoder* decoder, const uint8_t* syndromes,
                                 size_t batch_size, uint8_t* corrections_out) VELNOR_NOEXCEPT;
/* Trusts the lengths: syndrome_len bytes are read, n_qubits bytes written. A syndrome_len
 * other than the decoder's n_checks returns -2 without decoding. */
int32_t velnor_decode_fast_handle(const velnor_fast_decoder* decoder, const uint8_t* syndrome,
                                  size_t syndrome_len, velnor_scratch* scratch, uint8_t* correction) VELNOR_NOEXCEPT;

/* Message of the calling thread's last failure, or NULL. Valid until the next call of this
 * function on the same thread. */
const char* velnor_last_error_message(void) VELNOR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
