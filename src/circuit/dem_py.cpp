// Python class DemCode: a detector error model read into the code model the decoders take,
// and the observable flips of their corrections.
#include <cstring>
#include <memory>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include <array>
#include <utility>

#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>

#include "circuit/dem.hpp"
#include "circuit/dem_decoder.hpp"
#include "common/errors.hpp"
#include "host/py_support.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Holds the parsed model by value; the bindings below construct it, read it, and never change it.
struct PyDemCode {
    DemCode code;
};

/// The model's text: a str, or stim's DetectorErrorModel through its str() (stim itself is
/// never imported here).
std::string dem_text(nb::handle dem) {
    // Copies the UTF-8 bytes using their explicit length, so embedded NUL characters survive. A
    // null return means Python has already set an exception (for example for a lone surrogate),
    // and nb::python_error rethrows that exception.
    auto utf8 = [](PyObject* o) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(o, &n);
        if (s == nullptr) throw nb::python_error();
        return std::string(s, static_cast<std::size_t>(n));
    };
    if (PyUnicode_Check(dem.ptr())) return utf8(dem.ptr());
    // The type is matched by name rather than by isinstance, so stim never has to be imported. A
    // type named DetectorErrorModel, or one whose name ends in ".DetectorErrorModel", is read
    // through its str().
    const std::string type_name = nb::type_name(dem.type()).c_str();
    if (type_name == "DetectorErrorModel" || type_name.ends_with(".DetectorErrorModel")) {
        const nb::str text = nb::str(dem);
        return utf8(text.ptr());
    }
    // Anything else, such as bytes or a path, raises TypeError naming the type that was given.
    throw nb::type_error(fmt::format("dem: expected str or stim.DetectorErrorModel, got {}", type_name).c_str());
}

// Converts decompose before reading the text, so a bad decompose value is reported first. True
// maps to Decomposed and false to Hyperedges. The caller owns the returned heap object: __init__
// moves out of it, and from_dem hands it to Python.
PyDemCode* build(nb::handle dem, nb::handle decompose) {
    const bool split = to_bool(decompose, "decompose");
    const std::string text = dem_text(dem);
    return new PyDemCode{DemCode::parse(text, split ? DemColumns::Decomposed : DemColumns::Hyperedges)};
}

// Returns a fresh zeroed float64 array holding a copy of v. The memcpy is skipped for an empty
// vector, so a possibly null data() pointer is never passed to it.
nb::object doubles(const std::vector<double>& v) {
    double* out = nullptr;
    nb::object a = new_zeroed_1d_f64(v.size(), out);
    if (!v.empty()) std::memcpy(out, v.data(), v.size() * sizeof(double));
    return a;
}

// `object`: a str, or a stim.DetectorErrorModel (named in the docstring; the stub imports no peer).
#define VELNOR_DEM_ARG "dem: object, decompose: bool = True"

}  // namespace

void register_dem_code(nb::module_& m) {
    using T = PyDemCode;
    auto cls = bind_class<T>(
        m, "DemCode", "DemCode(dem, decompose=True)",
        "A detector error model (stim's DetectorErrorModel, or its text) as a code: one column\n"
        "(\"qubit\") per distinct error mechanism, the detectors as checks, and the logical\n"
        "observables each column flips.\n\n"
        "The text may hold error(p) with D#, L# and '^' targets, detector and logical_observable\n"
        "declarations (coordinates are read and ignored), shift_detectors, nested repeat blocks,\n"
        "tags, comments and blank lines; a detector listed twice in one mechanism cancels.\n"
        "Anything else raises ValueError naming the line number and its text.\n\n"
        "decompose=True (for the graph decoders: BlossomDecoder, SparseBlossomDecoder and the\n"
        "Union-Find decoders, all of which take weights as edge_weights) makes each '^'-separated\n"
        "component its own column, carrying its mechanism's probability and its own\n"
        "observables; a component flipping more than two\n"
        "detectors raises ValueError (decompose the model first, e.g. decompose_errors=True in\n"
        "stim). decompose=False (for BPOSDDecoder and the other matrix decoders, which take a\n"
        "single error rate rather than per-column weights; SinterDecoder('bposd') reads the model\n"
        "this way with each column's own probability) keeps each mechanism whole as one\n"
        "column, however many detectors it flips.\n\n"
        "Columns with the same detectors and the same observables are one column, with\n"
        "p = p1 (1 - p2) + p2 (1 - p1); columns are numbered in the order their first mechanism\n"
        "appears in the unrolled model. Mechanisms of probability 0 are dropped. weights are\n"
        "ln((1 - p) / p): 0 at p = 0.5 and negative above (BlossomDecoder.set_edge_weights refuses\n"
        "negative weights; clip or drop such columns before decoding).\n"
        "n_detectors is the highest detector index used or declared + 1, and every detector keeps\n"
        "its check, so that syndromes are detection events as stim samples them; a detector that\n"
        "no mechanism flips has an empty check, which BlossomDecoder and SparseBlossomDecoder\n"
        "accept and the Union-Find, lookup-table and BP-OSD decoders refuse (\"All checks must be\n"
        "non-empty\"). A column may flip no detector (an undetectable mechanism): build decoders\n"
        "with n_qubits=code.n_qubits so corrections keep every column.");

    // nanobind hands __init__ uninitialised storage, and placement new builds T there by moving
    // the model out of the object that build returned. The unique_ptr then frees that emptied
    // object. If parsing throws, nothing is constructed in self.
    cls.def(
        "__init__", [](T* self, nb::handle dem, nb::handle decompose) {
            std::unique_ptr<T> built(build(dem, decompose));
            new (self) T{std::move(built->code)};
        },
        "dem"_a, "decompose"_a = true, nb::sig("def __init__(self, " VELNOR_DEM_ARG ") -> None"),
        "Reads the model; see the class documentation.");
    // take_ownership makes Python delete the raw pointer from build when the returned object dies.
    cls.def_static(
        "from_dem", [](nb::handle dem, nb::handle decompose) { return build(dem, decompose); }, "dem"_a,
        "decompose"_a = true, nb::rv_policy::take_ownership,
        nb::sig("def from_dem(" VELNOR_DEM_ARG ") -> DemCode"), "The same as DemCode(dem, decompose).");

    cls.def_prop_ro("n_qubits", [](const T& s) { return s.code.n_qubits(); }, "Number of columns.");
    cls.def_prop_ro("n_detectors", [](const T& s) { return s.code.n_detectors(); },
                    "Number of detectors (checks): the highest detector index used or declared + 1.");
    cls.def_prop_ro("n_observables", [](const T& s) { return s.code.n_observables(); },
                    "Number of logical observables: the highest observable index used or declared + 1.");
    cls.def_prop_ro("decompose", [](const T& s) { return s.code.columns() == DemColumns::Decomposed; },
                    "Whether '^'-separated components became columns of their own.");
    cls.def_prop_ro(
        "check_to_qubits",
        [](const T& s) {
            nb::list out;
            // Builds new nested lists at a cost proportional to every listed column, so callers in
            // a loop should keep the result.
            for (const auto& row : s.code.check_to_qubits()) {
                nb::list r;
                for (uint32_t q : row) r.append(q);
                out.append(r);
            }
            return out;
        },
        nb::sig("def check_to_qubits(self) -> list[list[int]]"),
        "For every detector, the columns that flip it, ascending (a new list on every access).");
    cls.def_prop_ro(
        "probabilities", [](const T& s) { return doubles(s.code.probabilities()); },
        nb::sig("def probabilities(self) -> " VELNOR_F64_ARRAY), "Probability of each column (a new array).");
    cls.def_prop_ro(
        "weights", [](const T& s) { return doubles(s.code.weights()); }, nb::sig("def weights(self) -> " VELNOR_F64_ARRAY),
        "ln((1 - p) / p) of each column (a new array), ready for a decoder's edge_weights.");
    // The array is row-major with shape (n_observables, n_qubits), so observable k of column q
    // sits at k * n_qubits + q. For example, with 3 columns, column 2 flipping observable 1 sets
    // out[5]. The array starts zeroed, so only the flips are written.
    cls.def_prop_ro(
        "observables",
        [](const T& s) {
            const DemCode& c = s.code;
            uint8_t* out = nullptr;
            nb::object a = new_zeroed_2d(c.n_observables(), c.n_qubits(), out);
            for (std::size_t q = 0; q < c.n_qubits(); ++q)
                for (uint32_t k : c.column_observables().row(q)) out[std::size_t{k} * c.n_qubits() + q] = 1;
            return a;
        },
        nb::sig("def observables(self) -> " VELNOR_U8_ARRAY),
        "(n_observables, n_qubits) uint8 matrix (a new array): entry [k, q] is 1 when column q flips\n"
        "observable k.");

    cls.def(
        "predict_observables",
        [](const T& s, nb::handle corrections_obj, nb::handle bit_packed_obj) {
            // bit_packed is converted before the array is borrowed, so a bad flag is reported
            // before any shape error.
            const bool packed = to_bool(bit_packed_obj, "bit_packed");
            const Bytes c = borrow_bytes(corrections_obj, -1, false, "corrections");
            const DemCode& code = s.code;
            const std::size_t nq = code.n_qubits();
            require_contiguous(c, "Invalid corrections: {}");
            const bool one = c.ndim == 1;
            // Accepts either one correction of exactly n_qubits bytes, or a 2-D array with
            // n_qubits columns and any number of rows, including zero. Other shapes raise
            // ValueError with the shape received.
            if (!(one && c.shape[0] == nq) && !(c.ndim == 2 && c.shape[1] == nq))
                throw ValueError(fmt::format("corrections: expected shape ({},) or (shots, {}), got {}", nq, nq,
                                             shape_string(c)));
            const std::size_t shots = one ? 1 : c.shape[0];
            // Packed rows use the model's packed width, one bit per observable. Unpacked rows use
            // one byte per observable. For example, 10 observables give 2 packed bytes or 10
            // unpacked bytes per shot.
            const std::size_t row = packed ? code.packed_row_bytes() : code.n_observables();
            uint8_t* out = nullptr;
            nb::object result = one ? new_zeroed_1d(row, out) : new_zeroed_2d(shots, row, out);
            // A single correction is predicted with the interpreter lock held, which skips the
            // release and ReleasedArrays setup that the batch path uses.
            if (one) {
                code.predict(c.data, 1, out, packed);
                return result;
            }
            // held lives across the released section, so whatever read(c) records lasts until
            // predict returns and c.data is read without the lock.
            ReleasedArrays held;
            held.read(c);
            {
                nb::gil_scoped_release nogil;
                code.predict(c.data, shots, out, packed);
            }
            return result;
        },
        "corrections"_a, "bit_packed"_a = false,
        nb::sig("def predict_observables(self, corrections: " VELNOR_U8_ARRAY ", bit_packed: bool = False) -> "
                VELNOR_U8_ARRAY),
        "Observable flips of corrections: a C-contiguous uint8 array, (shots, n_qubits) or one\n"
        "correction of n_qubits bytes; a column counts when the low bit of its byte is set. Returns\n"
        "(shots, n_observables) 0/1 bytes (1-D for one correction), or with bit_packed=True\n"
        "(shots, ceil(n_observables / 8)) bytes holding observable k at bit k % 8 of byte k // 8\n"
        "(the layout sinter uses). Batches run with the interpreter lock released.");

    // The repr shows the four counts and the column policy, but not the model text.
    cls.def("__repr__", [](const T& s) {
        const DemCode& c = s.code;
        return nb::str(fmt::format("DemCode(n_qubits={}, n_detectors={}, n_observables={}, decompose={})",
                                   c.n_qubits(), c.n_detectors(), c.n_observables(),
                                   c.columns() == DemColumns::Decomposed ? "True" : "False")
                           .c_str());
    });
}

namespace {

/// A decoder family for sinter: what `sinter.collect(custom_decoders=...)` calls. Holds only
/// the family, so it pickles into sinter's worker processes.
struct PySinterDecoder {
    // The only state, so pickling reduces to the family's name (see __getstate__ below).
    DemFamily family;
};

struct PySinterCompiledDecoder {
    // Shared and const: copies of a compiled decoder share one DemDecoder, and only its const
    // decode_packed is called through it.
    std::shared_ptr<const DemDecoder> decoder;
};

// The names sinter_decoders() hands out, one entry per DemFamily value.
constexpr std::array<std::pair<const char*, DemFamily>, 5> kSinterNames{{{"velnor_uf", DemFamily::UnionFind},
                                                                        {"velnor_blossom", DemFamily::Blossom},
                                                                        {"velnor_sparse_blossom", DemFamily::SparseBlossom},
                                                                        {"velnor_cascade", DemFamily::Cascade},
                                                                        {"velnor_bposd", DemFamily::BpOsd}}};

}  // namespace

void register_sinter_decoders(nb::module_& m) {
    {
        using T = PySinterCompiledDecoder;
        auto cls = bind_class<T>(
            m, "SinterCompiledDecoder", "SinterCompiledDecoder()",
            "One detector error model's decoder, made by SinterDecoder.compile_decoder_for_dem.");
        cls.def_prop_ro("n_detectors", [](const T& s) { return s.decoder->code().n_detectors(); },
                        "Detectors of the model.");
        cls.def_prop_ro("n_observables", [](const T& s) { return s.decoder->code().n_observables(); },
                        "Logical observables of the model.");
        cls.def(
            "decode_shots_bit_packed",
            [](const T& s, nb::handle events) {
                const DemDecoder& d = *s.decoder;
                // The events must be 2-D uint8, one row per shot.
                const Bytes e = borrow_bytes(events, 2, false, "bit_packed_detection_event_data");
                require_contiguous(e, "Invalid bit_packed_detection_event_data: {}");
                // The row width must equal detector_row_bytes() exactly. For example, 13 detectors
                // need (13 + 7) / 8 = 2 bytes per shot, and a model with 0 detectors needs rows of
                // 0 bytes.
                if (e.shape[1] != d.detector_row_bytes())
                    throw ValueError(fmt::format(
                        "bit_packed_detection_event_data: expected (shots, {}) bytes for {} detectors, got {}",
                        d.detector_row_bytes(), d.code().n_detectors(), shape_string(e)));
                const std::size_t shots = e.shape[0];
                uint8_t* out = nullptr;
                // The rows are allocated zeroed and packed_row_bytes() wide, which is the output
                // decode_packed expects.
                nb::object result = new_zeroed_2d(shots, d.code().packed_row_bytes(), out);
                ReleasedArrays held;
                held.read(e);
                {
                    nb::gil_scoped_release nogil;
                    d.decode_packed(e.data, shots, out);
                }
                return result;
            },
            nb::kw_only(), "bit_packed_detection_event_data"_a,
            nb::sig("def decode_shots_bit_packed(self, *, bit_packed_detection_event_data: " VELNOR_U8_ARRAY
                    ") -> " VELNOR_U8_ARRAY),
            "Predicted observable flips of a batch: detection events as (shots, ceil(n_detectors / 8))\n"
            "C-contiguous uint8 rows, detector d at bit d % 8 of byte d // 8, in; (shots,\n"
            "ceil(n_observables / 8)) bytes in the same bit order out. Runs with the interpreter\n"
            "lock released, on the shared pool.");
    }
    {
        using T = PySinterDecoder;
        auto cls = bind_class<T>(
            m, "SinterDecoder", "SinterDecoder(decoder_type)",
            "A decoder family in the form sinter calls (sinter.collect(custom_decoders={name: it})).\n"
            "decoder_type is unionfind (FastUnionFindDecoder's engine), blossom, sparseblossom,\n"
            "cascade or bposd. The graph decoders (unionfind, blossom, sparseblossom, cascade) read\n"
            "the model decomposed into graph edges (stim's decompose_errors=True; a component\n"
            "flipping more than two detectors is refused) and match with weights ln((1 - p) / p).\n"
            "bposd reads every mechanism whole as one column however many detectors it flips\n"
            "('^' separators ignored, so a decomposed model serves too), and runs min-sum belief\n"
            "propagation (check messages scaled by 0.625, at most 20 iterations, stopping once the\n"
            "hard decision explains the events) starting each column from its own ln((1 - p) / p),\n"
            "then OSD with a sweep of order 10 (subsets of the 20 least reliable free columns),\n"
            "ranking corrections by the sum of those weights; detectors no mechanism flips are left\n"
            "out of its checks. It pickles, so sinter's worker processes receive it.");
        cls.def(
            "__init__",
            [](T* self, nb::handle name) { new (self) T{dem_family_named(to_string(name, "decoder_type"))}; },
            "decoder_type"_a, nb::sig("def __init__(self, decoder_type: str) -> None"), "See the class documentation.");
        cls.def_prop_ro("decoder_type", [](const T& s) { return std::string(dem_family_name(s.family)); },
                        "The family's name.");
        cls.def(
            "compile_decoder_for_dem",
            [](const T& s, nb::handle dem) {
                // The text is taken while the lock is held because dem_text may call str() on a
                // Python object. Parsing and building then run without the lock, since they touch
                // only the C++ string. An exception thrown inside the block reacquires the lock as
                // nogil is destroyed and propagates as usual.
                const std::string text = dem_text(dem);
                std::shared_ptr<const DemDecoder> d;
                {
                    nb::gil_scoped_release nogil;
                    d = std::make_shared<const DemDecoder>(text, s.family);
                }
                return PySinterCompiledDecoder{std::move(d)};
            },
            nb::kw_only(), "dem"_a, nb::sig("def compile_decoder_for_dem(self, *, dem: object) -> SinterCompiledDecoder"),
            "Builds the decoder for a stim.DetectorErrorModel (or its text). Raises ValueError for a\n"
            "model it cannot read, and for the graph decoders a component flipping more than two\n"
            "detectors.");
        // The pickled state is the family's canonical name, which __setstate__ reads back through
        // dem_family_named and constructs in place.
        cls.def("__getstate__", [](const T& s) { return std::make_tuple(std::string(dem_family_name(s.family))); });
        cls.def("__setstate__", [](T& s, const std::tuple<std::string>& state) {
            new (&s) T{dem_family_named(std::get<0>(state))};
        });
        cls.def("__repr__", [](const T& s) {
            return nb::str(fmt::format("SinterDecoder('{}')", dem_family_name(s.family)).c_str());
        });
    }
    m.def(
        "sinter_decoders",
        []() {
            nb::dict out;
            // Each call builds a new dict with a new SinterDecoder per entry, so changes to one
            // result do not affect another.
            for (const auto& [name, family] : kSinterNames) out[name] = nb::cast(PySinterDecoder{family});
            return out;
        },
        nb::sig("def sinter_decoders() -> dict[str, SinterDecoder]"),
        "Our decoders for sinter, by name: velnor_uf, velnor_blossom, velnor_sparse_blossom,\n"
        "velnor_cascade (graph decoders on the decomposed model) and velnor_bposd (BP-OSD on the\n"
        "undecomposed model: hyperedges kept, per-mechanism priors), e.g. sinter.collect(...,\n"
        "decoders=['velnor_blossom'], custom_decoders=velnor_decoder_v3.sinter_decoders()).\n"
        "sinter and stim are not needed to import this module.");
}

}  // namespace velnor::py
