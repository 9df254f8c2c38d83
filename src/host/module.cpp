// Module initialisation: version, exception translation, and registration of classes and
// functions in their published order. Registration stops at the first failure, which
// becomes the import error.
#include <nanobind/nanobind.h>

#include "common/errors.hpp"
#include "host/introspection.hpp"
#include "host/py_support.hpp"

namespace velnor::py {
void register_uf_decoders(nb::module_& m);
void register_blossom(nb::module_& m);
void register_sparse_blossom(nb::module_& m);
void register_bp_osd(nb::module_& m);
void register_cascade(nb::module_& m);
void register_sliding_window(nb::module_& m);
void register_streaming(nb::module_& m);
void register_space_time(nb::module_& m);
void register_lookup_table(nb::module_& m);
void register_neural_predecoder(nb::module_& m);
void register_auto_decoder(nb::module_& m);
void register_two_stage(nb::module_& m);
void register_ambig_cluster(nb::module_& m);
void register_batch_decoders(nb::module_& m);
void register_detector_graph(nb::module_& m);
void register_gnn_predecoder(nb::module_& m);
void register_gnn_trainer(nb::module_& m);
void register_hybrid_decoder(nb::module_& m);
void register_benchmark_suite(nb::module_& m);
void register_ler_benchmark(nb::module_& m);
void register_dem_code(nb::module_& m);
void register_sinter_decoders(nb::module_& m);
void register_utils(nb::module_& m);
void register_metrics(nb::module_& m);
void register_mcp_server(nb::module_& m);
void register_cuda_batch_decoder(nb::module_& m);
void register_cuda_bp_osd_decoder(nb::module_& m);
void register_cuda_runtime(nb::module_& m);
}  // namespace velnor::py

namespace {

/// Raises `type` with the whole message: messages quote caller text, which may hold NULs.
void raise_message(PyObject* type, const velnor::MessageError& e) {
    const std::string& text = e.message();
    PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (msg == nullptr) return;  // the decode's own error stands
    PyErr_SetObject(type, msg);
    Py_DECREF(msg);
}

}  // namespace

NB_MODULE(velnor_decoder_v3, m) {
    namespace nb = nanobind;
    using namespace velnor::py;

    nb::register_exception_translator([](const std::exception_ptr& p, void*) {
        try {
            std::rethrow_exception(p);
        } catch (const velnor::ValueError& e) {
            raise_message(PyExc_ValueError, e);
        } catch (const velnor::RuntimeError& e) {
            raise_message(PyExc_RuntimeError, e);
        } catch (const velnor::MemoryError& e) {
            raise_message(PyExc_MemoryError, e);
        }
    });

    init_numpy_api();
    m.attr("__version__") = "1.0.0";
    m.doc() = "Decoders for quantum error-correcting codes over one code model.";

    // Classes.
    register_uf_decoders(m);     // UnionFindDecoder, FastUnionFindDecoder
    register_blossom(m);         // BlossomDecoder
    register_sparse_blossom(m);  // SparseBlossomDecoder
    register_bp_osd(m);          // BPOSDDecoder
    register_cascade(m);         // HybridCascadeDecoder
    register_hybrid_decoder(m);  // HybridDecoder
    register_sliding_window(m);  // SlidingWindowDecoder
    register_streaming(m);       // StreamingDecoder
    register_space_time(m);      // SpaceTimeDecoder
    register_lookup_table(m);    // LookupTableDecoder
    register_neural_predecoder(m);  // NeuralPredecoder
    register_auto_decoder(m);    // AutoDecoder
    register_two_stage(m);       // TwoStageDecoder
    register_ambig_cluster(m);   // AmbiguityClusterDecoder
    register_batch_decoders(m);  // BatchDecoder, CPUBatchDecoder
    register_detector_graph(m);  // DetectorGraph
    register_gnn_predecoder(m);  // GNNPredecoder
    register_gnn_trainer(m);     // GNNTrainer
    register_benchmark_suite(m);  // BenchmarkSuite
    register_ler_benchmark(m);   // LERBenchmark
    register_dem_code(m);        // DemCode
    register_sinter_decoders(m);  // SinterCompiledDecoder, SinterDecoder, sinter_decoders
    // Functions.
    register_utils(m);    // py_* generators and helpers, syndrome_buffer_geometry, aligned_syndrome_buffer
    register_metrics(m);  // start_metrics_server, get_latency_quantiles
    register_mcp_server(m);  // run_mcp_server
    // GPU: the decoder classes come here, then the probe.
    register_cuda_batch_decoder(m);   // CUDABatchDecoder
    register_cuda_bp_osd_decoder(m);  // CUDABpOsdDecoder
    register_cuda_runtime(m);  // cuda_is_available

    install_introspection(m);
}
