// Python class TwoStageDecoder. Decodes take shared borrows; batch_decode decodes its rows
// one after another on the calling thread, with the interpreter lock released.
#include <fmt/format.h>

#include "common/errors.hpp"
#include "host/decoder_binding.hpp"
#include "matching/two_stage_decoder.hpp"

namespace velnor::py {

using namespace nb::literals;

namespace {

// Python object type that holds the TwoStageDecoder; Holder's constructors are reused unchanged.
struct PyTwoStageDecoder : Holder<TwoStageDecoder> {
    using Holder::Holder;
};

// A batch of any other rank gets the shape message.
const DecodeMessages kTexts{"Invalid syndrome: {}", "Syndrome length mismatch: {} != {}", "Invalid syndromes: {}",
                           "Expected shape (batch, {}), got {}", -1};

/// A stage text lower-cased by Python's own (Unicode) rule; the core then reads it. None
/// means the default.
std::string stage_text(nb::handle obj, const char* arg_name) {
    // None is accepted here because both stage arguments are declared with .none(), and it gives
    // the same 'blossom' the signature defaults to.
    if (obj.is_none()) return "blossom";
    if (!PyUnicode_Check(obj.ptr())) return to_string(obj, arg_name);  // raises the conversion error
    // str.lower applies Python's Unicode case rule, so letters beyond ASCII are lowered too; '-',
    // ':' and digits in a 'bposd:<rate>:<order>' text pass through unchanged for the core to read.
    return to_string(obj.attr("lower")(), arg_name);
}

}  // namespace

// Registers the TwoStageDecoder class on module m with its constructor, decode and batch_decode.
void register_two_stage(nb::module_& m) {
    using T = PyTwoStageDecoder;
    auto cls = bind_class<T>(
        m, "TwoStageDecoder",
        "TwoStageDecoder(check_to_qubits, check_types, n_qubits=None, x_decoder='blossom', z_decoder='blossom')",
        "Two chained decoders over the two check types of a code. Stage 1 (x_decoder) decodes the\n"
        "checks whose check_types entry is non-zero; every qubit it corrects toggles the type-0\n"
        "checks that contain it; stage 2 (z_decoder) decodes that adjusted syndrome of the type-0\n"
        "checks; the correction is the XOR of both.\n\n"
        "Syndromes are in stage order: the non-zero-type checks, then the type-0 checks, each in\n"
        "their order in check_to_qubits. A stage is 'blossom', 'sparse_blossom' (or\n"
        "'sparseblossom'), 'unionfind' (or 'uf') or 'bposd' (or 'bp_osd', 'relay': exact\n"
        "sum-product BP-OSD), case-insensitive, '-' read as '_'; 'bposd:<error rate>:<OSD order>'\n"
        "sets BP-OSD's parameters (defaults 0.05 and 0).");
    // All five arguments are converted first and the decoder is built last; any conversion or
    // construction error is thrown before placement new, so self is constructed only once every
    // step has succeeded.
    cls.def(
        "__init__",
        [](T* self, nb::handle checks, nb::handle check_types, nb::handle n_qubits, nb::handle x_decoder,
           nb::handle z_decoder) {
            const Checks c = to_index_lists(checks, "check_to_qubits");
            const std::vector<uint8_t> types = to_u8_list(check_types, "check_types", "a sequence of integers");
            // None gives an empty optional, and the qubit count then comes from the checks.
            const std::optional<std::size_t> n = to_optional_size(n_qubits, "n_qubits");
            const std::string x = stage_text(x_decoder, "x_decoder");
            const std::string z = stage_text(z_decoder, "z_decoder");
            // The Holder is placement-constructed into the storage given as self and takes
            // ownership of the heap-built decoder.
            new (self) T(std::make_unique<TwoStageDecoder>(c, types, n, x, z));
        },
        "check_to_qubits"_a, "check_types"_a, "n_qubits"_a = nb::none(), "x_decoder"_a.none() = "blossom",
        "z_decoder"_a.none() = "blossom",
        nb::sig("def __init__(self, check_to_qubits: " VELNOR_INDEX_LISTS ", check_types: "
                "collections.abc.Sequence[int], n_qubits: int | None = None, x_decoder: str | None = 'blossom', "
                "z_decoder: str | None = 'blossom') -> None"),
        "Builds both stage decoders over their own checks, with the whole code's qubit count.");

    // kTexts supplies the messages for an invalid or wrongly sized syndrome.
    def_decode(cls, kTexts, Report::No,
               "Decodes one syndrome (1-D uint8, n_checks bytes in stage order) into a new correction of\n"
               "n_qubits bytes.");
    // Returning kSerialRows for every decoder is what keeps the whole batch on the calling thread,
    // the same value passed to decode_rows elsewhere for serial rows.
    def_batch_rows(cls, "batch_decode", kTexts, Report::No,
                   "Decodes a C-contiguous (batch, n_checks) uint8 array row by row on the calling thread,\n"
                   "with the interpreter lock released, into a new (batch, n_qubits) array.",
                   [](const TwoStageDecoder&) { return kSerialRows; });
}

}  // namespace velnor::py
