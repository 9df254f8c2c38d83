/*
 * Reads and writes files in the safetensors layout: an 8-byte little-endian header length, a JSON
 * header mapping tensor names to dtype, shape and byte offsets, then the data section. MappedFile
 * maps the file read-only, and `parse_header` then validates every entry. It requires the tensors
 * to tile the data section exactly, so that `find` can hand out views into the mapping without
 * further checks. `save_f64` builds a header for double tensors and pads it to a multiple of 8. It
 * writes the image either to a temporary file that is renamed over the target, or in place when
 * the target is a device or pipe. Malformed content raises RuntimeError prefixed by
 * `kDeserializeError`, and operating-system failures carry the errno description.
 */
#include "learned/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <tuple>
#include <utility>

#include "common/errors.hpp"

namespace velnor::safetensors {
namespace {

// Used for every content fault in a file, and also by the alignment and length checks at the end.
[[noreturn]] void refuse(const std::string& detail) {
    throw RuntimeError(std::string(kDeserializeError) + detail);
}

/// The operating system's description of `err`, worded as the error is elsewhere reported.
std::string os_description(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Used by MappedFile for failures to open, stat or map. `save_f64` reports its errno failures
// without the "IO error: " prefix.
[[noreturn]] void io_error(int err) { throw RuntimeError("IO error: " + os_description(err)); }

/// Closes a descriptor on every path out of a scope.
struct FdGuard {
    // A value of -1 means nothing to close. Code that closes explicitly sets -1 first, so the
    // destructor never closes a descriptor twice.
    int fd = -1;
    ~FdGuard() {
        if (fd >= 0) ::close(fd);
    }
};

std::string shape_text(const std::vector<std::uint64_t>& shape) {
    return fmt::format("[{}]", fmt::join(shape, ", "));
}

/// Byte size of a tensor, nothing when it does not fit in size_t.
std::optional<std::size_t> byte_size(const std::vector<std::uint64_t>& shape, std::size_t element) {
    // A 128-bit product cannot wrap when multiplied by one 64-bit extent. Extents are taken in
    // order: an overflow before any zero returns nothing, and a zero stops the multiplying. For
    // example, 8 × [2^61] gives 2^64, which exceeds size_t and returns nothing, while 8 × [0,
    // 2^63] gives 0.
    unsigned __int128 bytes = element;
    bool zero = false;
    for (std::uint64_t d : shape) {
        if (d == 0) zero = true;
        // Keep multiplying only while the running product is representable; a zero extent
        // makes the tensor empty whatever the other extents are.
        if (!zero) {
            bytes *= d;
            if (bytes > std::numeric_limits<std::size_t>::max()) return std::nullopt;
        }
    }
    return zero ? 0 : static_cast<std::size_t>(bytes);
}

// Bytes are folded from p[7] down to p[0], so p[0] ends up as the lowest byte on any host.
std::uint64_t read_u64_le(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void write_all(int fd, const void* data, std::size_t len) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (len > 0) {
        // Writes at most 2^30 bytes per call and loops over partial writes. A call interrupted by
        // a signal is retried.
        ssize_t n = ::write(fd, p, std::min<std::size_t>(len, std::size_t{1} << 30));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw RuntimeError(os_description(errno));
        }
        p += n;
        len -= static_cast<std::size_t>(n);
    }
}

}  // namespace

// Element sizes by dtype name. A name not in the table yields nothing, which `parse_header`
// refuses as an unknown dtype.
std::optional<std::size_t> dtype_size(std::string_view dtype) {
    static constexpr std::pair<std::string_view, std::size_t> kSizes[] = {
        {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E5M2", 1}, {"F8_E4M3", 1},
        {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},
        {"U32", 4},  {"F32", 4}, {"F64", 8}, {"I64", 8},     {"U64", 8},
    };
    for (const auto& [name, size] : kSizes)
        if (name == dtype) return size;
    return std::nullopt;
}

MappedFile::MappedFile(const std::string& path) {
    // An embedded NUL would cut the path short at `c_str`, so it is reported as EINVAL instead of
    // opening another file.
    if (path.find('\0') != std::string::npos) io_error(EINVAL);
    FdGuard fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fd.fd < 0) io_error(errno);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) io_error(errno);
    if (S_ISDIR(st.st_mode)) io_error(EISDIR);
    // Anything other than a regular file (a pipe, a device) is refused with ENODEV, since the
    // mapping takes its length from `st_size`.
    if (!S_ISREG(st.st_mode)) io_error(ENODEV);
    size_ = static_cast<std::size_t>(st.st_size);
    // An empty file cannot be mapped and is too short anyway.
    if (size_ < 8) refuse(fmt::format("file of {} bytes is too short for the header length", size_));
    void* m = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.fd, 0);
    if (m == MAP_FAILED) io_error(errno);
    base_ = static_cast<const std::uint8_t*>(m);
    // The destructor does not run when a constructor throws, so a failed parse must unmap here
    // itself.
    try {
        parse_header();
    } catch (...) {
        ::munmap(const_cast<std::uint8_t*>(base_), size_);
        throw;
    }
}

// A constructed MappedFile always holds a mapping of at least 8 bytes, since the constructor
// either maps and parses or throws.
MappedFile::~MappedFile() { ::munmap(const_cast<std::uint8_t*>(base_), size_); }

void MappedFile::parse_header() {
    const std::uint64_t n = read_u64_le(base_);
    if (n > kMaxHeaderBytes) refuse(fmt::format("header length {} exceeds the limit of {} bytes", n, kMaxHeaderBytes));
    // The constructor guarantees `size_` is at least 8, so `size_ - 8` cannot wrap. For example,
    // in a 100-byte file a header length of 93 is refused, while 92 leaves an empty data section.
    if (n > size_ - 8) refuse(fmt::format("header length {} runs past the end of a {}-byte file", n, size_));
    data_start_ = 8 + static_cast<std::size_t>(n);
    const std::size_t data_len = size_ - data_start_;

    nlohmann::json header;
    try {
        // Parses exactly the header bytes. The trailing spaces that `save_f64` pads with are JSON
        // whitespace and parse cleanly.
        header = nlohmann::json::parse(base_ + 8, base_ + data_start_);
    } catch (const nlohmann::json::exception& e) {
        refuse(fmt::format("header is not valid JSON ({})", e.what()));
    }
    if (!header.is_object()) refuse("header is not a JSON object");

    struct Range {
        std::size_t begin, end;
        const std::string* name;
    };
    std::vector<Range> ranges;
    ranges.reserve(header.size());
    for (auto& [key, value] : header.items()) {
        if (key == "__metadata__") {
            if (!value.is_object()) refuse("__metadata__ is not an object");
            for (auto& [mk, mv] : value.items()) {
                if (!mv.is_string()) refuse(fmt::format("metadata entry '{}' is not a string", mk));
                metadata_.emplace(mk, mv.get<std::string>());
            }
            continue;
        }
        if (!value.is_object()) refuse(fmt::format("entry '{}' is not an object", key));
        for (auto& [field, _] : value.items())
            if (field != "dtype" && field != "shape" && field != "data_offsets")
                refuse(fmt::format("tensor '{}' has an unknown field '{}'", key, field));
        auto dt = value.find("dtype");
        auto sh = value.find("shape");
        auto off = value.find("data_offsets");
        if (dt == value.end() || sh == value.end() || off == value.end())
            refuse(fmt::format("tensor '{}' lacks one of dtype, shape, data_offsets", key));
        if (!dt->is_string()) refuse(fmt::format("tensor '{}' has a dtype that is not a string", key));
        Entry entry;
        entry.dtype = dt->get<std::string>();
        auto element = dtype_size(entry.dtype);
        if (!element) refuse(fmt::format("tensor '{}' has unknown dtype {}", key, entry.dtype));
        if (!sh->is_array()) refuse(fmt::format("tensor '{}' has a shape that is not a list", key));
        for (const auto& d : *sh) {
            // Negative or fractional extents are not unsigned numbers and are refused here.
            if (!d.is_number_unsigned()) refuse(fmt::format("tensor '{}' has a shape entry that is not a count", key));
            entry.shape.push_back(d.get<std::uint64_t>());
        }
        if (!off->is_array() || off->size() != 2 || !(*off)[0].is_number_unsigned() ||
            !(*off)[1].is_number_unsigned())
            refuse(fmt::format("tensor '{}' has data_offsets that are not two counts", key));
        const auto begin = (*off)[0].get<std::uint64_t>();
        const auto end = (*off)[1].get<std::uint64_t>();
        // Offsets are relative to the start of the data section, not of the file. They must
        // satisfy begin ≤ end ≤ data length.
        if (begin > end || end > data_len)
            refuse(fmt::format("tensor '{}' has data_offsets [{}, {}] outside the {}-byte data section", key, begin,
                               end, data_len));
        auto bytes = byte_size(entry.shape, *element);
        if (!bytes) refuse(fmt::format("tensor '{}' with shape {} is too large", key, shape_text(entry.shape)));
        // For example, an F32 tensor of shape [2, 3] takes 24 bytes, so its offsets must span
        // exactly 24, as in [0, 24].
        if (*bytes != end - begin)
            refuse(fmt::format("tensor '{}' of dtype {} and shape {} takes {} bytes but its data_offsets span {}", key,
                               entry.dtype, shape_text(entry.shape), *bytes, end - begin));
        entry.begin = static_cast<std::size_t>(begin);
        entry.end = static_cast<std::size_t>(end);
        auto [it, inserted] = tensors_.emplace(key, std::move(entry));
        if (!inserted) refuse(fmt::format("tensor '{}' appears twice", key));
        // Each range keeps a pointer to its name in `tensors_`, read only to word the overlap and
        // gap messages below.
        ranges.push_back({it->second.begin, it->second.end, &it->first});
    }

    // The ranges must tile the data section: sorted by start, each begins where the one before
    // ended and the last ends at the end of the file.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return std::tie(a.begin, a.end) < std::tie(b.begin, b.end); });
    // For example, with a 24-byte data section, [0, 8] and [8, 24] pass. [0, 8] and [10, 24] leave
    // a gap after byte 8, and [0, 8] and [4, 24] overlap. A zero-length range such as [8, 8]
    // neither advances nor breaks the cursor.
    std::size_t cursor = 0;
    for (const Range& r : ranges) {
        if (r.begin < cursor) refuse(fmt::format("tensor '{}' overlaps the tensor before it", *r.name));
        if (r.begin > cursor)
            refuse(fmt::format("tensor '{}' starts at {}, leaving a gap after byte {}", *r.name, r.begin, cursor));
        cursor = r.end;
    }
    if (cursor != data_len)
        refuse(fmt::format("the data section holds {} bytes after the last tensor", data_len - cursor));
}

// The view points into the mapping, so it is valid only while this MappedFile lives.
std::optional<TensorView> MappedFile::find(std::string_view name) const {
    auto it = tensors_.find(name);
    if (it == tensors_.end()) return std::nullopt;
    const Entry& e = it->second;
    return TensorView{e.dtype, e.shape, base_ + data_start_ + e.begin, e.end - e.begin};
}

// Names come out in the iteration order of `tensors_`.
std::vector<std::string> MappedFile::names() const {
    std::vector<std::string> out;
    out.reserve(tensors_.size());
    for (const auto& [name, _] : tensors_) out.push_back(name);
    return out;
}

void save_f64(const std::string& path, std::span<const F64Tensor> tensors) {
    // Build the whole header first: a tensor that cannot be written fails before any file exists.
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    std::size_t offset = 0;
    for (const F64Tensor& t : tensors) {
        // The reader would take an entry with this name for metadata, so no tensor may use it.
        if (t.name == "__metadata__") throw RuntimeError("a tensor cannot be called __metadata__");
        if (header.contains(t.name)) throw RuntimeError(fmt::format("tensor name '{}' is given twice", t.name));
        auto bytes = byte_size(t.shape, 8);
        // The values must match the shape. Shape [2, 3] needs exactly 6 doubles, and a shape whose
        // byte size overflows is refused.
        if (!bytes || *bytes / 8 != t.values.size())
            throw RuntimeError(fmt::format("tensor '{}' has shape {} but {} values", t.name, shape_text(t.shape),
                                           t.values.size()));
        // `ordered_json` keeps the tensors in the given order with back-to-back offsets, so the
        // file passes the tiling check in `parse_header`.
        header[t.name] = {{"dtype", "F64"}, {"shape", t.shape}, {"data_offsets", {offset, offset + *bytes}}};
        offset += *bytes;
    }
    std::string text;
    try {
        // `dump` throws on a name that is not valid UTF-8, which is reported before any file is
        // touched.
        text = header.dump();
    } catch (const nlohmann::json::exception&) {
        throw RuntimeError("a tensor name is not valid UTF-8");
    }
    // Spaces pad the header so the data section, and with it every F64 tensor, starts at a
    // multiple of 8 from the start of the file.
    text.append((8 - text.size() % 8) % 8, ' ');
    // The length is written least significant byte first, whatever the host order. For example, a
    // 61-byte header is padded to 64, and 64 is stored.
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(std::uint64_t{text.size()} >> (8 * i));

    if (path.find('\0') != std::string::npos) throw RuntimeError(os_description(EINVAL));
    const auto write_image = [&](int fd) {
        write_all(fd, length, sizeof length);
        write_all(fd, text.data(), text.size());
        for (const F64Tensor& t : tensors) {
            // An empty tensor has offsets [n, n] and contributes no bytes.
            if (t.values.empty()) continue;
            // A little-endian host writes the doubles straight from memory. Any other host
            // assembles each value's bits lowest byte first into a buffer.
            if constexpr (std::endian::native == std::endian::little) {
                write_all(fd, t.values.data(), t.values.size_bytes());
            } else {
                std::vector<std::uint8_t> le(t.values.size_bytes());
                for (std::size_t i = 0; i < t.values.size(); ++i) {
                    auto bits = std::bit_cast<std::uint64_t>(t.values[i]);
                    for (int b = 0; b < 8; ++b) le[8 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
                }
                write_all(fd, le.data(), le.size());
            }
        }
    };

    // The file a symbolic link names is the one replaced (the link stays), and an existing
    // file keeps its permission bits. What is not a regular file (a device, a pipe) cannot be
    // replaced by renaming without destroying it, so it is opened and written in place.
    std::string target = path;
    // `realpath` follows symbolic links. When it fails, for instance because the file does not
    // exist yet, the path is used as given.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
    }
    struct stat st {};
    const bool exists = ::stat(target.c_str(), &st) == 0;
    // An existing directory falls through to the temporary-file path below, where the final rename
    // reports the error.
    if (exists && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        FdGuard fd;
        fd.fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd.fd < 0) throw RuntimeError(os_description(errno));
        write_image(fd.fd);
        // The descriptor is cleared before an explicit close, so a close error can be reported
        // without the guard closing again.
        const int closing = fd.fd;
        fd.fd = -1;
        if (::close(closing) != 0) throw RuntimeError(os_description(errno));
        return;
    }

    // The temporary name is unique to this process and call; O_EXCL never reuses a file.
    static std::atomic<unsigned> counter{0};
    std::string tmp;
    FdGuard fd;
    // Each attempt takes a fresh counter value. EEXIST is retried up to 101 times, and any other
    // error fails at once.
    for (int attempt = 0; fd.fd < 0; ++attempt) {
        tmp = fmt::format("{}.tmp.{}.{}", target, ::getpid(), counter.fetch_add(1));
        fd.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd.fd < 0 && (errno != EEXIST || attempt > 100)) throw RuntimeError(os_description(errno));
    }
    try {
        // A replaced regular file keeps its permission bits. A new file gets 0666 minus the
        // process umask.
        if (exists && S_ISREG(st.st_mode) && ::fchmod(fd.fd, st.st_mode & 07777) != 0)
            throw RuntimeError(os_description(errno));
        write_image(fd.fd);
        const int closing = fd.fd;
        fd.fd = -1;
        if (::close(closing) != 0) throw RuntimeError(os_description(errno));
        // The temporary file sits beside the target, so rename replaces the target in one step.
        // Readers see either the old file or the complete new one.
        if (::rename(tmp.c_str(), target.c_str()) != 0) throw RuntimeError(os_description(errno));
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
}

// For example, an address of 0x1004 with alignment 8 leaves a remainder of 4 and is refused.
void require_aligned(const void* data, std::size_t alignment) {
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    if (address % alignment != 0)
        refuse(fmt::format("Pointer {:#x} is not {}-byte aligned for element type (alignment {})", address,
                           alignment, alignment));
}

// For example, 10 bytes with 4-byte elements leaves 2 bytes over and is refused.
void require_whole_elements(std::size_t bytes, std::size_t element_size) {
    if (bytes % element_size != 0)
        refuse(fmt::format("Buffer length {} is not a multiple of element size {}", bytes, element_size));
}

}  // namespace velnor::safetensors
