// The Python-side holder of GNNPredecoder, shared by the bindings that take a network as an
// argument (the trainer) so that nanobind's type check refuses anything else.
#pragma once

#include <string>

#include "host/decoder_binding.hpp"
#include "learned/gnn_predecoder.hpp"

namespace velnor::py {

struct PyGNNPredecoder : Holder<GNNPredecoder> {
    using Holder::Holder;
};

/// save_weights(path) and load_weights(path) for a class whose instances hold a network,
/// reached through network(self): a save borrows the instance shared, a load exclusively.
template <class H, class Network>
void def_weights_files(nb::class_<H>& cls, Network network, const char* save_doc, const char* load_doc) {
    cls.def(
        "save_weights",
        [network](H& self, nb::handle path) {
            const std::string p = to_string(path, "path");
            BorrowState::Shared borrow(self.borrow);
            network(self).save_weights(p);
        },
        nb::arg("path"), nb::sig("def save_weights(self, path: str) -> None"), save_doc);
    cls.def(
        "load_weights",
        [network](H& self, nb::handle path) {
            const std::string p = to_string(path, "path");
            BorrowState::Exclusive borrow(self.borrow);
            network(self).load_weights(p);
        },
        nb::arg("path"), nb::sig("def load_weights(self, path: str) -> None"), load_doc);
}

}  // namespace velnor::py
