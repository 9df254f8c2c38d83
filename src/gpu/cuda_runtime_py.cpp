// cuda_is_available, the module-level probe for a usable GPU runtime.
#include "gpu/cuda_runtime.hpp"
#include "host/py_support.hpp"

namespace velnor::py {

void register_cuda_runtime(nb::module_& m) {
    // Opening NVRTC and the driver takes a while; other threads keep running meanwhile.
    m.def(
        "cuda_is_available", []() { return gpu::cuda_is_available(); }, nb::call_guard<nb::gil_scoped_release>(),
        nb::sig("def cuda_is_available() -> bool"),
        "Whether a usable GPU runtime is present: the CUDA driver and the NVRTC compiler both load\n"
        "and at least one device answers. Probes afresh on every call and never raises.");
}

}  // namespace velnor::py
