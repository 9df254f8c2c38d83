// run_mcp_server: the calling process becomes the tool server on its standard input and output.
#include <nanobind/nanobind.h>

#include "host/mcp_server.hpp"
#include "host/py_support.hpp"

namespace velnor::py {

void register_mcp_server(nb::module_& m) {
    m.def(
        "run_mcp_server",
        []() {
            // The server writes descriptor 1 directly: whatever Python still buffers must go
            // out first, or it would land in the middle of the response stream.
            for (const char* stream : {"stdout", "stderr"}) {
                nb::object s = nb::module_::import_("sys").attr(stream);
                if (!s.is_none()) s.attr("flush")();
            }
            // Ctrl-C: the interpreter's handler only records the signal; the serving thread
            // asks for it, stops reading, answers what it has taken and raises
            // KeyboardInterrupt (or whatever the Python handler raised).
            bool interrupted = false;
            {
                nb::gil_scoped_release nogil;
                mcp::serve(0, 1, [&interrupted] {
                    nb::gil_scoped_acquire gil;
                    interrupted = PyErr_CheckSignals() != 0;
                    return interrupted;
                });
            }
            if (interrupted) throw nb::python_error();
        },
        nb::sig("def run_mcp_server() -> None"),
        "Serves the decoder tools over JSON-RPC 2.0, one request per line on standard input and one\n"
        "response per line on standard output, until standard input ends; returns None then.\n"
        "Runs without the interpreter lock. On Ctrl-C (SIGINT) it stops reading, answers the\n"
        "requests it has already taken and raises KeyboardInterrupt.");
}

}  // namespace velnor::py
