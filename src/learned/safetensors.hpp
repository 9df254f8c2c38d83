// Weights files in the safetensors layout: an 8-byte little-endian header length N, N bytes of
// JSON naming each tensor's dtype, shape and byte range, then the data section.
//
// A file handed to the reader may come from anywhere, so the whole header is checked when the
// file is opened (lengths, dtypes, byte sizes, ranges covering the data section exactly) and a
// view can never point outside the mapping. Every refusal is a RuntimeError: "IO error: ..."
// when the file itself cannot be opened, inspected or mapped, "SafeTensors deserialization
// error: ..." when its content is malformed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::safetensors {

/// Prefix of every refusal of a file's content.
inline constexpr std::string_view kDeserializeError = "SafeTensors deserialization error: ";

/// The largest header accepted: real headers are far smaller, and the bound keeps a forged
/// length from making the reader parse or allocate without limit.
inline constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

/// Bytes per element of a dtype the format defines, nothing for any other name.
std::optional<std::size_t> dtype_size(std::string_view dtype);

/// One tensor of an open file: its bytes are a view into the mapping, valid while the file is.
struct TensorView {
    std::string_view dtype;
    std::vector<std::uint64_t> shape;
    const std::uint8_t* data = nullptr;
    std::size_t bytes = 0;
};

/// A weights file mapped read-only, its header already validated.
class MappedFile {
public:
    /// Opens, maps and validates `path`; throws RuntimeError.
    explicit MappedFile(const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    /// The tensor called `name`, or nothing ("__metadata__" is never a tensor).
    std::optional<TensorView> find(std::string_view name) const;

    /// Tensor names in byte order (sorted).
    std::vector<std::string> names() const;

    /// The "__metadata__" entries (empty when the file has none).
    const std::map<std::string, std::string, std::less<>>& metadata() const { return metadata_; }

    /// The whole mapped image, header included.
    const std::uint8_t* image() const { return base_; }
    std::size_t image_size() const { return size_; }

private:
    struct Entry {
        std::string dtype;
        std::vector<std::uint64_t> shape;
        std::size_t begin = 0;  // relative to the data section
        std::size_t end = 0;
    };

    void parse_header();

    const std::uint8_t* base_ = nullptr;
    std::size_t size_ = 0;
    std::size_t data_start_ = 0;
    std::map<std::string, Entry, std::less<>> tensors_;
    std::map<std::string, std::string, std::less<>> metadata_;
};

/// One tensor handed to the writer: values in C order.
struct F64Tensor {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::span<const double> values;
};

/// Writes `tensors` as F64 to `path`, in the given order, through a temporary file in the same
/// folder renamed over the target: a failure leaves any existing file untouched. Throws
/// RuntimeError with the bare description of the failure (the operating system's, or why the
/// tensors cannot be written).
void save_f64(const std::string& path, std::span<const F64Tensor> tensors);

/// The data of a tensor must start at a multiple of `alignment` to be read as elements of that
/// size in place; throws the deserialization error naming the address otherwise.
void require_aligned(const void* data, std::size_t alignment);

/// A tensor's byte length must hold whole elements of `element_size` bytes; throws the
/// deserialization error naming the length otherwise.
void require_whole_elements(std::size_t bytes, std::size_t element_size);

}  // namespace velnor::safetensors
