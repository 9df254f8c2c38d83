// The CUDA C text of the GPU kernels (src/gpu/kernels.cu, byte for byte), carried inside the
// library for run-time compilation; its hash keys the compiled-PTX cache. The definition is
// generated into the build tree when the build is configured.
#pragma once

#include <string_view>

namespace velnor::gpu {

/// The kernels' source text, without a terminating NUL.
std::string_view kernel_source();

}  // namespace velnor::gpu
