/*
 * Lets a test harness drive the running GTK application with JSON lines on standard input. The
 * input callbacks post each line to the UI thread, where handle_line reads it and passes it on as
 * a command call or a control. Answers carry the id of their line with either "ok" or "err", and
 * may come later than those of lines read after it. They share one output with the mirrored
 * events, and slow work holds that output itself, so it can still answer once the protocol is
 * gone.
 */
#include "shell/gtk/test_protocol.h"

#include "base/log.h"
#include "shell/app.h"
#include "shell/asset_protocol.h"
#include "shell/gtk/gtk_backend_impl.h"
#include "shell/headless/harness_controls.h"
#include "shell/headless/harness_input.h"
#include "shell/headless/harness_output.h"
#include "shell/origin.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

namespace zephrin::shell::gtk {

// Answers of the calls the protocol makes, written as harness lines.
class TestProtocol::Sink final : public HarnessAnswers {
public:
    using HarnessAnswers::HarnessAnswers;
};

// Gives null, and so no protocol, unless the variable is exactly "1"; "true" does not turn it on.
std::unique_ptr<TestProtocol> TestProtocol::from_environment(GtkBackend& backend, App& app)
{
    char const* flag = std::getenv("ZEPHRIN_TEST_PROTOCOL");
    if (!flag || std::string_view(flag) != "1")
        return nullptr;
    return std::unique_ptr<TestProtocol>(new TestProtocol(backend, app));
}

TestProtocol::TestProtocol(GtkBackend& backend, App& app)
    : m_backend(backend)
    , m_app(app)
    , m_output(std::make_shared<HarnessOutput>())
    , m_sink(std::make_shared<Sink>(m_output))
    , m_alive(std::make_shared<TestProtocol*>(this))
{
    // Posted tasks can still be queued when the protocol is destroyed, so they hold this weak
    // pointer and not the object. Once m_alive is gone, lock() gives null and the task does
    // nothing. This relies on the protocol being destroyed on the thread that runs the tasks.
    std::weak_ptr<TestProtocol*> alive = m_alive;
    // The end of the input is posted as the lines are, so it queues behind those already read and
    // does not overtake them.
    auto on_end = [&backend, alive] {
        backend.post([alive] {
            if (auto protocol = alive.lock())
                (*protocol)->m_app.request_exit();
        });
    };
    auto input = HarnessInput::start(STDIN_FILENO,
        {
            .on_line =
                [&backend, alive](std::string line) {
                    backend.post([alive, line] {
                        if (auto protocol = alive.lock())
                            (*protocol)->handle_line(line);
                    });
                },
            .on_end = on_end,
            .on_lost_line =
                [&backend, alive](std::string head, size_t bytes) {
                    // Only the head of a lost line is at hand, so the id is looked for there;
                    // without one the answer's id is null.
                    backend.post([alive, head = std::move(head), bytes] {
                        if (auto protocol = alive.lock())
                            (*protocol)->answer(
                                id_at_start_of_message(head).value_or(Json()), false, not_enough_memory_text(bytes));
                    });
                },
        });
    if (input) {
        m_input = std::move(*input);
    } else {
        // Without its input the protocol can only end, as at the end of the input.
        log::error("shell", "{}", input.error().message);
        on_end();
    }
}

// The reader stops before the backend it posts to can go.
TestProtocol::~TestProtocol() { m_input.reset(); }

// Writes one answer: id 7 with ok false and the value "x" gives {"id":7,"err":"x"}.
void TestProtocol::answer(Json const& id, bool ok, Json value)
{
    OrderedJson line = OrderedJson::object();
    line["id"] = id;
    line[ok ? "ok" : "err"] = std::move(value);
    m_output->write(line);
}

// The line has no "id", which tells an event apart from an answer.
void TestProtocol::mirror_event(std::string_view window_label, std::string_view event, OrderedJson const& payload)
{
    OrderedJson line = OrderedJson::object();
    line["event"] = event;
    line["window"] = window_label;
    line["payload"] = payload;
    m_output->write(line);
}

void TestProtocol::handle_line(std::string const& text)
{
    // Both live outside the try so that the handler below can still read the id and free them.
    std::optional<BridgeMessage> message;
    std::optional<Payload> arguments;
    try {
        message = read_harness_line(text, *m_output);
        if (!message)
            return;
        // A control reads its fields from the body, so arguments kept apart are put back there. A
        // call gets them as a payload: the ones kept apart, else "args" from the body, else an
        // empty object.
        if (!message->body.contains("cmd"))
            message->restore_arguments(text);
        else
            arguments = message->arguments
                ? Payload(message->take_arguments(text))
                : Payload(message->body.contains("args") ? message->body["args"] : Json::object());
    } catch (std::bad_alloc const&) {
        // A line that fits in memory but not its reading: the call ends, the program not.
        Json id = message ? message->id : id_at_start_of_message(text).value_or(Json());
        // The id has been copied by now; freeing the rest first leaves memory for writing the
        // answer.
        message.reset();
        arguments.reset();
        return answer(id, false, not_enough_memory_text(text.size()));
    }
    Json const& line = message->body;
    if (line.contains("cmd"))
        return handle_call(line, message->id, std::move(*arguments));
    if (line.contains("ctl"))
        return handle_control(line, message->id);
    answer(message->id, false, "the harness line has neither \"cmd\" nor \"ctl\"");
}

void TestProtocol::handle_call(Json const& line, Json const& id, Payload arguments)
{
    if (!line["cmd"].is_string())
        return answer(id, false, "\"cmd\" must be a text");
    InvokeCall call;
    call.command = line["cmd"].get<std::string>();
    call.caller.label = line.value("window", "main");
    call.caller.url
        = line.contains("url") && line["url"].is_string() ? line["url"].get<std::string>() : local_url("index.html");
    // Worked out from the address and not taken from the line, so a harness that gives a foreign
    // "url" makes its call as a page from elsewhere would.
    call.caller.local = is_local_url(call.caller.url);
    call.payload = std::move(arguments);
    // From here the answer goes through the sink, which was given the harness's id; this method
    // itself answers only a malformed "cmd".
    call.responder = Responder(m_sink, m_sink->register_call(id));
    m_app.handle_invoke(std::move(call));
}

// Names are tried in a fixed order: eval, the shared controls, window, serve, then App::control.
// An earlier match hides a later one of the same name.
void TestProtocol::handle_control(Json const& line, Json const& id)
{
    if (!line["ctl"].is_string())
        return answer(id, false, "\"ctl\" must be a text");
    std::string name = line["ctl"].get<std::string>();
    std::string label = line.value("label", "main");

    if (name == "eval") {
        // The result can arrive after this method returns, so the callback takes copies of the
        // output and the id and does not use this object.
        m_backend.evaluate(label, line.value("script", ""), [output = m_output, id](ErrorOr<Json> result) {
            OrderedJson reply = OrderedJson::object();
            reply["id"] = id;
            if (result)
                reply["ok"] = std::move(*result);
            else
                reply["err"] = result.error().message;
            output->write(reply);
        });
        return;
    }
    if (auto answered = answer_shared_control(m_app, name, line))
        return answer(id, true, std::move(*answered));
    if (name == "window") {
        auto state = m_app.window_state(label);
        Json result = window_state_answer(state);
        // Only a window the application knows gets "mapped"; an unknown label is still answered
        // with "ok".
        if (state)
            result["mapped"] = m_backend.window_mapped(label);
        return answer(id, true, result);
    }
    if (name == "serve") {
        // What the local-file protocol answers the web views for an address (and Range).
        auto [path, range] = serve_control_of(line);
        // The file is read off the UI thread and the reply written back on it. The App is held by
        // plain pointer, so it has to outlive the read.
        m_app.runtime().run_blocking(
            [app = &m_app, path, range] { return serve_asset_file(asset_scope(*app), path, range); },
            m_app.ui_sequence(),
            [output = m_output, id](AssetResponse response) {
                OrderedJson reply = OrderedJson::object();
                reply["id"] = id;
                reply["ok"] = served_answer(response);
                output->write(reply);
            });
        return;
    }
    auto result = m_app.control(name, line);
    if (!result)
        return answer(id, false, result.error().message);
    answer(id, true, std::move(*result));
}

} // namespace zephrin::shell::gtk
