#include "core/network/system_proxy.h"

#include "core/network/proxy_override.h"
#include "core/network/proxy_text.h"

#include <cstdint>
#include <fmt/format.h>
#include <initializer_list>
#include <mutex>
#include <sys/stat.h>
#include <vector>

// The key-file back-end, which tests read their values from, is part of GIO's back-end
// interface.
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace zephrin::network {

namespace {

    constexpr std::string_view GNOME_SCHEMA = "org.gnome.system.proxy";

    struct GObjectDeleter {
        void operator()(gpointer object) const { g_object_unref(object); }
    };
    template<typename T> using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;
    struct SchemaSourceDeleter {
        void operator()(GSettingsSchemaSource* source) const { g_settings_schema_source_unref(source); }
    };
    struct SchemaDeleter {
        void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
    };
    using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;
    struct VariantDeleter {
        void operator()(GVariant* value) const { g_variant_unref(value); }
    };
    using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

    // A schema that GSettings can open without aborting the process: found, and with a
    // fixed path (a relocatable one would need a path from us).
    SchemaPtr find_schema(GSettingsSchemaSource* source, std::string const& id)
    {
        SchemaPtr schema(g_settings_schema_source_lookup(source, id.c_str(), TRUE));
        if (schema && !g_settings_schema_get_path(schema.get()))
            schema.reset();
        return schema;
    }

    struct SchemaKeyDeleter {
        void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
    };
    using SchemaKeyPtr = std::unique_ptr<GSettingsSchemaKey, SchemaKeyDeleter>;

    // Where the values are read: a schema and the store that holds the user's values.
    struct SettingsReader {
        GSettingsBackend* backend;
        GSettingsSchema* schema;
    };

    // The value of a key as GSettings would give it (the stored value when it has the
    // key's type and lies in its range, the schema's default otherwise), when the schema
    // has the key and the value has one of the types. The store is asked directly rather
    // than through a GSettings object: that object subscribes to the key's changes, which
    // on dconf starts a thread of the library that connects to the session bus (and reads
    // the environment while the start-up writes it), for values read once.
    VariantPtr read_value(SettingsReader reader, char const* key, std::initializer_list<char const*> types)
    {
        // GSettings itself aborts the process on a key its schema lacks, and an older or
        // altered schema may lack any.
        if (!g_settings_schema_has_key(reader.schema, key))
            return nullptr;
        SchemaKeyPtr schema_key(g_settings_schema_get_key(reader.schema, key));
        GVariantType const* type = g_settings_schema_key_get_value_type(schema_key.get());
        std::string path = std::string(g_settings_schema_get_path(reader.schema)) + key;
        VariantPtr value;
        if (GVariant* stored
            = G_SETTINGS_BACKEND_GET_CLASS(reader.backend)->read(reader.backend, path.c_str(), type, FALSE))
            value.reset(g_variant_take_ref(stored));
        if (value
            && (!g_variant_is_of_type(value.get(), type)
                || !g_settings_schema_key_range_check(schema_key.get(), value.get())))
            value.reset();
        if (!value)
            value.reset(g_settings_schema_key_get_default_value(schema_key.get()));
        for (char const* wanted : types) {
            if (value && g_variant_is_of_type(value.get(), G_VARIANT_TYPE(wanted)))
                return value;
        }
        return nullptr;
    }

    std::string read_string(SettingsReader reader, char const* key)
    {
        auto value = read_value(reader, key, { "s" });
        return value ? std::string(g_variant_get_string(value.get(), nullptr)) : std::string();
    }

    std::vector<std::string> read_strings(SettingsReader reader, char const* key)
    {
        std::vector<std::string> items;
        auto value = read_value(reader, key, { "as" });
        if (!value)
            return items;
        gsize count = 0;
        // The array is the caller's; its strings stay the variant's.
        gchar const** strings = g_variant_get_strv(value.get(), &count);
        for (gsize i = 0; i < count; ++i)
            items.emplace_back(strings[i]);
        g_free(static_cast<gpointer>(strings));
        return items;
    }

    // 0, or a number that cannot be a port, means none.
    int read_port(SettingsReader reader, char const* key)
    {
        auto value = read_value(reader, key, { "i", "u" });
        if (!value)
            return 0;
        int64_t port = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32) ? g_variant_get_int32(value.get())
                                                                               : g_variant_get_uint32(value.get());
        return port >= 0 && port <= 65535 ? static_cast<int>(port) : 0;
    }

    // dconf, the store behind GSettings on this desktop, opens its profile in the
    // runtime folder and the user's database with a plain open(), which waits for a
    // writer when the name is a FIFO: a start-up reading the proxy settings would never
    // go on. A name there that is anything but a regular file keeps the store out of the
    // read; the schema's defaults stand in for the user's values. (Checked by name, as
    // dconf opens it: one of the user's own folders, where no one else can swap it.)
    bool desktop_store_can_be_opened()
    {
        auto chosen = process::environment_variable("GSETTINGS_BACKEND");
        if (chosen && !chosen->empty() && *chosen != "dconf")
            return true;
        // GLib's own answers for the two folders, which dconf asks for too.
        std::filesystem::path const files[] = {
            std::filesystem::path(g_get_user_runtime_dir()) / "dconf" / "profile",
            std::filesystem::path(g_get_user_config_dir()) / "dconf" / "user",
        };
        for (auto const& file : files) {
            struct stat info { };
            if (::stat(file.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
                return false;
        }
        return true;
    }

    std::string ascii_lower(std::string_view text)
    {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
        }
        return out;
    }

    std::string host_and_port(std::string const& host, int port)
    {
        // A bare IPv6 address needs brackets before a port can follow it.
        bool bare_ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
        std::string shown = bare_ipv6 ? "[" + host + "]" : host;
        return port > 0 ? fmt::format("{}:{}", shown, port) : shown;
    }

} // namespace

std::pair<std::optional<std::string>, std::optional<std::string>> parse_proxy_server(std::string_view list)
{
    std::optional<std::string> http, https, generic;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string_view::npos)
            end = list.size();
        auto piece = trim_white_space(list.substr(start, end - start));
        start = end + 1;
        if (piece.empty())
            continue;
        if (auto equals = piece.find('='); equals != std::string_view::npos) {
            auto scheme = trim_white_space(piece.substr(0, equals));
            if (scheme.empty())
                continue;
            auto lowered = ascii_lower(scheme);
            auto address = normalize_proxy_url(piece.substr(equals + 1));
            if (lowered == "https")
                https = address;
            else if (lowered == "http")
                http = address;
            continue;
        }
        if (!generic)
            generic = normalize_proxy_url(piece);
    }
    return { http ? http : generic, https ? https : generic };
}

SystemProxySettings gnome_proxy_settings(GnomeProxyValues const& values)
{
    SystemProxySettings settings;
    settings.enabled = values.mode == "manual";
    if (values.mode == "auto")
        settings.auto_config_url = values.autoconfig_url;

    std::pair<char const*, GnomeProxyValues::Server const*> const servers[]
        = { { "http", &values.http }, { "https", &values.https }, { "socks", &values.socks } };
    for (auto const& [scheme, server] : servers) {
        if (server->host.empty())
            continue;
        if (!settings.proxy_server.empty())
            settings.proxy_server += ';';
        settings.proxy_server += fmt::format("{}={}", scheme, host_and_port(server->host, server->port));
    }
    // The desktop honours its bypass list only while it uses a proxy; with mode "none"
    // the list is the schema's shipped default, not a choice of the user.
    if (values.mode != "manual" && values.mode != "auto")
        return settings;
    for (auto const& host : values.ignore_hosts) {
        if (!settings.proxy_override.empty())
            settings.proxy_override += ';';
        settings.proxy_override += host;
    }
    return settings;
}

std::string translate_libproxy_answer(std::string_view output)
{
    auto line = trim_white_space(output);
    if (auto end = line.find('\n'); end != std::string_view::npos)
        line = trim_white_space(line.substr(0, end));
    // libproxy lists the proxies to try in order; the first is the answer.
    auto first = line.substr(0, line.find(' '));
    if (first == "direct://")
        return "DIRECT";
    if (first.find("://") != std::string_view::npos)
        return fmt::format("PROXY {}", first);
    return std::string(output);
}

std::optional<SystemProxySettings> DesktopProxySource::read_settings()
{
    std::unique_ptr<GSettingsSchemaSource, SchemaSourceDeleter> own_source;
    GSettingsSchemaSource* source = nullptr;
    if (m_options.schema_folder) {
        GError* error = nullptr;
        own_source.reset(
            g_settings_schema_source_new_from_directory(m_options.schema_folder->c_str(), nullptr, FALSE, &error));
        if (error)
            g_error_free(error);
        source = own_source.get();
    } else {
        // Borrowed: GIO keeps the installed schemas for the life of the process.
        source = g_settings_schema_source_get_default();
    }
    // No schemas at all, or no GNOME proxy schema: a desktop without these settings.
    if (!source)
        return std::nullopt;
    SchemaPtr schema = find_schema(source, std::string(GNOME_SCHEMA));
    if (!schema)
        return std::nullopt;

    GObjectPtr<GSettingsBackend> backend;
    if (m_options.settings_file)
        backend.reset(g_keyfile_settings_backend_new(m_options.settings_file->c_str(), "/", nullptr));
    else if (!desktop_store_can_be_opened())
        backend.reset(g_memory_settings_backend_new());
    else
        backend.reset(g_settings_backend_get_default());
    SettingsReader proxy { backend.get(), schema.get() };
    GnomeProxyValues values;
    values.mode = read_string(proxy, "mode");
    values.autoconfig_url = read_string(proxy, "autoconfig-url");
    values.ignore_hosts = read_strings(proxy, "ignore-hosts");
    std::pair<std::string_view, GnomeProxyValues::Server*> const servers[]
        = { { "http", &values.http }, { "https", &values.https }, { "socks", &values.socks } };
    for (auto const& [scheme, server] : servers) {
        SchemaPtr child = find_schema(source, fmt::format("{}.{}", GNOME_SCHEMA, scheme));
        if (!child)
            continue;
        SettingsReader child_reader { backend.get(), child.get() };
        server->host = read_string(child_reader, "host");
        server->port = read_port(child_reader, "port");
    }
    return gnome_proxy_settings(values);
}

namespace {

    SystemProxyAnswer answer_of(ErrorOr<process::Output> output)
    {
        SystemProxyAnswer answer;
        if (!output) {
            answer.kind = SystemProxyAnswer::Kind::StartFailed;
            answer.error = std::move(output).error();
            return answer;
        }
        if (output->ending != process::Output::Ending::Completed) {
            answer.kind = SystemProxyAnswer::Kind::TimedOut;
            return answer;
        }
        answer.kind = SystemProxyAnswer::Kind::Finished;
        answer.status = output->status;
        answer.stderr_text = std::move(output->stderr_text);
        answer.stdout_text = output->status.success() ? translate_libproxy_answer(output->stdout_text)
                                                      : std::move(output->stdout_text);
        return answer;
    }

} // namespace

process::RunOptions DesktopProxySource::query_options(std::string const& url, std::chrono::milliseconds limit) const
{
    process::RunOptions options;
    options.spawn.program = m_options.proxy;
    // On standard input, not in the argument list, where every user of the machine
    // could read an address that carries credentials or a token.
    options.input = url + "\n";
    // libproxy would answer from these variables, which this program sets itself;
    // the question is what the desktop's settings say.
    for (auto const* name :
        { "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy" })
        options.spawn.environment.push_back({ name, std::nullopt });
    options.timeout = limit;
    options.stdout_limit = 64 * 1024;
    options.stderr_limit = 64 * 1024;
    return options;
}

void DesktopProxySource::query(Runtime& runtime, std::string const& url, std::chrono::milliseconds limit,
    Sequence reply_on, std::function<void(SystemProxyAnswer)> done)
{
    process::run_async(runtime, query_options(url, limit), std::move(reply_on),
        [done = std::move(done)](ErrorOr<process::Output> output) { done(answer_of(std::move(output))); });
}

namespace {

    std::mutex s_source_lock;
    std::shared_ptr<SystemProxySource> s_source;

} // namespace

SystemProxySource& system_proxy_source()
{
    std::lock_guard lock(s_source_lock);
    if (!s_source)
        s_source = std::make_shared<DesktopProxySource>();
    // Sources are put once, before any proxy code runs, and live to the end.
    return *s_source;
}

void set_system_proxy_source(std::shared_ptr<SystemProxySource> source)
{
    std::lock_guard lock(s_source_lock);
    s_source = std::move(source);
}

ErrorOr<SystemAnswer> read_system_answer(SystemProxyAnswer const& answer, std::string_view query_name)
{
    switch (answer.kind) {
    case SystemProxyAnswer::Kind::StartFailed:
        return make_error(answer.error.with_context(fmt::format("{} non eseguibile: ", query_name)));
    case SystemProxyAnswer::Kind::TimedOut:
        return make_error("timeout nella risoluzione del proxy di sistema", ErrorKind::Timeout);
    case SystemProxyAnswer::Kind::Finished:
        break;
    }
    if (!answer.status.success()) {
        std::string status = answer.status.describe();
        // A status with its highest bit set reads better in hexadecimal.
        if (answer.status.kind == process::ExitStatus::Kind::Exited && answer.status.code < 0)
            status = fmt::format("exit code: {:#x}", static_cast<uint32_t>(answer.status.code));
        return make_error(fmt::format(
            "{} ha restituito {}: {}", query_name, status, trim_white_space(decode_utf8_lossy(answer.stderr_text))));
    }
    auto output = std::string(trim_white_space(decode_utf8_lossy(answer.stdout_text)));
    if (output == "DIRECT")
        return SystemAnswerDirect {};
    if (output.size() >= 6 && output.starts_with("PROXY ")) {
        if (auto address = normalize_proxy_url(std::string_view(output).substr(6)))
            return SystemAnswerProxy { *address };
        return make_error("proxy non interpretabile: " + output, ErrorKind::Protocol);
    }
    return make_error("risposta inattesa: " + output, ErrorKind::Protocol);
}

} // namespace zephrin::network
