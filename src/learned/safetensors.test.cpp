/*
 * Checks the safetensors reader and writer end to end on real files in a fresh temporary folder
 * per test. Small helpers build file images by hand (an 8-byte little-endian header length, the
 * header text, the data section), write them out, open them with MappedFile and compare the
 * RuntimeError message each refusal produces. The tests cover bit-exact round trips, byte equality
 * with fixtures written by the Python package, a table of malformed files, a seeded mutation fuzz
 * that checks every view stays inside the mapping, and saves that fail without touching the
 * target.
 */
#include "learned/safetensors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "testing/test_support.hpp"

namespace velnor::safetensors {
namespace {

namespace fs = std::filesystem;
using Image = std::string;  // a file's bytes

// Fixtures are read from the source tree; the trailing slash lets file names be appended directly.
const std::string kFixtures = std::string(VELNOR_SOURCE_DIR) + "/tests/data/";

/// A fresh directory removed with everything in it when the test ends.
struct TempDir {
    fs::path path;
    TempDir() {
        // mkdtemp rewrites the XXXXXX in place, so it needs the writable buffer of a local string;
        // a failure throws so no test runs in an unknown folder.
        std::string tmpl = (fs::temp_directory_path() / "velnor_st_XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        // One test takes write permission away from the folder, so owner rights are added back
        // first or remove_all could not delete its entries; errors are swallowed into ec because a
        // destructor must not throw.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    // Sorted, so comparisons with an expected list do not depend on directory iteration order.
    std::vector<std::string> listing() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

Image read_file(const std::string& path) {
    // A file that cannot be opened yields an empty image, since the stream's buffer reports end of
    // file at once.
    std::ifstream in(path, std::ios::binary);
    return Image(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const Image& bytes) {
    // Truncating lets a shorter image replace a longer one written to the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Image le64(std::uint64_t v) {
    Image out(8, '\0');
    // Byte i takes bits 8i to 8i+7, so 8 becomes one byte 0x08 followed by seven zero bytes,
    // whatever the host byte order.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

/// A file image from its header text and data section, with the header length as stated or
/// the true one.
Image image(const std::string& header, const Image& data, std::optional<std::uint64_t> length = std::nullopt) {
    // Passing `length` forges a header length that disagrees with the real header text.
    return le64(length.value_or(header.size())) + header + data;
}

Image doubles(std::initializer_list<double> values) {
    Image out;
    // Each double is written through its bit pattern, so images are little-endian on any host and
    // keep NaN payloads and signed zeros.
    for (double v : values) out += le64(std::bit_cast<std::uint64_t>(v));
    return out;
}

// Only RuntimeError is caught; any other exception escapes and fails the test, and no exception at
// all returns a sentinel that matches no expected message.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const RuntimeError& e) {
        return e.message();
    }
    return "<no RuntimeError>";
}

// rfind from position 0 can only match at the very start, so this tests a prefix without scanning
// the string.
bool starts_with(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<double> values_of(const TensorView& t) {
    std::vector<double> out(t.bytes / 8);
    // memcpy copies out of the view instead of reading through a double pointer, so unaligned data
    // can be read too; 12 bytes yield one double, and empty tensors skip the copy because their
    // pointer need not point anywhere.
    if (!out.empty()) std::memcpy(out.data(), t.data, out.size() * 8);
    return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // Comparing bits tells -0.0 from 0.0 and keeps NaN equal to itself, both of which == on
    // doubles would get wrong.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 8) == 0);
}

// ---------------------------------------------------------------------------------------
// Round trip and interoperability.

TEST(SafeTensors, RoundTripKeepsEveryBitShapeAndOrder) {
    TempDir dir;
    // Negative zero, the smallest subnormal, a near-maximum value, negative infinity and an
    // inexact decimal all have to survive bit for bit.
    const std::vector<double> w = {1.0, -0.0, std::numeric_limits<double>::denorm_min(), 1e308,
                                   -std::numeric_limits<double>::infinity(), 0.1};
    // A quiet NaN carrying a payload, which any conversion through arithmetic could lose.
    const std::vector<double> nan = {std::bit_cast<double>(std::uint64_t{0x7ff8'0000'dead'beefULL})};
    const std::vector<double> none;
    // Names are out of sorted order and include a two-byte UTF-8 character; the {3, 1, 2} tensor
    // reuses the six values of w, and both empty shapes hold zero elements.
    const std::vector<F64Tensor> tensors = {
        {"z.first", {2, 3}, w}, {"a.second", {1}, nan}, {"m.empty_matrix", {0, 0}, none},
        {"b.empty_vector", {0}, none}, {"c.unicode_\xc3\xa9", {3, 1, 2}, w},
    };
    const std::string path = dir.file("w.safetensors");
    save_f64(path, tensors);

    const Image bytes = read_file(path);
    std::uint64_t n = 0;
    std::memcpy(&n, bytes.data(), 8);
    // The writer pads the header so the data section begins on an 8-byte boundary.
    EXPECT_EQ((8 + n) % 8, 0u) << "data section must start 8-byte aligned";
    // Six, one and six doubles give 104 data bytes; the empty tensors add nothing.
    EXPECT_EQ(bytes.size(), 8 + n + 8 * (6 + 1 + 6));
    // The data section follows the order the tensors were given in.
    EXPECT_EQ(bytes.substr(8 + n, 8), doubles({1.0}));
    // Offset 48 is just past the six doubles of "z.first", so the NaN there proves the given order
    // was kept rather than the sorted one.
    EXPECT_EQ(bytes.substr(8 + n + 48, 8), le64(0x7ff8'0000'dead'beefULL));

    MappedFile file(path);
    EXPECT_EQ(file.names().size(), tensors.size());
    EXPECT_TRUE(file.metadata().empty());
    for (const F64Tensor& t : tensors) {
        auto view = file.find(t.name);
        ASSERT_TRUE(view) << t.name;
        EXPECT_EQ(view->dtype, "F64");
        EXPECT_EQ(view->shape, t.shape);
        EXPECT_TRUE(same_bits(values_of(*view), std::vector<double>(t.values.begin(), t.values.end()))) << t.name;
        EXPECT_NO_THROW(require_aligned(view->data, 8));
        EXPECT_NO_THROW(require_whole_elements(view->bytes, 8));
    }
    EXPECT_FALSE(file.find("__metadata__"));
    // A prefix of a real name must not match: find compares whole names.
    EXPECT_FALSE(file.find("z.firs"));

    // Saving again replaces the file entirely.
    const std::vector<double> one = {42.0};
    save_f64(path, std::vector<F64Tensor>{{"only", {1}, one}});
    MappedFile again(path);
    EXPECT_EQ(again.names(), std::vector<std::string>{"only"});
    EXPECT_EQ(values_of(*again.find("only")), one);
    // Only the target remains, so the replacing save left no temporary file behind.
    EXPECT_EQ(dir.listing(), std::vector<std::string>{"w.safetensors"});
}

TEST(SafeTensors, NoTensorsIsAValidFile) {
    TempDir dir;
    save_f64(dir.file("e"), {});
    // The header "{}" is padded with six spaces to eight bytes, putting the empty data section at
    // offset 16.
    EXPECT_EQ(read_file(dir.file("e")), le64(8) + "{}      ");
    MappedFile file(dir.file("e"));
    EXPECT_TRUE(file.names().empty());
}

// The values written by tests/python/data/make_safetensors_fixtures.py.
struct FixtureTensor {
    std::string name;
    std::vector<std::uint64_t> shape;
    std::vector<double> values;
};
const std::vector<FixtureTensor>& fixture_f64() {
    const double inf = std::numeric_limits<double>::infinity();
    // Listed sorted by name, the order the package lays tensors out in, which the byte-equality
    // test relies on.
    static const std::vector<FixtureTensor> t = {
        {"edge_readout.b1", {0}, {}},
        {"edge_readout.b2", {1}, {5e-324}},
        {"edge_readout.w2", {1, 2}, {inf, -inf}},
        {"layers.0.b_message", {2}, {0.1, -7.0}},
        {"layers.0.w_message", {2, 3}, {0.5, -1.25, 3.0, -0.0, 1e-300, 2.5e300}},
        {"layers.1.w_update", {0, 0}, {}},
    };
    return t;
}

TEST(SafeTensors, ReadsFilesThePythonPackageWrote) {
    // Every tensor is checked for dtype, shape, exact bits and 8-byte alignment of its data in the
    // mapping.
    MappedFile file(kFixtures + "weights_f64.safetensors");
    EXPECT_EQ(file.names().size(), fixture_f64().size());
    for (const auto& t : fixture_f64()) {
        auto view = file.find(t.name);
        ASSERT_TRUE(view) << t.name;
        EXPECT_EQ(view->dtype, "F64");
        EXPECT_EQ(view->shape, t.shape);
        EXPECT_TRUE(same_bits(values_of(*view), t.values)) << t.name;
        EXPECT_NO_THROW(require_aligned(view->data, 8));
    }

    // This fixture carries two string metadata entries besides its tensors.
    MappedFile meta(kFixtures + "weights_metadata.safetensors");
    EXPECT_EQ(meta.metadata().size(), 2u);
    EXPECT_EQ(meta.metadata().at("format"), "np");
    EXPECT_EQ(meta.metadata().at("note"), "written by safetensors");
    EXPECT_EQ(values_of(*meta.find("edge_readout.b2")), std::vector<double>{0.75});
}

TEST(SafeTensors, WritesTheSameBytesAsThePythonPackage) {
    // The package lays the tensors out sorted by name; handed over in that order ours must
    // produce its very bytes (header layout and padding included).
    TempDir dir;
    std::vector<F64Tensor> tensors;
    // The spans point into the static fixture list, so they stay valid through the save.
    for (const auto& t : fixture_f64()) tensors.push_back({t.name, t.shape, t.values});
    save_f64(dir.file("ours"), tensors);
    const Image theirs = read_file(kFixtures + "weights_f64.safetensors");
    // Guards against a missing fixture: two empty images would otherwise compare equal.
    ASSERT_FALSE(theirs.empty());
    EXPECT_EQ(read_file(dir.file("ours")), theirs);
}

TEST(SafeTensors, LayoutChecksAtFetchTime) {
    // F32 data from the package: 12 bytes are no whole number of doubles, and a tensor after
    // them starts 4 bytes off an 8-byte boundary.
    MappedFile f32(kFixtures + "weights_f32.safetensors");
    auto b2 = f32.find("edge_readout.b2");
    ASSERT_TRUE(b2);
    EXPECT_EQ(b2->dtype, "F32");
    EXPECT_EQ(b2->shape, std::vector<std::uint64_t>{3});
    float fv[3];
    // Copied out, as the F32 data need not be read in place.
    std::memcpy(fv, b2->data, 12);
    EXPECT_EQ(fv[0], 1.5f);
    EXPECT_EQ(fv[2], 4.0f);
    EXPECT_EQ(message_of([&] { require_whole_elements(b2->bytes, 8); }),
              "SafeTensors deserialization error: Buffer length 12 is not a multiple of element size 8");

    auto w = f32.find("layers.0.w_message");
    ASSERT_TRUE(w);
    // The expected message puts the address in lower-case hexadecimal after "0x", as the stream
    // formats it.
    std::ostringstream expected;
    expected << "SafeTensors deserialization error: Pointer 0x" << std::hex
             << reinterpret_cast<std::uintptr_t>(w->data)
             << " is not 8-byte aligned for element type (alignment 8)";
    EXPECT_EQ(message_of([&] { require_aligned(w->data, 8); }), expected.str());
    // The same data meets a 4-byte requirement, so the refusal above is about the 8-byte boundary
    // alone.
    EXPECT_NO_THROW(require_aligned(w->data, 4));

    // A header without padding leaves an F64 tensor at an odd address.
    TempDir dir;
    const std::string header = R"({"x":{"dtype":"F64","shape":[1],"data_offsets":[0,8]}})";
    // Without padding the data section starts at 8 plus the header length; the assertion keeps
    // that off a multiple of 8, otherwise the check below would prove nothing.
    ASSERT_NE((8 + header.size()) % 8, 0u);
    write_file(dir.file("odd"), image(header, doubles({2.0})));
    MappedFile odd(dir.file("odd"));
    auto x = odd.find("x");
    ASSERT_TRUE(x);
    EXPECT_TRUE(starts_with(message_of([&] { require_aligned(x->data, 8); }),
                            "SafeTensors deserialization error: Pointer 0x"));
}

// ---------------------------------------------------------------------------------------
// Refusals.

struct BadFile {
    const char* label;
    Image bytes;
    // Any substring of the message is enough, so the wording around it can change without breaking
    // the table.
    const char* detail;  // a word of the detail, showing which check refused the file
};

std::string tensor(const std::string& name, const std::string& dtype, const std::string& shape,
                   const std::string& offsets) {
    // dtype, shape and offsets are spliced in as raw JSON text, so cases can put numbers,
    // negatives, fractions or wrong lists where strings or arrays belong.
    return "\"" + name + "\":{\"dtype\":" + dtype + ",\"shape\":" + shape + ",\"data_offsets\":" + offsets + "}";
}

std::vector<BadFile> bad_files() {
    // One, two and three doubles; the header plus these bytes form the file, so a forged length of
    // header size plus 9 ends one byte past it.
    const Image d8 = doubles({1.0}), d16 = doubles({1.0, 2.0}), d24 = doubles({1.0, 2.0, 3.0});
    auto one = [](const std::string& entry) { return "{" + entry + "}"; };
    const std::string ok = tensor("a", "\"F64\"", "[1]", "[0,8]");
    // Overflow cases: 2^32 cubed is 2^96 elements; 2^61 doubles take 2^64 bytes, which wraps to 0
    // in 64 bits; 2^61 + 1 doubles wrap to exactly 8, matching the offsets [0,8], so only a
    // checked multiplication refuses it. Two members named "a" leave one of their ranges
    // uncovered, hence a gap. The huge offsets sit just below 2^64.
    return {
        {"empty file", "", "too short"},
        {"seven bytes", Image(7, '\0'), "too short"},
        {"length past the end", image(one(ok), d8, 400), "runs past"},
        {"length past the end by one", image(one(ok), d8, one(ok).size() + 9), "runs past"},
        {"length above the limit", image(one(ok), d8, kMaxHeaderBytes + 1), "limit"},
        {"length of 2^64-1", image(one(ok), d8, ~std::uint64_t{0}), "limit"},
        {"not JSON", image("{\"a\":", ""), "not valid JSON"},
        {"JSON array", image("[]", ""), "not a JSON object"},
        {"JSON string", image("\"abc\"", ""), "not a JSON object"},
        {"JSON number", image("8", ""), "not a JSON object"},
        {"invalid UTF-8 in a name", image(one(tensor("\xff\xfe", "\"F64\"", "[1]", "[0,8]")), d8), "not valid JSON"},
        {"two JSON values", image("{} {}", ""), "not valid JSON"},
        {"unknown dtype", image(one(tensor("a", "\"F128\"", "[1]", "[0,8]")), d8), "unknown dtype"},
        {"lower-case dtype", image(one(tensor("a", "\"f64\"", "[1]", "[0,8]")), d8), "unknown dtype"},
        {"dtype not a string", image(one(tensor("a", "64", "[1]", "[0,8]")), d8), "dtype"},
        {"negative extent", image(one(tensor("a", "\"F64\"", "[-1]", "[0,8]")), d8), "shape"},
        {"fractional extent", image(one(tensor("a", "\"F64\"", "[1.0]", "[0,8]")), d8), "shape"},
        {"shape not a list", image(one(tensor("a", "\"F64\"", "1", "[0,8]")), d8), "shape"},
        {"element count overflows",
         image(one(tensor("a", "\"F64\"", "[4294967296,4294967296,4294967296]", "[0,8]")), d8), "too large"},
        {"byte size overflows", image(one(tensor("a", "\"F64\"", "[2305843009213693952]", "[0,8]")), d8),
         "too large"},
        {"byte size wraps to the offsets",
         image(one(tensor("a", "\"F64\"", "[2305843009213693953]", "[0,8]")), d8), "too large"},
        {"shape disagrees with offsets", image(one(tensor("a", "\"F64\"", "[2]", "[0,8]")), d8), "takes 16 bytes"},
        {"dtype size disagrees", image(one(tensor("a", "\"F32\"", "[1]", "[0,8]")), d8), "takes 4 bytes"},
        {"offsets reversed", image(one(tensor("a", "\"F64\"", "[1]", "[8,0]")), d8), "outside"},
        {"offsets past the data", image(one(tensor("a", "\"F64\"", "[1]", "[8,16]")), d8), "outside"},
        {"huge offsets", image(one(tensor("a", "\"F64\"", "[1]", "[18446744073709551608,18446744073709551615]")), d8),
         "outside"},
        {"three offsets", image(one(tensor("a", "\"F64\"", "[1]", "[0,8,8]")), d8), "data_offsets"},
        {"negative offset", image(one(tensor("a", "\"F64\"", "[1]", "[-8,0]")), d8), "data_offsets"},
        {"missing offsets", image(R"({"a":{"dtype":"F64","shape":[1]}})", d8), "lacks"},
        {"unknown field", image(R"({"a":{"dtype":"F64","shape":[1],"data_offsets":[0,8],"x":1}})", d8), "unknown field"},
        {"entry not an object", image(R"({"a":[0,8]})", d8), "not an object"},
        {"overlapping tensors", image("{" + ok + "," + tensor("b", "\"F64\"", "[1]", "[0,8]") + "}", d8), "overlaps"},
        {"partly overlapping tensors",
         image("{" + tensor("a", "\"F64\"", "[2]", "[0,16]") + "," + tensor("b", "\"F64\"", "[1]", "[8,16]") + "}",
               d16),
         "overlaps"},
        {"gap between tensors",
         image("{" + ok + "," + tensor("b", "\"F64\"", "[1]", "[16,24]") + "}", d24), "gap"},
        {"gap at the start", image(one(tensor("a", "\"F64\"", "[1]", "[8,16]")), d16), "gap"},
        {"trailing bytes", image(one(ok), d16), "after the last tensor"},
        {"trailing byte, no tensors", image("{}", "x"), "after the last tensor"},
        {"duplicate name hiding a range",
         image("{" + ok + "," + tensor("a", "\"F64\"", "[1]", "[8,16]") + "}", d16), "gap"},
        {"metadata not an object", image(R"({"__metadata__":["a"]})", ""), "__metadata__"},
        {"metadata value not a string", image(R"({"__metadata__":{"a":1}})", ""), "metadata entry"},
    };
}

TEST(SafeTensors, RefusesMalformedFiles) {
    TempDir dir;
    for (const BadFile& c : bad_files()) {
        SCOPED_TRACE(c.label);
        // Every case reuses one path; write_file truncates what the previous case left there.
        const std::string path = dir.file("bad");
        write_file(path, c.bytes);
        // Constructing into an optional shows the constructor threw instead of returning an
        // object: after a refusal it must stay empty.
        std::optional<MappedFile> opened;
        const std::string msg = message_of([&] { opened.emplace(path); });
        EXPECT_TRUE(starts_with(msg, "SafeTensors deserialization error: ")) << msg;
        EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
        EXPECT_FALSE(opened.has_value());
    }
}

TEST(SafeTensors, AcceptsTheFormatsLatitudes) {
    // Padding spaces after the JSON, tensors listed out of data order, zero-size tensors at
    // any offset, metadata anywhere in the header.
    TempDir dir;
    // b is listed before a though it follows a in the data; e has zero elements ([0,5]) and sits
    // at offset 8, where b also starts; three spaces follow the closing brace.
    const std::string header = "{" + tensor("b", "\"F64\"", "[1]", "[8,16]") + "," +
                               tensor("e", "\"U8\"", "[0,5]", "[8,8]") + ",\"__metadata__\":{\"k\":\"v\"}," +
                               tensor("a", "\"F64\"", "[1]", "[0,8]") + "}   ";
    write_file(dir.file("f"), image(header, doubles({1.0, 2.0})));
    MappedFile file(dir.file("f"));
    EXPECT_EQ(values_of(*file.find("a")), std::vector<double>{1.0});
    EXPECT_EQ(values_of(*file.find("b")), std::vector<double>{2.0});
    EXPECT_EQ(file.find("e")->bytes, 0u);
    EXPECT_EQ(file.find("e")->dtype, "U8");
    EXPECT_EQ(file.metadata().at("k"), "v");
}

TEST(SafeTensors, FileErrorsAreIoErrors) {
    TempDir dir;
    // A missing file, a folder, and a path with an embedded NUL must all be refused as IO errors,
    // not as malformed content.
    for (const std::string& path : {dir.file("missing"), dir.path.string(), dir.file("x") + std::string(1, '\0')}) {
        std::optional<MappedFile> opened;
        const std::string msg = message_of([&] { opened.emplace(path); });
        EXPECT_TRUE(starts_with(msg, "IO error: ")) << msg;
        EXPECT_FALSE(opened.has_value());
    }
}

// ---------------------------------------------------------------------------------------
// Mutation fuzz: whatever the bytes, opening either succeeds with views inside the file or
// throws RuntimeError.

void check_open(const std::string& path, const Image& bytes, std::size_t& opened, std::size_t& refused) {
    // Each opened file is held to the reader's promises: every view lies inside the image, its
    // size equals its element count times its dtype size, every byte can be read, and the sizes
    // add up to the whole data section.
    write_file(path, bytes);
    try {
        MappedFile file(path);
        ++opened;
        std::size_t covered = 0;
        for (const std::string& name : file.names()) {
            auto view = file.find(name);
            ASSERT_TRUE(view);
            ASSERT_GE(view->data, file.image());
            ASSERT_LE(view->data + view->bytes, file.image() + file.image_size());
            std::size_t elements = 1;
            // The element count is recomputed from the shape, independently of the reader.
            for (auto d : view->shape) elements *= static_cast<std::size_t>(d);
            ASSERT_EQ(view->bytes, elements * *dtype_size(view->dtype));
            covered += view->bytes;
            // The volatile sink keeps the reads of every byte from being optimised away, so a view
            // reaching past the mapping would actually be touched.
            volatile std::uint8_t sink = 0;
            for (std::size_t i = 0; i < view->bytes; ++i) sink = sink ^ view->data[i];
        }
        std::uint64_t n = 0;
        std::memcpy(&n, bytes.data(), 8);
        // The sizes add up to exactly what follows the header.
        ASSERT_EQ(8 + n + covered, bytes.size()) << "tensors must tile the data section";
    } catch (const RuntimeError& e) {
        ++refused;
        // Refusals of content must use the deserialization prefix; an IO error here would mean the
        // test's own file could not be read.
        ASSERT_TRUE(starts_with(e.message(), "SafeTensors deserialization error: ")) << e.message();
    }
}

std::string random_header(test::Rng& rng, std::size_t data_len) {
    // Real dtypes mixed with an unknown name and an empty one.
    static const char* dtypes[] = {"F64", "F32", "U8", "BOOL", "BF16", "I64", "F8_E4M3", "X", ""};
    // data_len and its half aim at the data section's end and middle; 2^61 times eight bytes wraps
    // to zero, and 2^32 can overflow when several extents multiply.
    const std::uint64_t numbers[] = {0, 1, 2, 3, 8, 16, data_len, data_len / 2, ~std::uint64_t{0},
                                     std::uint64_t{1} << 32, std::uint64_t{1} << 61};
    // Values a field should refuse: negatives, possibly fractional numbers, and a number spelled
    // as a string.
    auto number = [&]() -> nlohmann::ordered_json {
        switch (rng.below(8)) {
            case 0: return -static_cast<std::int64_t>(rng.below(9));
            case 1: return 0.5 * static_cast<double>(rng.below(40));
            case 2: return "8";
            default: return numbers[rng.below(std::size(numbers))];
        }
    };
    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    const std::size_t n = rng.below(4);
    for (std::size_t i = 0; i < n; ++i) {
        nlohmann::ordered_json t = nlohmann::ordered_json::object();
        // Each field is left out one time in twenty, so entries lacking a required field appear.
        if (!rng.chance(0.05)) t["dtype"] = dtypes[rng.below(std::size(dtypes))];
        if (!rng.chance(0.05)) {
            nlohmann::ordered_json shape = nlohmann::ordered_json::array();
            // Extents are mostly 0 to 3, keeping many shapes small enough to match real offsets.
            for (std::size_t k = rng.below(4); k > 0; --k) shape.push_back(rng.chance(0.8) ? nlohmann::ordered_json(rng.below(4)) : number());
            t["shape"] = shape;
        }
        if (!rng.chance(0.05)) {
            const std::uint64_t a = rng.chance(0.8) ? 8 * rng.below(4) : numbers[rng.below(std::size(numbers))];
            // The end is mostly the start plus 0, 8 or 16, often disagreeing with the shape;
            // sometimes it is the data length, and one time in ten only one offset is written.
            const std::uint64_t b = rng.chance(0.8) ? a + 8 * rng.below(3) : data_len;
            t["data_offsets"] = rng.chance(0.9) ? nlohmann::ordered_json{a, b} : nlohmann::ordered_json{a};
        }
        if (rng.chance(0.05)) t["extra"] = 1;
        // Names come from three letters, so repeated names occur; "__metadata__" sometimes
        // receives a tensor-shaped object, and any entry may be a bare number.
        h[rng.chance(0.1) ? std::string("__metadata__") : std::string(1, static_cast<char>('a' + rng.below(3)))] =
            rng.chance(0.05) ? nlohmann::ordered_json(3) : t;
    }
    // Zero to two trailing spaces, the padding the format permits after the JSON.
    return h.dump() + std::string(rng.below(3), ' ');
}

TEST(SafeTensors, MutationFuzzNeverCrashes) {
    TempDir dir;
    const std::string path = dir.file("fuzz");
    std::vector<double> w = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    save_f64(dir.file("seed"), std::vector<F64Tensor>{{"layers.0.w", {2, 3}, w}, {"b", {2}, {w.data(), 2}},
                                                      {"e", {0, 0}, {}}});
    // Seeds are one file saved here and the three fixtures, so mutations start from valid images.
    const std::vector<Image> seeds = {read_file(dir.file("seed")), read_file(kFixtures + "weights_f64.safetensors"),
                                      read_file(kFixtures + "weights_f32.safetensors"),
                                      read_file(kFixtures + "weights_metadata.safetensors")};
    // A fixed seed makes every run identical, so a failure reproduces from its iteration number.
    test::Rng rng(20261213);
    std::size_t opened = 0, refused = 0;
    for (int iter = 0; iter < 3000; ++iter) {
        Image b = seeds[rng.below(seeds.size())];
        std::uint64_t n = 0;
        // The length is read from the unmutated seed and not refreshed, so header-aimed edits use
        // the seed's value even after an earlier edit changed it.
        std::memcpy(&n, b.data(), 8);
        const std::size_t edits = 1 + rng.below(3);
        for (std::size_t e = 0; e < edits; ++e) {
            switch (rng.below(7)) {
                case 0:  // flip bits anywhere
                    if (!b.empty()) b[rng.below(b.size())] ^= static_cast<char>(1 + rng.below(255));
                    break;
                case 1:  // flip a byte of the header text
                    // min keeps the index inside the string when the stated length reaches past
                    // the bytes left.
                    if (b.size() > 8 && n > 0) b[8 + rng.below(std::min<std::size_t>(n, b.size() - 8))] =
                        static_cast<char>(rng.below(256));
                    break;
                case 2:  // insert bytes
                    // Position b.size() is allowed, which appends.
                    b.insert(rng.below(b.size() + 1), Image(1 + rng.below(8), static_cast<char>(rng.below(256))));
                    break;
                case 3:  // delete bytes
                    // std::string::erase clamps a count running past the end.
                    if (!b.empty()) b.erase(rng.below(b.size()), 1 + rng.below(8));
                    break;
                case 4:  // truncate
                    b.resize(rng.below(b.size() + 1));
                    break;
                case 5: {  // rewrite the header length near its true value, or anywhere
                    // The near value is n-8 to n+8 in unsigned arithmetic, so for a small n it
                    // wraps to an enormous length.
                    const std::uint64_t v = rng.chance(0.7) ? n + rng.below(17) - 8 : rng.gen();
                    if (b.size() >= 8) b.replace(0, 8, le64(v));
                    break;
                }
                case 6: {  // a random, mostly well-formed header over a random data section
                    // Mostly a whole number of doubles up to 24 bytes; one time in five, 0 to 7
                    // extra bytes make lengths that hold no whole elements.
                    const std::size_t len = 8 * rng.below(4) + (rng.chance(0.2) ? rng.below(8) : 0);
                    const std::string h = random_header(rng, len);
                    // Filled with one constant byte: only the header is under test here.
                    b = image(h, Image(len, '\x5a'));
                    break;
                }
            }
        }
        check_open(path, b, opened, refused);
        // An ASSERT inside check_open leaves only that helper, so the loop has to notice the fatal
        // failure and stop, reporting the iteration.
        if (::testing::Test::HasFatalFailure()) {
            ADD_FAILURE() << "iteration " << iter;
            return;
        }
    }
    // Both outcomes must be exercised, or the fuzz checks nothing.
    EXPECT_GT(opened, 30u);
    EXPECT_GT(refused, 1000u);
}

// ---------------------------------------------------------------------------------------
// Failed saves.

TEST(SafeTensors, FailedSaveLeavesTheTargetUntouched) {
    TempDir dir;
    const std::string target = dir.file("weights.safetensors");
    const Image original = "previous contents, not even a weights file";
    write_file(target, original);
    const std::vector<double> big(100, 1.5);
    const std::vector<F64Tensor> tensors = {{"w", {10, 10}, big}};
    // Every failure below is reported with a bare description and leaves the folder as it was.
    auto expect_untouched = [&](const std::string& msg) {
        EXPECT_FALSE(msg.empty());
        EXPECT_FALSE(starts_with(msg, "IO error")) << msg;
        EXPECT_NE(msg, "<no RuntimeError>");
        EXPECT_EQ(read_file(target), original);
        EXPECT_EQ(dir.listing(), std::vector<std::string>{"weights.safetensors"}) << "no temporary file is left";
    };

    // A NUL in the path names the existing file up to the NUL.
    expect_untouched(message_of([&] { save_f64(target + std::string(1, '\0') + "x", tensors); }));
    // A trailing NUL leaves the part before it unchanged, yet the save is still refused with errno
    // 22.
    EXPECT_EQ(message_of([&] { save_f64(target + std::string(1, '\0'), tensors); }),
              "Invalid argument (os error 22)");

    // A missing folder.
    const std::string missing = message_of([&] { save_f64(dir.file("no/such/folder/w"), tensors); });
    // A missing parent folder is reported with the operating system's text and number.
    EXPECT_EQ(missing, "No such file or directory (os error 2)");
    expect_untouched(missing);

    // Tensors that cannot be written: shape and value count disagree, a repeated name.
    expect_untouched(message_of([&] { save_f64(target, std::vector<F64Tensor>{{"w", {3, 3}, big}}); }));
    expect_untouched(message_of([&] { save_f64(target, std::vector<F64Tensor>{{"w", {1}, {big.data(), 1}},
                                                                              {"w", {1}, {big.data(), 1}}}); }));

    // A write that fails part-way: the file size limit stops the data section.
    {
        // The previous limit is kept so it can be restored after the save.
        struct rlimit old {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        // Exceeding the file size limit normally kills the process with SIGXFSZ; ignoring it turns
        // the oversized write into an EFBIG error instead.
        auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // 256 bytes fit the header but not the 800-byte data section, so the write fails part-way
        // through.
        small.rlim_cur = 256;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const std::string msg = message_of([&] { save_f64(target, tensors); });
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, old_handler);
        // The limit and the handler are restored before any expectation, so later code runs with
        // the usual limits.
        EXPECT_EQ(msg, "File too large (os error 27)");
        expect_untouched(msg);
    }

    // A folder without write permission (meaningless for a superuser, who writes anyway).
    fs::permissions(dir.path, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    // The check is skipped when writing is still allowed, as it is for the superuser.
    if (::access(dir.path.c_str(), W_OK) != 0) {
        const std::string denied = message_of([&] { save_f64(target, tensors); });
        EXPECT_EQ(denied, "Permission denied (os error 13)");
        expect_untouched(denied);
    }
    // Write permission has to return before the final save and before TempDir cleans up.
    fs::permissions(dir.path, fs::perms::owner_all, fs::perm_options::replace);

    // And the same save succeeds once nothing is in its way.
    save_f64(target, tensors);
    MappedFile file(target);
    EXPECT_EQ(values_of(*file.find("w")), big);
}

// A save replaces the file a link names, keeps an existing file's permission bits, and writes
// what is not a regular file (here a pipe) in place instead of renaming over it.
TEST(SafeTensors, SaveKeepsLinksModesAndSpecialFiles) {
    TempDir dir;
    const std::vector<double> v = {1.0, -2.5, 3.25};
    const std::vector<F64Tensor> tensors = {{"w", {3}, v}};
    const std::string real = dir.file("real.safetensors");
    const std::string link = dir.file("link.safetensors");
    write_file(real, "old");
    // An unusual mode that the save must carry over to the replaced file.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    save_f64(link, tensors);
    // The link itself survives; only the file it names gets the new content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(values_of(*MappedFile(real).find("w")), v);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // No temporary file remains, and the link was not turned into a regular file.
    EXPECT_EQ(dir.listing(), (std::vector<std::string>{"link.safetensors", "real.safetensors"}));

    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // The read end is opened first and without blocking, because opening a FIFO for writing waits
    // until it has a reader.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    save_f64(pipe, tensors);
    EXPECT_TRUE(fs::is_fifo(pipe));
    // One read of 4096 bytes holds the whole image of three doubles and its short header.
    std::string got(4096, '\0');
    const ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    // real holds the image of the same tensors from the earlier save through the link.
    EXPECT_EQ(got, read_file(real)) << "the pipe received the same image";
}

}  // namespace
}  // namespace velnor::safetensors
