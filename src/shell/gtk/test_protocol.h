#pragma once

#include "base/json/json.h"
#include "shell/invoke.h"

#include <memory>
#include <string_view>

namespace zephrin::shell {
class App;
class HarnessInput;
class HarnessOutput;
}

namespace zephrin::shell::gtk {

class GtkBackend;

// The harness protocol on the desktop backend, for end-to-end tests only: switched on
// by the environment variable ZEPHRIN_TEST_PROTOCOL=1 and off otherwise. Lines on
// standard input are calls and controls as in the headless harness (calls made as a
// page of the given window and address would make them); answers and every event
// delivered to a page go to file descriptor 3 (or standard output). Controls of its
// own: "serve" {path, range?} asks the local-file protocol as a web view's request
// would; "eval" {label, script} runs the script as the body of an async function in the
// window's page and answers its awaited value; "window" {label} adds "mapped", what
// the display says. End of input is an exit request, as in the harness.
//
// Made, used and destroyed on the UI thread. It owns the thread that reads its input
// and joins it when destroyed; lines already posted to the UI thread then find it gone
// and are dropped.
class TestProtocol {
public:
    static std::unique_ptr<TestProtocol> from_environment(GtkBackend&, App&);
    ~TestProtocol();

    // UI thread.
    void mirror_event(std::string_view window_label, std::string_view event, OrderedJson const& payload);

private:
    TestProtocol(GtkBackend&, App&);
    void handle_line(std::string const& line);
    void handle_call(Json const& line, Json const& id, Payload arguments);
    void handle_control(Json const& line, Json const& id);
    void answer(Json const& id, bool ok, Json value);

    class Sink;
    GtkBackend& m_backend;
    App& m_app;
    std::shared_ptr<HarnessOutput> m_output;
    std::shared_ptr<Sink> m_sink;
    // Tasks posted by the input hold it weakly: gone, the protocol is gone.
    std::shared_ptr<TestProtocol*> m_alive;
    std::unique_ptr<HarnessInput> m_input;
};

} // namespace zephrin::shell::gtk
