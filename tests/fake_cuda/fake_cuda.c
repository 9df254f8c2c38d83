/* A stand-in for the NVIDIA driver library (libcuda.so.1) for tests on machines without a GPU.
 *
 * "Device memory" is host memory: cuMemAlloc returns a malloc'ed pointer cast to CUdeviceptr and
 * copies are memcpy; streams are dummies that only carry a number for the log. The real NVRTC
 * opens libcuda.so.1 itself while compiling (cuInit, cuGetExportTable), and finds this file
 * then too, so those calls are answered as well.
 *
 * Controlled by the environment, read at each call (so one test process can change it between
 * tests):
 *   FAKE_CUDA_DEVICE_COUNT   devices reported (default 1)
 *   FAKE_CUDA_CC             compute capability "major.minor" (default "8.6")
 *   FAKE_CUDA_NAME           device name (default "Fake CUDA Device")
 *   FAKE_CUDA_FREE_BYTES     free device memory cuMemGetInfo reports (default 1 GiB)
 *   FAKE_CUDA_FAIL           comma-separated "entry:code" or "entry:code:nth": the entry point
 *                            returns `code` on every call, or only on its nth call (1-based,
 *                            counted from the library's load)
 *   FAKE_CUDA_NO_ERROR_TEXT  "1": cuGetErrorName and cuGetErrorString fail for every code
 *   FAKE_CUDA_LOG            file that gets one line per driver call (appended), and one line
 *                            "live contexts=C modules=M buffers=B streams=S host=H" when the
 *                            library is unloaded, so tests can see what was left behind
 *   FAKE_CUDA_HOST_KERNELS   library to look the host kernels up in (default: the global scope)
 *
 * A test that loads this library into its own process can also call fake_cuda_live_objects
 * and fake_cuda_reset_call_counts (below).
 *
 * Kernels: cuLaunchKernel logs the launch. HOOK for the host forms of the real kernels: a
 * function named "velnor_host_kernel_<kernel>" with the signature of fake_host_kernel below is
 * looked up (dlsym in FAKE_CUDA_HOST_KERNELS or RTLD_DEFAULT) and, when found, called with the
 * launch's parameters; an unknown kernel does nothing.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __attribute__((visibility("default")))

typedef int CUresult;
typedef int CUdevice;
typedef unsigned long long CUdeviceptr;

enum {
    SUCCESS = 0,
    ERR_INVALID_VALUE = 1,
    ERR_NOT_INITIALIZED = 3,
    ERR_NO_DEVICE = 100,
    ERR_INVALID_DEVICE = 101,
    ERR_INVALID_IMAGE = 200,
    ERR_INVALID_CONTEXT = 201,
    ERR_INVALID_HANDLE = 400,
    ERR_NOT_FOUND = 500,
};

struct fake_ctx {
    int magic;
    int device;
};
struct fake_func {
    struct fake_func* next;
    char name[256];
};
struct fake_mod {
    int magic;
    struct fake_func* funcs;
};
struct fake_stream {
    int magic;
    int id;
};
#define CTX_MAGIC 0x43545831
#define MOD_MAGIC 0x4d4f4431
#define STREAM_MAGIC 0x53545231

/* The signature a host kernel provides: the launch's kernel parameters as the driver gets
 * them, the grid and the block. */
typedef void (*fake_host_kernel)(void** params, const unsigned grid[3], const unsigned block[3]);

static int g_initialized;
static struct fake_ctx* g_current;
static long g_live_contexts, g_live_modules, g_live_buffers, g_live_streams, g_live_host;
static int g_next_stream = 1;

/* ---- environment ---------------------------------------------------------------------- */

static long env_long(const char* name, long fallback) {
    const char* v = getenv(name);
    if (v == NULL || *v == '\0') return fallback;
    char* end = NULL;
    long n = strtol(v, &end, 10);
    return (end != NULL && *end == '\0') ? n : fallback;
}

static int device_count(void) { return (int)env_long("FAKE_CUDA_DEVICE_COUNT", 1); }

static void log_line(const char* fmt, ...) {
    const char* path = getenv("FAKE_CUDA_LOG");
    if (path == NULL || *path == '\0') return;
    FILE* f = fopen(path, "a");
    if (f == NULL) return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fputc('\n', f);
    fclose(f);
}

/* Calls per entry point, for the nth-call selector. */
#define MAX_COUNTED 64
static struct {
    char name[48];
    long calls;
} g_counts[MAX_COUNTED];

static long count_call(const char* entry) {
    for (int i = 0; i < MAX_COUNTED; ++i) {
        if (g_counts[i].name[0] == '\0') {
            snprintf(g_counts[i].name, sizeof g_counts[i].name, "%s", entry);
            return ++g_counts[i].calls;
        }
        if (strcmp(g_counts[i].name, entry) == 0) return ++g_counts[i].calls;
    }
    return 0;
}

/* The code FAKE_CUDA_FAIL asks this call of `entry` to return, or 0. */
static CUresult injected(const char* entry) {
    const long nth_call = count_call(entry);
    const char* spec = getenv("FAKE_CUDA_FAIL");
    if (spec == NULL) return SUCCESS;
    const size_t len = strlen(entry);
    for (const char* p = spec; *p;) {
        const char* end = strchr(p, ',');
        if (end == NULL) end = p + strlen(p);
        if ((size_t)(end - p) > len && strncmp(p, entry, len) == 0 && p[len] == ':') {
            char* rest = NULL;
            long code = strtol(p + len + 1, &rest, 10);
            long nth = 0;
            if (rest != NULL && *rest == ':') nth = strtol(rest + 1, &rest, 10);
            if (nth == 0 || nth == nth_call) {
                log_line("inject %s %ld", entry, code);
                return (CUresult)code;
            }
        }
        p = *end ? end + 1 : end;
    }
    return SUCCESS;
}

/* Common prologue: the injected failure first, then the initialisation the real driver demands. */
#define ENTER(entry)                                     \
    do {                                                 \
        CUresult injected_r = injected(entry);           \
        if (injected_r != SUCCESS) return injected_r;    \
        if (!g_initialized) return ERR_NOT_INITIALIZED;  \
    } while (0)

#define NEED_CONTEXT()                                   \
    do {                                                 \
        if (g_current == NULL) return ERR_INVALID_CONTEXT; \
    } while (0)

__attribute__((destructor)) static void report_live(void) {
    log_line("live contexts=%ld modules=%ld buffers=%ld streams=%ld host=%ld", g_live_contexts, g_live_modules,
             g_live_buffers, g_live_streams, g_live_host);
}

/* ---- initialisation and devices --------------------------------------------------------- */

EXPORT CUresult cuInit(unsigned flags) {
    log_line("cuInit %u", flags);
    CUresult r = injected("cuInit");
    if (r != SUCCESS) return r;
    if (flags != 0) return ERR_INVALID_VALUE;
    g_initialized = 1;
    return SUCCESS;
}

EXPORT CUresult cuGetExportTable(const void** table, const void* id) {
    (void)id;
    if (table != NULL) *table = NULL;
    return ERR_NOT_FOUND;
}

EXPORT CUresult cuDeviceGetCount(int* count) {
    log_line("cuDeviceGetCount");
    ENTER("cuDeviceGetCount");
    if (count == NULL) return ERR_INVALID_VALUE;
    *count = device_count();
    return SUCCESS;
}

EXPORT CUresult cuDeviceGet(CUdevice* dev, int ordinal) {
    log_line("cuDeviceGet %d", ordinal);
    ENTER("cuDeviceGet");
    if (dev == NULL) return ERR_INVALID_VALUE;
    if (ordinal < 0 || ordinal >= device_count()) return ERR_INVALID_DEVICE;
    *dev = ordinal;
    return SUCCESS;
}

EXPORT CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
    log_line("cuDeviceGetName %d %d", dev, len);
    ENTER("cuDeviceGetName");
    if (name == NULL || len <= 0) return ERR_INVALID_VALUE;
    if (dev < 0 || dev >= device_count()) return ERR_INVALID_DEVICE;
    const char* v = getenv("FAKE_CUDA_NAME");
    snprintf(name, (size_t)len, "%s", v != NULL ? v : "Fake CUDA Device");
    return SUCCESS;
}

EXPORT CUresult cuDeviceComputeCapability(int* major, int* minor, CUdevice dev) {
    log_line("cuDeviceComputeCapability %d", dev);
    ENTER("cuDeviceComputeCapability");
    if (major == NULL || minor == NULL) return ERR_INVALID_VALUE;
    if (dev < 0 || dev >= device_count()) return ERR_INVALID_DEVICE;
    const char* v = getenv("FAKE_CUDA_CC");
    int a = 8, b = 6;
    if (v != NULL && sscanf(v, "%d.%d", &a, &b) != 2) a = 8, b = 6;
    *major = a;
    *minor = b;
    return SUCCESS;
}

/* ---- contexts ---------------------------------------------------------------------------- */

EXPORT CUresult cuCtxCreate_v2(struct fake_ctx** pctx, unsigned flags, CUdevice dev) {
    log_line("cuCtxCreate_v2 %u %d", flags, dev);
    ENTER("cuCtxCreate_v2");
    if (pctx == NULL) return ERR_INVALID_VALUE;
    if (dev < 0 || dev >= device_count()) return ERR_INVALID_DEVICE;
    struct fake_ctx* c = calloc(1, sizeof *c);
    if (c == NULL) return 2;
    c->magic = CTX_MAGIC;
    c->device = dev;
    ++g_live_contexts;
    g_current = c; /* the driver makes a new context current on the calling thread */
    *pctx = c;
    return SUCCESS;
}

EXPORT CUresult cuCtxDestroy_v2(struct fake_ctx* c) {
    log_line("cuCtxDestroy_v2");
    ENTER("cuCtxDestroy_v2");
    if (c == NULL || c->magic != CTX_MAGIC) return ERR_INVALID_CONTEXT;
    c->magic = 0;
    if (g_current == c) g_current = NULL;
    free(c);
    --g_live_contexts;
    return SUCCESS;
}

EXPORT CUresult cuCtxSetCurrent(struct fake_ctx* c) {
    log_line("cuCtxSetCurrent");
    ENTER("cuCtxSetCurrent");
    if (c != NULL && c->magic != CTX_MAGIC) return ERR_INVALID_CONTEXT;
    g_current = c;
    return SUCCESS;
}

EXPORT CUresult cuCtxSynchronize(void) {
    log_line("cuCtxSynchronize");
    ENTER("cuCtxSynchronize");
    NEED_CONTEXT();
    return SUCCESS;
}

/* ---- modules ----------------------------------------------------------------------------- */

EXPORT CUresult cuModuleLoadDataEx(struct fake_mod** pmod, const void* image, unsigned n_options, int* options,
                                   void** values) {
    (void)options;
    (void)values;
    log_line("cuModuleLoadDataEx %u", n_options);
    ENTER("cuModuleLoadDataEx");
    NEED_CONTEXT();
    if (pmod == NULL || image == NULL) return ERR_INVALID_VALUE;
    const char* text = image;
    if (strncmp(text, "//", 2) != 0 && strstr(text, ".version") == NULL) return ERR_INVALID_IMAGE;
    struct fake_mod* m = calloc(1, sizeof *m);
    if (m == NULL) return 2;
    m->magic = MOD_MAGIC;
    /* Every ".entry NAME" becomes a function. */
    for (const char* p = strstr(text, ".entry"); p != NULL; p = strstr(p + 6, ".entry")) {
        const char* q = p + 6;
        while (*q == ' ' || *q == '\t') ++q;
        size_t n = 0;
        while (q[n] == '_' || q[n] == '$' || (q[n] >= '0' && q[n] <= '9') || (q[n] >= 'a' && q[n] <= 'z') ||
               (q[n] >= 'A' && q[n] <= 'Z'))
            ++n;
        if (n == 0 || n >= sizeof m->funcs->name) continue;
        struct fake_func* f = calloc(1, sizeof *f);
        if (f == NULL) continue;
        memcpy(f->name, q, n);
        f->next = m->funcs;
        m->funcs = f;
    }
    ++g_live_modules;
    *pmod = m;
    return SUCCESS;
}

EXPORT CUresult cuModuleUnload(struct fake_mod* m) {
    log_line("cuModuleUnload");
    ENTER("cuModuleUnload");
    if (m == NULL || m->magic != MOD_MAGIC) return ERR_INVALID_HANDLE;
    for (struct fake_func* f = m->funcs; f != NULL;) {
        struct fake_func* next = f->next;
        free(f);
        f = next;
    }
    m->magic = 0;
    free(m);
    --g_live_modules;
    return SUCCESS;
}

EXPORT CUresult cuModuleGetFunction(struct fake_func** pf, struct fake_mod* m, const char* name) {
    log_line("cuModuleGetFunction %s", name != NULL ? name : "(null)");
    ENTER("cuModuleGetFunction");
    if (pf == NULL || name == NULL) return ERR_INVALID_VALUE;
    if (m == NULL || m->magic != MOD_MAGIC) return ERR_INVALID_HANDLE;
    for (struct fake_func* f = m->funcs; f != NULL; f = f->next) {
        if (strcmp(f->name, name) == 0) {
            *pf = f;
            return SUCCESS;
        }
    }
    return ERR_NOT_FOUND;
}

/* ---- memory ------------------------------------------------------------------------------ */

static CUresult alloc_common(CUdeviceptr* p, size_t bytes) {
    if (p == NULL || bytes == 0) return ERR_INVALID_VALUE;
    void* m = calloc(1, bytes);
    if (m == NULL) return 2;
    ++g_live_buffers;
    *p = (CUdeviceptr)(uintptr_t)m;
    return SUCCESS;
}

EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* p, size_t bytes) {
    log_line("cuMemAlloc_v2 %zu", bytes);
    ENTER("cuMemAlloc_v2");
    NEED_CONTEXT();
    return alloc_common(p, bytes);
}

EXPORT CUresult cuMemAllocManaged(CUdeviceptr* p, size_t bytes, unsigned flags) {
    log_line("cuMemAllocManaged %zu %u", bytes, flags);
    ENTER("cuMemAllocManaged");
    NEED_CONTEXT();
    if (flags != 1 && flags != 2) return ERR_INVALID_VALUE;
    return alloc_common(p, bytes);
}

EXPORT CUresult cuMemFree_v2(CUdeviceptr p) {
    log_line("cuMemFree_v2");
    ENTER("cuMemFree_v2");
    NEED_CONTEXT();
    if (p == 0) return ERR_INVALID_VALUE;
    free((void*)(uintptr_t)p);
    --g_live_buffers;
    return SUCCESS;
}

EXPORT CUresult cuMemGetInfo_v2(size_t* free_bytes, size_t* total_bytes) {
    log_line("cuMemGetInfo_v2");
    ENTER("cuMemGetInfo_v2");
    NEED_CONTEXT();
    if (free_bytes == NULL || total_bytes == NULL) return ERR_INVALID_VALUE;
    long f = env_long("FAKE_CUDA_FREE_BYTES", 1L << 30);
    *free_bytes = (size_t)f;
    *total_bytes = (size_t)f * 2;
    return SUCCESS;
}

EXPORT CUresult cuMemHostAlloc(void** p, size_t bytes, unsigned flags) {
    log_line("cuMemHostAlloc %zu %u", bytes, flags);
    ENTER("cuMemHostAlloc");
    NEED_CONTEXT();
    if (p == NULL || bytes == 0) return ERR_INVALID_VALUE;
    *p = calloc(1, bytes);
    if (*p == NULL) return 2;
    ++g_live_host;
    return SUCCESS;
}

EXPORT CUresult cuMemFreeHost(void* p) {
    log_line("cuMemFreeHost");
    ENTER("cuMemFreeHost");
    NEED_CONTEXT();
    if (p == NULL) return ERR_INVALID_VALUE;
    free(p);
    --g_live_host;
    return SUCCESS;
}

EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr dst, const void* src, size_t n) {
    log_line("cuMemcpyHtoD_v2 %zu", n);
    ENTER("cuMemcpyHtoD_v2");
    NEED_CONTEXT();
    if (dst == 0 || (src == NULL && n > 0)) return ERR_INVALID_VALUE;
    if (n > 0) memcpy((void*)(uintptr_t)dst, src, n);
    return SUCCESS;
}

EXPORT CUresult cuMemcpyDtoH_v2(void* dst, CUdeviceptr src, size_t n) {
    log_line("cuMemcpyDtoH_v2 %zu", n);
    ENTER("cuMemcpyDtoH_v2");
    NEED_CONTEXT();
    if (src == 0 || (dst == NULL && n > 0)) return ERR_INVALID_VALUE;
    if (n > 0) memcpy(dst, (const void*)(uintptr_t)src, n);
    return SUCCESS;
}

static int stream_id(const struct fake_stream* s) { return s == NULL ? 0 : s->id; }

static int bad_stream(const struct fake_stream* s) { return s != NULL && s->magic != STREAM_MAGIC; }

EXPORT CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dst, const void* src, size_t n, struct fake_stream* s) {
    log_line("cuMemcpyHtoDAsync_v2 %zu stream=%d", n, stream_id(s));
    ENTER("cuMemcpyHtoDAsync_v2");
    NEED_CONTEXT();
    if (bad_stream(s)) return ERR_INVALID_HANDLE;
    if (dst == 0 || (src == NULL && n > 0)) return ERR_INVALID_VALUE;
    if (n > 0) memcpy((void*)(uintptr_t)dst, src, n);
    return SUCCESS;
}

EXPORT CUresult cuMemcpyDtoHAsync_v2(void* dst, CUdeviceptr src, size_t n, struct fake_stream* s) {
    log_line("cuMemcpyDtoHAsync_v2 %zu stream=%d", n, stream_id(s));
    ENTER("cuMemcpyDtoHAsync_v2");
    NEED_CONTEXT();
    if (bad_stream(s)) return ERR_INVALID_HANDLE;
    if (src == 0 || (dst == NULL && n > 0)) return ERR_INVALID_VALUE;
    if (n > 0) memcpy(dst, (const void*)(uintptr_t)src, n);
    return SUCCESS;
}

/* ---- streams ----------------------------------------------------------------------------- */

EXPORT CUresult cuStreamCreate(struct fake_stream** ps, unsigned flags) {
    log_line("cuStreamCreate %u", flags);
    ENTER("cuStreamCreate");
    NEED_CONTEXT();
    if (ps == NULL) return ERR_INVALID_VALUE;
    struct fake_stream* s = calloc(1, sizeof *s);
    if (s == NULL) return 2;
    s->magic = STREAM_MAGIC;
    s->id = g_next_stream++;
    ++g_live_streams;
    *ps = s;
    return SUCCESS;
}

EXPORT CUresult cuStreamDestroy(struct fake_stream* s) {
    log_line("cuStreamDestroy stream=%d", stream_id(s));
    ENTER("cuStreamDestroy");
    if (s == NULL || s->magic != STREAM_MAGIC) return ERR_INVALID_HANDLE;
    s->magic = 0;
    free(s);
    --g_live_streams;
    return SUCCESS;
}

EXPORT CUresult cuStreamSynchronize(struct fake_stream* s) {
    log_line("cuStreamSynchronize stream=%d", stream_id(s));
    ENTER("cuStreamSynchronize");
    if (bad_stream(s)) return ERR_INVALID_HANDLE;
    return SUCCESS;
}

/* ---- launches ---------------------------------------------------------------------------- */

static fake_host_kernel find_host_kernel(const char* name) {
    char symbol[300];
    snprintf(symbol, sizeof symbol, "velnor_host_kernel_%s", name);
    void* scope = RTLD_DEFAULT;
    const char* lib = getenv("FAKE_CUDA_HOST_KERNELS");
    if (lib != NULL && *lib != '\0') {
        scope = dlopen(lib, RTLD_LAZY | RTLD_LOCAL);
        if (scope == NULL) return NULL;
    }
    void* p = dlsym(scope, symbol);
    fake_host_kernel k;
    memcpy(&k, &p, sizeof k);
    /* The library stays loaded while this process runs: the kernel may be called again. */
    return k;
}

EXPORT CUresult cuLaunchKernel(struct fake_func* f, unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by,
                               unsigned bz, unsigned shared, struct fake_stream* s, void** params, void** extra) {
    log_line("cuLaunchKernel %s grid=%u,%u,%u block=%u,%u,%u shared=%u stream=%d", f != NULL ? f->name : "(null)", gx,
             gy, gz, bx, by, bz, shared, stream_id(s));
    ENTER("cuLaunchKernel");
    NEED_CONTEXT();
    if (f == NULL) return ERR_INVALID_HANDLE;
    if (bad_stream(s)) return ERR_INVALID_HANDLE;
    if (gx == 0 || gy == 0 || gz == 0 || bx == 0 || by == 0 || bz == 0) return ERR_INVALID_VALUE;
    if (extra != NULL) return ERR_INVALID_VALUE; /* only kernel parameters are supported here */
    /* HOOK: the host form of a known kernel runs here. */
    fake_host_kernel k = find_host_kernel(f->name);
    if (k != NULL) {
        const unsigned grid[3] = {gx, gy, gz};
        const unsigned block[3] = {bx, by, bz};
        k(params, grid, block);
    }
    return SUCCESS;
}

/* ---- for tests that run in the same process ---------------------------------------------- */

/* Objects created and not yet destroyed: contexts, modules, buffers, streams, host blocks. */
EXPORT void fake_cuda_live_objects(long out[5]) {
    out[0] = g_live_contexts;
    out[1] = g_live_modules;
    out[2] = g_live_buffers;
    out[3] = g_live_streams;
    out[4] = g_live_host;
}

/* Restarts the per-entry call counts that FAKE_CUDA_FAIL's nth selector counts. */
EXPORT void fake_cuda_reset_call_counts(void) { memset(g_counts, 0, sizeof g_counts); }

/* ---- error texts ------------------------------------------------------------------------- */

static const struct {
    int code;
    const char* name;
    const char* text;
} k_errors[] = {
    {0, "CUDA_SUCCESS", "no error"},
    {1, "CUDA_ERROR_INVALID_VALUE", "invalid argument"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY", "out of memory"},
    {3, "CUDA_ERROR_NOT_INITIALIZED", "initialization error"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE", "CUDA-capable device(s) is/are busy or unavailable"},
    {100, "CUDA_ERROR_NO_DEVICE", "no CUDA-capable device is detected"},
    {101, "CUDA_ERROR_INVALID_DEVICE", "invalid device ordinal"},
    {200, "CUDA_ERROR_INVALID_IMAGE", "device kernel image is invalid"},
    {201, "CUDA_ERROR_INVALID_CONTEXT", "invalid device context"},
    {218, "CUDA_ERROR_INVALID_PTX", "a PTX JIT compilation failed"},
    {400, "CUDA_ERROR_INVALID_HANDLE", "invalid resource handle"},
    {500, "CUDA_ERROR_NOT_FOUND", "named symbol not found"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS", "an illegal memory access was encountered"},
    {999, "CUDA_ERROR_UNKNOWN", "unknown error"},
};

static CUresult error_text(CUresult r, const char** out, int want_name) {
    if (out == NULL) return ERR_INVALID_VALUE;
    *out = NULL;
    const char* off = getenv("FAKE_CUDA_NO_ERROR_TEXT");
    if (off != NULL && strcmp(off, "1") == 0) return ERR_INVALID_VALUE;
    for (size_t i = 0; i < sizeof k_errors / sizeof k_errors[0]; ++i) {
        if (k_errors[i].code == r) {
            *out = want_name ? k_errors[i].name : k_errors[i].text;
            return SUCCESS;
        }
    }
    return ERR_INVALID_VALUE; /* as the driver does for a code it does not know */
}

EXPORT CUresult cuGetErrorName(CUresult r, const char** out) { return error_text(r, out, 1); }

EXPORT CUresult cuGetErrorString(CUresult r, const char** out) { return error_text(r, out, 0); }
