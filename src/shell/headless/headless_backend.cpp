#include "shell/headless/headless_backend.h"

#include "base/log.h"
#include "shell/app.h"
#include "shell/asset_protocol.h"
#include "shell/assets.h"
#include "shell/headless/harness_controls.h"
#include "shell/headless/harness_input.h"
#include "shell/headless/harness_output.h"
#include "shell/headless/headless_desktop_services.h"
#include "shell/headless/headless_window_service.h"
#include "shell/origin.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unistd.h>
#include <utility>

namespace zephrin::shell {

namespace asio = boost::asio;

namespace {

    std::optional<std::vector<uint8_t>> decode_base64(std::string const& text)
    {
        namespace base64 = boost::beast::detail::base64;
        std::vector<uint8_t> bytes(base64::decoded_size(text.size()));
        auto [written, read] = base64::decode(bytes.data(), text.data(), text.size());
        // The decoder stops at the padding; what follows it may only be more padding.
        if (text.find_first_not_of('=', read) != std::string::npos)
            return std::nullopt;
        bytes.resize(written);
        return bytes;
    }

    ErrorOr<ScreenGeometry> parse_geometry(Json const& line)
    {
        auto integer = [&](Json const& object, char const* key) -> ErrorOr<std::optional<int>> {
            auto found = object.find(key);
            if (found == object.end() || found->is_null())
                return std::optional<int>();
            if (!found->is_number_integer())
                return make_error(fmt::format("\"{}\" must be an integer", key));
            return std::optional<int>(found->get<int>());
        };
        ScreenGeometry geometry;
        geometry.client_bottom = TRY(integer(line, "client_bottom"));
        geometry.work_area_bottom = TRY(integer(line, "work_area_bottom"));
        if (auto panel = line.find("auto_hide_panel"); panel != line.end() && !panel->is_null()) {
            if (!panel->is_object())
                return make_error("\"auto_hide_panel\" must be an object");
            static constexpr std::pair<std::string_view, ScreenGeometry::Edge> EDGES[] = {
                { "left", ScreenGeometry::Edge::Left },
                { "top", ScreenGeometry::Edge::Top },
                { "right", ScreenGeometry::Edge::Right },
                { "bottom", ScreenGeometry::Edge::Bottom },
            };
            auto edge_field = panel->find("edge");
            std::string edge
                = edge_field != panel->end() && edge_field->is_string() ? edge_field->get<std::string>() : "bottom";
            ScreenGeometry::AutoHidePanel parsed;
            bool known = false;
            for (auto const& [name, value] : EDGES) {
                if (name == edge) {
                    parsed.edge = value;
                    known = true;
                }
            }
            if (!known)
                return make_error("unknown panel edge " + edge);
            parsed.top = TRY(integer(*panel, "top")).value_or(0);
            geometry.auto_hide_panel = parsed;
        }
        return geometry;
    }

} // namespace

// Answers and channel messages of the harness.
class HeadlessBackend::Sinks final : public HarnessAnswers, public ChannelSink {
public:
    using HarnessAnswers::HarnessAnswers;

    bool send(uint32_t channel_id, std::string const&, OrderedJson payload) override
    {
        OrderedJson line = OrderedJson::object();
        line["channel"] = channel_id;
        line["payload"] = std::move(payload);
        m_output->write(line);
        return true;
    }

    // The same line, with the payload's text written as it came rather than read again.
    bool send_text(uint32_t channel_id, std::string const&, JsonText payload) override
    {
        std::string head = "{\"channel\":" + std::to_string(channel_id) + ",\"payload\":";
        std::string_view pieces[] = { head, payload.text, "}" };
        m_output->write_line(pieces, &payload.text);
        return true;
    }
};

HeadlessBackend::HeadlessBackend(Options options)
    : m_loop(std::make_unique<asio::io_context>())
    , m_input_fd(options.input_fd)
    , m_output(options.output_fd >= 0 ? std::make_shared<HarnessOutput>(options.output_fd)
                                      : std::make_shared<HarnessOutput>())
    , m_sinks(std::make_shared<Sinks>(m_output))
    , m_ui_thread(std::this_thread::get_id())
    , m_tray_available(options.tray_available)
{
}

// The input, when run() left it behind by an exception, stops before the loop its lines
// are posted to goes, and so does the output's writing on it.
HeadlessBackend::~HeadlessBackend()
{
    m_input.reset();
    m_output->leave_loop();
}

void HeadlessBackend::post(std::function<void()> task)
{
    m_posted.fetch_add(1);
    asio::post(*m_loop, [this, task = std::move(task)] {
        m_posted.fetch_sub(1);
        task();
    });
}

bool HeadlessBackend::on_ui_thread() const { return std::this_thread::get_id() == m_ui_thread.load(); }

void HeadlessBackend::run(App& app)
{
    m_ui_thread = std::this_thread::get_id();
    // The harness's tray, notifications and dialogs, with their controls, from the start.
    headless_desktop_services(app);
    // The scripted desktop around the windows, with its controls, from the start.
    headless_window_service(app);
    auto guard = asio::make_work_guard(*m_loop);
    // Answers the client has not read yet wait in the output rather than stop the loop,
    // which reads the input: a client that writes a large batch before it reads an answer
    // is not waiting on a program that waits on it.
    // Its backlog is bounded by the input: while it is full, no more calls are read, so a
    // client that never reads cannot grow the program without bound.
    m_output->write_on_loop(*m_loop, [this] {
        if (m_input)
            m_input->resume();
    });
    // The posted lines run only inside m_loop->run() below, while `app` lives; what is
    // still queued when the loop stops is dropped with the loop.
    auto input = HarnessInput::start(m_input_fd,
        {
            .on_line = [this, &app](std::string line) { queue_line(app, std::move(line)); },
            // End of input is an exit request without a code.
            .on_end = [this, &app] { post([&app] { app.request_exit(); }); },
            .on_lost_line = [this](std::string head, size_t bytes) { answer_lost_line(head, bytes); },
            // Read by this loop, a read's lines are handled at once, in one hold.
            .after_read =
                [this, &app] {
                    drain_lines(app);
                    if (m_input && m_output->backlog_is_full())
                        m_input->pause();
                },
            .work_waiting = [this] { return m_posted.load() != 0; },
        },
        *m_loop);
    if (input) {
        m_input = std::move(*input);
    } else {
        log::error("shell", "{}", input.error().message);
        post([&app] { app.request_exit(); });
    }
    m_loop->run();
    m_input.reset();
    // What the client has not read yet goes out before the program ends or restarts.
    m_output->leave_loop();
}

void HeadlessBackend::queue_line(App& app, std::string line)
{
    bool post_drain;
    {
        std::lock_guard lock(m_lines_mutex);
        m_lines.push_back(std::move(line));
        // A line read on the UI thread is drained when its read is done.
        post_drain = !on_ui_thread() && !std::exchange(m_drain_posted, true);
    }
    if (post_drain)
        post([this, &app] { drain_lines(app); });
}

void HeadlessBackend::drain_lines(App& app)
{
    std::optional<std::deque<std::string>> nested;
    bool const reuse = !std::exchange(m_draining_in_use, true);
    struct Unuse {
        bool& in_use;
        bool reused;
        ~Unuse()
        {
            if (reused)
                in_use = false;
        }
    } unuse { m_draining_in_use, reuse };
    std::deque<std::string>& lines = reuse ? m_draining : nested.emplace();
    lines.clear();
    while (true) {
        {
            std::lock_guard lock(m_lines_mutex);
            if (m_lines.empty()) {
                m_drain_posted = false;
                return;
            }
            // Taken all at once, so the reader and this thread meet once per burst
            // rather than twice a line.
            lines.swap(m_lines);
        }
        for (std::string& line : lines)
            handle_line_now(app, std::move(line));
        lines.clear();
    }
}

void HeadlessBackend::handle_line_now(App& app, std::string line)
{
    // The lines one line's handling writes (its events, its channel messages, the answer
    // of a command that ends at once) are ready together and leave in one write; nothing
    // waits for the lines after it, so a caller whose command ended can move on while
    // the rest of its burst is handled.
    m_output->hold();
    struct Release {
        HarnessOutput& output;
        ~Release() { output.release(); }
    } release { *m_output };
    handle_line(app, std::move(line));
}

void HeadlessBackend::quit() { m_loop->stop(); }

ErrorOr<void> HeadlessBackend::create_window(WindowState const&) { return {}; }

ErrorOr<void> HeadlessBackend::apply(WindowOp, WindowState const&) { return {}; }

ErrorOr<ScreenGeometry> HeadlessBackend::screen_geometry(std::string_view window_label) const
{
    // A window the harness has not placed has nothing measurable.
    if (auto found = m_geometry.find(window_label); found != m_geometry.end())
        return found->second;
    return ScreenGeometry {};
}

DesktopServices& HeadlessBackend::desktop_services(App& app) { return headless_desktop_services(app); }

WindowService& HeadlessBackend::window_service(App& app) { return headless_window_service(app); }

void HeadlessBackend::deliver_event(std::string_view window_label, std::string_view event, OrderedJson const& payload)
{
    OrderedJson line = OrderedJson::object();
    line["event"] = event;
    line["window"] = window_label;
    line["payload"] = payload;
    m_output->write(line);
}

std::shared_ptr<ResponseSink> HeadlessBackend::response_sink() { return m_sinks; }

std::shared_ptr<ChannelSink> HeadlessBackend::channel_sink() { return m_sinks; }

void HeadlessBackend::answer(Json const& id, bool ok, OrderedJson value)
{
    OrderedJson line = OrderedJson::object();
    line["id"] = id;
    line[ok ? "ok" : "err"] = std::move(value);
    m_output->write(line);
}

void HeadlessBackend::answer_lost_line(std::string_view head, size_t bytes)
{
    answer(id_at_start_of_message(head).value_or(Json()), false, not_enough_memory_text(bytes));
}

void HeadlessBackend::handle_line(App& app, std::string text)
{
    size_t const bytes = text.size();
    std::optional<BridgeMessage> message;
    // A call's arguments are read from the text by the command that takes them; any
    // other text is not needed once read, and a large line should not be held while its
    // call runs.
    std::optional<ArgumentsText> arguments;
    try {
        message = read_harness_line(text, *m_output);
        if (message && message->arguments && message->body.contains("cmd"))
            arguments = message->take_arguments(std::move(text));
        else if (message)
            message->restore_arguments(text);
    } catch (std::bad_alloc const&) {
        // A line that fits in memory but not its reading: the call ends, the program not.
        Json id = message ? message->id : Json();
        message.reset();
        arguments.reset();
        if (id.is_null() && !text.empty())
            id = id_at_start_of_message(text).value_or(Json());
        std::string().swap(text);
        return answer(id, false, not_enough_memory_text(bytes));
    }
    std::string().swap(text);
    if (!message)
        return;
    Json& line = message->body;
    if (auto command = line.find("cmd"); command != line.end())
        handle_call(app, line, *command, message->id, std::move(arguments));
    else if (line.contains("ctl"))
        handle_control(app, line, message->id);
    else
        answer(message->id, false, "the harness line has neither \"cmd\" nor \"ctl\"");
}

void HeadlessBackend::handle_call(
    App& app, Json& line, Json& command, Json const& id, std::optional<ArgumentsText> arguments)
{
    if (!command.is_string())
        return answer(id, false, "\"cmd\" must be a text");

    // Each member is looked up once and its text moved out: this runs for every call.
    auto text_member = [&line](char const* key) -> std::string* {
        auto found = line.find(key);
        return found != line.end() && found->is_string() ? &found->get_ref<std::string&>() : nullptr;
    };
    InvokeCall call;
    call.command = std::move(command.get_ref<std::string&>());
    if (std::string* label = text_member("window"))
        call.caller.label = std::move(*label);
    else
        call.caller.label = "main";
    static std::string const DEFAULT_URL = local_url("index.html");
    if (std::string* url = text_member("url"))
        call.caller.url = std::move(*url);
    else
        call.caller.url = DEFAULT_URL;
    call.caller.local = is_local_url(call.caller.url);
    if (auto raw_member = line.find("raw"); raw_member != line.end()) {
        Json const& raw = *raw_member;
        RawPayload payload;
        if (raw.contains("body_base64")) {
            auto bytes = decode_base64(raw.value("body_base64", ""));
            if (!bytes)
                return answer(id, false, "\"body_base64\" is not base64");
            payload.body = std::move(*bytes);
        }
        if (raw.contains("headers") && raw["headers"].is_object()) {
            for (auto const& [name, value] : raw["headers"].items()) {
                if (value.is_string())
                    payload.headers[name] = value.get<std::string>();
            }
        }
        call.payload = std::move(payload);
    } else if (arguments) {
        call.payload = std::move(*arguments);
    } else if (auto value = line.find("args"); value != line.end()) {
        call.payload = std::move(*value);
    } else {
        call.payload = Json::object();
    }
    // A driver that reads bytes as the program's own page does asks for them in Base64.
    std::string const* bytes = text_member("bytes");
    BytesForm bytes_form = bytes && *bytes == "base64" ? BytesForm::Base64 : BytesForm::Numbers;
    call.responder = Responder(m_sinks, m_sinks->register_call(id), bytes_form);
    app.handle_invoke(std::move(call));
}

void HeadlessBackend::handle_control(App& app, Json const& line, Json const& id)
{
    if (!line["ctl"].is_string())
        return answer(id, false, "\"ctl\" must be a text");
    std::string name = line["ctl"].get<std::string>();

    if (auto answered = answer_shared_control(app, name, line))
        return answer(id, true, std::move(*answered));
    if (name == "restart") {
        app.request_restart();
        return answer(id, true, nullptr);
    }
    if (name == "tray") {
        m_tray_available = line.value("available", true);
        return answer(id, true, nullptr);
    }
    if (name == "window")
        return answer(id, true, window_state_answer(app.window_state(line.value("label", "main"))));
    if (name == "serve") {
        // An address of the local-file protocol, with the request's Range header when
        // `range` is given, is answered from the file on the blocking pool.
        auto [path, range] = serve_control_of(line);
        if (asset_url_path(path)) {
            app.runtime().run_blocking([&app, path, range] { return serve_asset_file(asset_scope(app), path, range); },
                app.ui_sequence(), [this, id](AssetResponse response) { answer(id, true, served_answer(response)); });
            return;
        }
        // What the program's own origin answers for a path, as a page would receive it.
        auto const& assets = app.context().assets;
        if (!assets)
            return answer(id, false, "no interface is embedded in this build");
        return answer(id, true, served_answer(assets->serve(path)));
    }
    if (name == "page_load") {
        std::string label = line.value("label", "main");
        std::string url = line.value("url", "");
        if (url.empty()) {
            if (auto state = app.window_state(label))
                url = state->url;
        }
        app.handle_page_load({ label, url, line.value("started", true) });
        return answer(id, true, nullptr);
    }
    if (name == "create_window") {
        // A window that the interface would open (a tab, a widget).
        WindowDefinition definition;
        if (auto label = line.find("label"); label != line.end() && label->is_string())
            definition.label = label->get<std::string>();
        if (auto url = line.find("url"); url != line.end() && url->is_string())
            definition.url = url->get<std::string>();
        if (definition.label.empty())
            return answer(id, false, "\"label\" must be a non-empty text");
        auto made = app.create_window(definition);
        if (!made)
            return answer(id, false, made.error().message);
        return answer(id, true, nullptr);
    }
    if (name == "geometry") {
        // Where the window sits on its monitor: {label, client_bottom?, work_area_bottom?,
        // auto_hide_panel?: {edge: "left"|"top"|"right"|"bottom", top}}.
        auto geometry = parse_geometry(line);
        if (!geometry)
            return answer(id, false, geometry.error().message);
        auto label = line.find("label");
        m_geometry.insert_or_assign(
            label != line.end() && label->is_string() ? label->get<std::string>() : "main", *geometry);
        return answer(id, true, nullptr);
    }
    auto result = app.control(name, line);
    if (!result)
        return answer(id, false, result.error().message);
    answer(id, true, std::move(*result));
}

} // namespace zephrin::shell
