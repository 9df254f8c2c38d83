// run_mcp_server: the calling process becomes the tool server on its standard input and output.
#include <nanobind/nanobind.h>

#include <functional>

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
            // Ctrl-C: the interpreter's handler only records the signal, and only the main
            // thread runs the Python handlers, so only there is it asked for (elsewhere the
            // hook could only take the interpreter lock during shutdown, which ends a thread).
            // The first interruption stops the reading, the second gives up on replies the
            // client has not read; then KeyboardInterrupt (or whatever the handler raised).
            nb::module_ threading = nb::module_::import_("threading");
            const bool main_thread = threading.attr("current_thread")().is(threading.attr("main_thread")());
            bool interrupted = false;
            std::function<bool()> hook;
            if (main_thread)
                hook = [&interrupted] {
                    nb::gil_scoped_acquire gil;
                    if (!interrupted) return interrupted = PyErr_CheckSignals() != 0;
                    // Once interrupted, the first exception stays the one raised; a later
                    // signal only says so.
                    PyObject *type, *value, *trace;
                    PyErr_Fetch(&type, &value, &trace);
                    const bool again = PyErr_CheckSignals() != 0;
                    if (again) PyErr_Clear();
                    PyErr_Restore(type, value, trace);
                    return again;
                };
            {
                nb::gil_scoped_release nogil;
                mcp::serve(0, 1, std::move(hook));
            }
            if (interrupted) throw nb::python_error();
        },
        nb::sig("def run_mcp_server() -> None"),
        "Serves the decoder tools over JSON-RPC 2.0, one request per line on standard input and one\n"
        "response per line on standard output, until standard input ends; returns None then.\n"
        "Runs without the interpreter lock. Called on the main thread, Ctrl-C (SIGINT) stops the\n"
        "reading: the requests already taken are answered, then KeyboardInterrupt is raised; a\n"
        "second Ctrl-C also drops the replies the client has not read.");
}

}  // namespace velnor::py
