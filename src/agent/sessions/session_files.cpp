#include "agent/sessions/session_files.h"

#include "agent/paths/agent_paths.h"
#include "agent/sessions/file_reading.h"
#include "base/files/atomic_file.h"
#include "base/json/json_record.h"
#include "base/json/json_text.h"
#include "base/log.h"
#include "base/text/unicode.h"
#include "base/text/uuid.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fmt/format.h>
#include <functional>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace zephrin::agent {

namespace fs = std::filesystem;

namespace {

    constexpr std::string_view LOG_TARGET = "agent::sessions";
    constexpr std::string_view SESSION_EXTENSION = ".json";
    constexpr size_t SLUG_BYTES = 120;
    constexpr size_t FOLDER_SLUG_BYTES = 96;
    constexpr double DEFAULT_MAX_SESSIONS = 100;
    constexpr double DEFAULT_RETENTION_DAYS = 30;
    constexpr double MS_PER_DAY = 86'400'000;

    bool ends_with_json(std::string_view name) { return name.ends_with(SESSION_EXTENSION); }

    uint64_t fnv1a_64(std::string_view bytes)
    {
        uint64_t hash = 0xcbf29ce484222325ull;
        for (char c : bytes) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ull;
        }
        return hash;
    }

    fs::path sessions_root(fs::path const& store) { return store / "sessions"; }

    fs::path session_file(fs::path const& folder, std::string_view id)
    {
        return folder / (std::string(id) + std::string(SESSION_EXTENSION));
    }

    double now_ms()
    {
        auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
    }

    struct DatedFile {
        fs::path path;
        FileTime time;
    };

    // Files of the folder whose name ends in ".json" and whose time can be read, in
    // listing order.
    std::vector<DatedFile> dated_session_files(fs::path const& folder)
    {
        std::vector<DatedFile> files;
        for (auto& entry : list_folder(folder)) {
            if (!ends_with_json(entry.filename().native()))
                continue;
            if (auto time = modification_time(entry))
                files.push_back({ std::move(entry), *time });
        }
        return files;
    }

    void sort_newest_first(std::vector<DatedFile>& files)
    {
        std::stable_sort(files.begin(), files.end(), [](auto const& a, auto const& b) { return a.time > b.time; });
    }

    // Creates the folder 0700 when missing; an existing folder is taken as it is.
    ErrorOr<void> make_private_folder(fs::path const& folder)
    {
        if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST)
            return {};
        return make_error(Error::from_errno(fmt::format("Cannot create the folder {}", folder.string()), errno));
    }

    // Only the sessions of this working folder may be thinned out. The folder named by its
    // own key holds nothing else, but a legacy slug folder is shared by every working
    // folder of the same slug ("my app", "my_app" and "my-app"), so a file there counts
    // only once it has been read as a session of this working folder.
    void prune_workspace(std::string_view working_folder, fs::path const& store, fs::path const& kept)
    {
        auto folders = session_dirs_for_workspace(working_folder, store);
        std::vector<DatedFile> files;
        for (size_t i = 0; i < folders.size(); ++i) {
            bool legacy = i > 0;
            for (auto& file : dated_session_files(folders[i])) {
                if (file.time.before_epoch())
                    continue;
                if (legacy && !read_workspace_session(file.path, working_folder))
                    continue;
                files.push_back(std::move(file));
            }
        }
        sort_newest_first(files);

        double max = env_limit("TAVO_MAX_SESSIONS", DEFAULT_MAX_SESSIONS);
        double days = env_limit("TAVO_RETENTION_DAYS", DEFAULT_RETENTION_DAYS);
        double cutoff = now_ms() - days * MS_PER_DAY;
        for (size_t position = 0; position < files.size(); ++position) {
            auto const& file = files[position];
            if (file.path == kept)
                continue;
            if (static_cast<double>(position) >= max || file.time.milliseconds() < cutoff) {
                std::error_code ignored;
                fs::remove(file.path, ignored);
            }
        }
    }

    // The files this process wrote, as the system saw them just after: a file that still
    // looks exactly so holds the session written then, so the next save of the same
    // session need not read and parse it again. Without this every save of a long turn
    // re-read everything the turn had saved before.
    struct FileIdentity {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        struct timespec modified { };
        std::string id;

        bool same_file(struct stat const& info, std::string_view session_id) const
        {
            return info.st_dev == device && info.st_ino == inode && info.st_size == size
                && info.st_mtim.tv_sec == modified.tv_sec && info.st_mtim.tv_nsec == modified.tv_nsec
                && session_id == id;
        }
    };

    class WrittenFiles {
    public:
        bool verified(fs::path const& file, struct stat const& info, std::string_view id)
        {
            std::lock_guard lock(m_mutex);
            auto found = m_files.find(file.native());
            return found != m_files.end() && found->second.same_file(info, id);
        }

        void remember(fs::path const& file, std::string_view id)
        {
            struct stat info { };
            std::lock_guard lock(m_mutex);
            if (::lstat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
                m_files.erase(file.native());
                return;
            }
            // A bound on memory for a process that writes very many sessions.
            if (m_files.size() >= 4096)
                m_files.clear();
            m_files[file.native()]
                = FileIdentity { info.st_dev, info.st_ino, info.st_size, info.st_mtim, std::string(id) };
        }

    private:
        std::mutex m_mutex;
        std::unordered_map<std::string, FileIdentity> m_files;
    };

    WrittenFiles& written_files()
    {
        static WrittenFiles files;
        return files;
    }

    ErrorOr<fs::path> write_session(records::SessionMeta& meta, std::function<std::string()> const& session_text,
        fs::path const& store, Prune prune)
    {
        auto const& id = meta.id;
        if (!records::is_valid_session_id(id))
            return make_error("invalid session id", ErrorKind::InvalidInput);

        fs::path folder = sessions_root(store) / session_workspace_key(meta.cwd);
        // Conversations may quote anything the user's files hold: every folder made on
        // the way is private.
        if (auto made = create_private_folders(store); !made)
            return make_error(
                std::move(made).error().with_context(fmt::format("Cannot create the folder {}: ", store.string())));
        TRY(make_private_folder(sessions_root(store)));
        TRY(make_private_folder(folder));

        fs::path target = session_file(folder, id);
        // A file of this name that does not read as this session may be one the reader
        // refuses today and a later release reads; a new session given the same id must not
        // destroy it.
        struct stat existing { };
        if (::lstat(target.c_str(), &existing) == 0) {
            if (!written_files().verified(target, existing, id)) {
                auto saved = read_session_file(target);
                if (!saved || saved->meta.id != id)
                    return make_error(
                        fmt::format("{} holds no readable session {}; it is left in place", target.string(), id),
                        ErrorKind::AlreadyExists);
            }
        } else if (errno != ENOENT) {
            return make_error(Error::from_errno(fmt::format("Cannot inspect {}", target.string()), errno));
        }

        meta.updated_at = js_now_iso();
        std::string text = session_text();
        if (text.size() > MAX_SESSION_FILE_BYTES)
            return make_error(fmt::format("session {} would take {} bytes, more than the {} a session file may hold",
                id, text.size(), MAX_SESSION_FILE_BYTES));

        AtomicWriteOptions options;
        // Conversations may quote anything the user's files hold.
        options.mode = 0600;
        TRY(write_file_atomically(target, text, options));
        written_files().remember(target, id);

        if (prune == Prune::Yes)
            prune_workspace(meta.cwd, store, target);
        return target;
    }

} // namespace

std::string workspace_path_key(std::string_view path)
{
    std::string absolute;
    if (path.starts_with('/')) {
        absolute = path;
    } else {
        std::error_code error;
        auto current = fs::current_path(error);
        absolute = path_from_text(error ? std::string() : current.string(), path);
    }
    return unicode::to_lower(path_normalize(absolute));
}

std::string path_slug(std::string_view text)
{
    std::string slug;
    bool in_run = false;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool ascii_alphanumeric
            = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9');
        if (ascii_alphanumeric) {
            slug.push_back(c);
            in_run = false;
        } else if (!in_run) {
            // Every byte of a character outside ASCII lies in this run too, so each
            // character, whatever its length, falls into one "-".
            slug.push_back('-');
            in_run = true;
        }
    }
    if (slug.size() > SLUG_BYTES)
        slug.resize(SLUG_BYTES);
    if (slug.empty())
        return "root";
    return slug;
}

std::string session_folder_name(std::string_view path_key)
{
    std::string slug = path_slug(path_key);
    if (slug.size() > FOLDER_SLUG_BYTES)
        slug.resize(FOLDER_SLUG_BYTES);
    return fmt::format("{}-{:016x}", slug, fnv1a_64(path_key));
}

std::string session_workspace_key(std::string_view working_folder)
{
    return session_folder_name(workspace_path_key(working_folder));
}

std::vector<fs::path> session_dirs_for_workspace(std::string_view working_folder, fs::path const& store)
{
    fs::path current = sessions_root(store) / session_workspace_key(working_folder);
    fs::path legacy = sessions_root(store) / path_slug(working_folder);
    if (current == legacy)
        return { current };
    return { current, legacy };
}

double env_limit(char const* name, double fallback)
{
    char const* raw = std::getenv(name);
    if (!raw)
        return fallback;
    std::string_view text = unicode::trim_white_space(raw);
    // Like the number reader of the program that first wrote these files: one leading
    // "+" is allowed, and "inf", "infinity" and "nan" in any case.
    if (text.starts_with('+') && text.size() > 1 && text[1] != '+' && text[1] != '-')
        text.remove_prefix(1);
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0)
        return fallback;
    if (std::isnan(value) || value < 1)
        return 1;
    return value;
}

std::optional<records::PersistedSession> read_session_file(fs::path const& file)
{
    auto text = read_capped_file(file, MAX_SESSION_FILE_BYTES);
    if (!text)
        return {};
    auto session = records::read_session_file(*text);
    if (!session)
        return {};
    return std::move(*session);
}

std::optional<records::PersistedSession> read_workspace_session(fs::path const& file, std::string_view working_folder)
{
    auto session = read_session_file(file);
    if (!session || workspace_path_key(session->meta.cwd) != workspace_path_key(working_folder))
        return {};
    return session;
}

namespace {

    // The layout puts each message on a line of its own at depth 2, inside the top
    // object's "messages" array.
    constexpr std::string_view MESSAGE_LEAD = "\n    ";

    // A message's text as it stands in the file, without the separator before it.
    std::string message_text(records::ChatMessage const& message)
    {
        json::JsonWriter writer(json::Layout::Pretty);
        writer.begin_object();
        writer.key("messages");
        writer.begin_array();
        size_t const start = writer.text().size() + MESSAGE_LEAD.size();
        json::write_json(writer, message);
        auto text = writer.take();
        text.erase(0, start);
        return text;
    }

    // The file up to the opening of the messages array: "{", the meta member and the
    // key "messages".
    std::string file_head(records::SessionMeta const& meta)
    {
        json::JsonWriter writer(json::Layout::Pretty);
        writer.begin_object();
        writer.key("meta");
        json::write_json(writer, meta);
        writer.key("messages");
        return writer.take();
    }

    // The compaction member with the separator before it, as it follows the messages.
    std::string compaction_member(records::CompactionState const& compaction)
    {
        json::JsonWriter writer(json::Layout::Pretty);
        writer.begin_object();
        writer.key("messages");
        writer.null();
        size_t const start = writer.text().size();
        writer.key("compaction");
        json::write_json(writer, compaction);
        auto text = writer.take();
        text.erase(0, start);
        return text;
    }

} // namespace

std::string session_file_text(SessionToSave const& session)
{
    if (session.texts && !session.messages.empty()) {
        auto& cache = *session.texts;
        auto const& messages = session.messages;
        size_t same = 0;
        size_t const common = std::min(cache.m_messages.size(), messages.size());
        while (same < common && cache.m_messages.shared(same) == messages.shared(same))
            ++same;
        if (same < cache.m_messages.size()) {
            cache.m_messages = {};
            for (size_t i = 0; i < same; ++i)
                cache.m_messages.append(messages.shared(i));
            cache.m_texts.resize(same);
        }
        for (size_t i = same; i < messages.size(); ++i) {
            auto text = message_text(messages[i]);
            cache.m_messages.append(messages.shared(i));
            cache.m_texts.push_back(text.size() <= SessionTextCache::KEPT_TEXT_BYTES ? std::move(text) : std::string());
        }

        // The texts too large to keep are made again here, once each, so the file can be
        // sized before anything is copied into it.
        std::vector<std::string> unkept;
        auto const head = file_head(session.meta);
        auto const tail = session.compaction ? compaction_member(*session.compaction) : std::string();
        size_t size = head.size() + 1 + tail.size() + 6;
        for (size_t i = 0; i < messages.size(); ++i) {
            if (cache.m_texts[i].empty())
                size += unkept.emplace_back(message_text(messages[i])).size();
            else
                size += cache.m_texts[i].size();
            size += MESSAGE_LEAD.size() + 1;
        }
        std::string text;
        text.reserve(size);
        text += head;
        text += '[';
        size_t next_unkept = 0;
        for (size_t i = 0; i < messages.size(); ++i) {
            if (i > 0)
                text += ',';
            text += MESSAGE_LEAD;
            if (cache.m_texts[i].empty())
                text += std::exchange(unkept[next_unkept++], {});
            else
                text += cache.m_texts[i];
        }
        text += "\n  ]";
        text += tail;
        text += "\n}";
        return text;
    }

    // The record's own member order and layout, with the messages written one by one
    // from where they are shared.
    json::JsonWriter writer(json::Layout::Pretty);
    writer.begin_object();
    writer.key("meta");
    json::write_json(writer, session.meta);
    writer.key("messages");
    writer.begin_array();
    for (auto const& message : session.messages)
        json::write_json(writer, message);
    writer.end_array();
    if (session.compaction) {
        writer.key("compaction");
        json::write_json(writer, *session.compaction);
    }
    writer.end_object();
    return writer.take();
}

ErrorOr<fs::path> save_session(records::PersistedSession& session, fs::path const& store, Prune prune)
{
    auto result = write_session(
        session.meta, [&] { return records::session_file_text(session); }, store, prune);
    if (!result)
        log::error(LOG_TARGET, "session {} was not saved: {}", session.meta.id, result.error().message);
    return result;
}

ErrorOr<fs::path> save_session(SessionToSave& session, fs::path const& store, Prune prune)
{
    auto result = write_session(
        session.meta, [&] { return session_file_text(session); }, store, prune);
    if (!result)
        log::error(LOG_TARGET, "session {} was not saved: {}", session.meta.id, result.error().message);
    return result;
}

std::optional<records::PersistedSession> load_session(std::string_view id, fs::path const& store)
{
    if (!records::is_valid_session_id(id))
        return {};
    for (auto const& folder : list_folder(sessions_root(store))) {
        auto session = read_session_file(session_file(folder, id));
        if (session && session->meta.id == id)
            return session;
    }
    return {};
}

std::vector<records::SessionMeta> list_sessions(std::string_view working_folder, fs::path const& store)
{
    std::vector<records::SessionMeta> metas;
    for (auto const& folder : session_dirs_for_workspace(working_folder, store)) {
        for (auto const& file : list_folder(folder)) {
            if (!ends_with_json(file.filename().native()))
                continue;
            auto session = read_workspace_session(file, working_folder);
            if (!session)
                continue;
            auto same = std::find_if(
                metas.begin(), metas.end(), [&](auto const& meta) { return meta.id == session->meta.id; });
            if (same == metas.end())
                metas.push_back(std::move(session->meta));
            else if (session->meta.updated_at > same->updated_at)
                *same = std::move(session->meta);
        }
    }
    std::stable_sort(
        metas.begin(), metas.end(), [](auto const& a, auto const& b) { return a.updated_at > b.updated_at; });
    return metas;
}

std::vector<records::SessionMeta> list_recent_sessions(fs::path const& store, size_t limit)
{
    std::vector<records::SessionMeta> metas;
    if (limit == 0)
        return metas;
    std::vector<DatedFile> files;
    for (auto const& folder : list_folder(sessions_root(store))) {
        for (auto& file : dated_session_files(folder)) {
            if (!file.path.filename().native().starts_with('.'))
                files.push_back(std::move(file));
        }
    }
    sort_newest_first(files);
    for (auto const& file : files) {
        if (metas.size() >= limit)
            break;
        auto session = read_session_file(file.path);
        if (!session || session->meta.id.empty() || session->meta.cwd.empty())
            continue;
        if (std::any_of(metas.begin(), metas.end(), [&](auto const& meta) { return meta.id == session->meta.id; }))
            continue;
        metas.push_back(std::move(session->meta));
    }
    return metas;
}

ErrorOr<bool> delete_session(std::string_view working_folder, std::string_view id, fs::path const& store)
{
    if (!records::is_valid_session_id(id))
        return make_error("invalid session id", ErrorKind::InvalidInput);
    bool removed = false;
    for (auto const& folder : session_dirs_for_workspace(working_folder, store)) {
        fs::path file = session_file(folder, id);
        struct stat metadata { };
        if (::stat(file.c_str(), &metadata) == 0) {
            auto session = read_workspace_session(file, working_folder);
            if (!session || session->meta.id != id)
                continue;
        }
        if (::unlink(file.c_str()) == 0)
            removed = true;
        else if (errno != ENOENT)
            return make_error(Error { path_error_message(errno, "unlink", file.string()), ErrorKind::Io, errno });
    }
    return removed;
}

} // namespace zephrin::agent
