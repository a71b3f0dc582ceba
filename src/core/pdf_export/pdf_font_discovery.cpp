#include "core/pdf_export/pdf_font_discovery.h"

#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/log.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <map>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

namespace zephrin::pdf_export {

namespace {

    // How far a font folder is walked: deeper trees and larger ones than any font
    // package makes are not the user's fonts, and a link loop ends here.
    constexpr int MAX_FOLDER_DEPTH = 12;
    constexpr size_t MAX_FOLDER_ENTRIES = 200'000;

    enum class Kind {
        Absent,
        File,
        Folder,
        // A FIFO, a socket, a device: fontconfig would wait in open() on some of them.
        Other,
    };

    // stat() follows links and opens nothing, so it never waits on what it looks at.
    Kind kind_at(int folder, char const* name, struct stat* found = nullptr)
    {
        struct stat status { };
        if (fstatat(folder, name, &status, 0) != 0)
            return Kind::Absent;
        if (found)
            *found = status;
        if (S_ISREG(status.st_mode))
            return Kind::File;
        return S_ISDIR(status.st_mode) ? Kind::Folder : Kind::Other;
    }

    Kind kind_of(std::filesystem::path const& path, struct stat* found = nullptr)
    {
        return kind_at(AT_FDCWD, path.c_str(), found);
    }

    void skipped(std::filesystem::path const& path)
    {
        log::warn("pdf_export", "Fonts: skipped {}, which is neither a regular file nor a folder", path.string());
    }

    // Acts on what `path` is: a regular file or a folder by the caller's hands, anything
    // else (which fontconfig would wait on) skipped with a warning, nothing when absent.
    template<typename OnFile, typename OnFolder>
    void by_kind(std::filesystem::path const& path, Kind kind, OnFile on_file, OnFolder on_folder)
    {
        switch (kind) {
        case Kind::File:
            on_file();
            break;
        case Kind::Folder:
            on_folder();
            break;
        case Kind::Other:
            skipped(path);
            break;
        case Kind::Absent:
            break;
        }
    }

    // A folder's entries by name, "." and ".." left out; opened so that a FIFO in its
    // place fails rather than waits.
    std::optional<std::vector<std::string>> entries_of(std::filesystem::path const& folder)
    {
        UniqueFd descriptor(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
        if (!descriptor)
            return std::nullopt;
        DIR* listing = fdopendir(descriptor.get());
        if (!listing)
            return std::nullopt;
        (void)descriptor.release();
        std::vector<std::string> names;
        while (dirent* entry = readdir(listing)) {
            std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        closedir(listing);
        std::ranges::sort(names);
        return names;
    }

    // Whether every entry below `folder` is a regular file or a folder.
    bool only_files_and_folders(std::filesystem::path const& folder, int depth, size_t& budget)
    {
        if (depth > MAX_FOLDER_DEPTH)
            return false;
        auto names = entries_of(folder);
        if (!names)
            return false;
        for (auto const& name : *names) {
            if (budget == 0)
                return false;
            --budget;
            auto path = folder / name;
            switch (kind_of(path)) {
            case Kind::File:
            case Kind::Absent:
                break;
            case Kind::Folder:
                if (!only_files_and_folders(path, depth + 1, budget))
                    return false;
                break;
            case Kind::Other:
                return false;
            }
        }
        return true;
    }

    // The font folders as one walk finds them. fontconfig is given a folder whole, and
    // reads its cache of it, only where nothing beneath it would make fontconfig wait
    // and no file beneath it is a font found before: a link to a font, or a copy of
    // one, would be read and held once more for each time it is listed, which for a
    // folder of thousands of links to a large collection is most of a gigabyte.
    // Elsewhere it is given each file once, in the order of the walk.
    class FontTree {
    public:
        explicit FontTree(std::vector<std::filesystem::path> const& folders)
        {
            for (auto const& folder : folders) {
                // A font folder that is a file is no folder of fonts.
                Kind kind = kind_of(folder);
                m_roots.push_back(walk(folder, kind == Kind::File ? Kind::Absent : kind, 0));
            }
            mark_copies();
        }

        // Gives fontconfig every font of the walk, each once.
        void add_to(FcConfig* config) const
        {
            for (size_t root : m_roots)
                add(config, root);
        }

    private:
        struct Node {
            std::filesystem::path path;
            Kind kind;
            size_t parent;
            std::vector<size_t> children;
            // What a file is: its identity, and its size for finding copies.
            dev_t device { 0 };
            ino_t inode { 0 };
            off_t size { 0 };
            // A folder fontconfig cannot be given whole; a file found before.
            bool piecemeal { false };
            bool copy { false };
        };
        static constexpr size_t NO_PARENT = SIZE_MAX;

        size_t walk(std::filesystem::path path, Kind kind, int depth, size_t parent = NO_PARENT,
            struct stat const* status = nullptr)
        {
            size_t index = m_nodes.size();
            m_nodes.push_back({ std::move(path), kind, parent, {} });
            if (status) {
                m_nodes[index].device = status->st_dev;
                m_nodes[index].inode = status->st_ino;
                m_nodes[index].size = status->st_size;
            }
            if (kind == Kind::Other)
                mark_piecemeal(parent);
            if (kind != Kind::Folder)
                return index;
            auto names = entries_of(m_nodes[index].path);
            if (depth > MAX_FOLDER_DEPTH || !names) {
                // Too deep for a font package, or a loop of links: it is not read.
                m_nodes[index].kind = Kind::Absent;
                mark_piecemeal(parent);
                return index;
            }
            for (auto const& name : *names) {
                if (m_budget == 0) {
                    mark_piecemeal(index);
                    break;
                }
                --m_budget;
                auto child_path = m_nodes[index].path / name;
                struct stat child_status { };
                Kind child_kind = kind_of(child_path, &child_status);
                if (child_kind == Kind::Absent)
                    continue;
                size_t child = walk(std::move(child_path), child_kind, depth + 1, index, &child_status);
                m_nodes[index].children.push_back(child);
            }
            return index;
        }

        void mark_piecemeal(size_t folder)
        {
            for (; folder != NO_PARENT && !m_nodes[folder].piecemeal; folder = m_nodes[folder].parent)
                m_nodes[folder].piecemeal = true;
        }

        // A file is a copy when an earlier one is the same file (a link) or has the same
        // size and the same first bytes: a font's table directory, with the checksum of
        // every table, opens the file.
        void mark_copies()
        {
            std::set<std::pair<dev_t, ino_t>> files;
            std::map<off_t, std::vector<size_t>> by_size;
            for (size_t index = 0; index < m_nodes.size(); ++index) {
                auto& node = m_nodes[index];
                if (node.kind != Kind::File)
                    continue;
                if (!files.emplace(node.device, node.inode).second)
                    node.copy = true;
                else
                    by_size[node.size].push_back(index);
            }
            std::string head;
            for (auto const& [size, same_size] : by_size) {
                if (same_size.size() < 2)
                    continue;
                std::set<std::string> heads;
                for (size_t index : same_size) {
                    if (!read_head(m_nodes[index].path, head))
                        continue;
                    if (!heads.insert(head).second)
                        m_nodes[index].copy = true;
                }
            }
            for (size_t index = 0; index < m_nodes.size(); ++index) {
                if (m_nodes[index].copy)
                    mark_piecemeal(m_nodes[index].parent);
            }
        }

        static bool read_head(std::filesystem::path const& path, std::string& head)
        {
            constexpr size_t HEAD = 4096;
            auto file = open_regular_file(path);
            if (!file)
                return false;
            head.resize(HEAD);
            ssize_t got = read(file->get(), head.data(), HEAD);
            if (got < 0)
                return false;
            head.resize(static_cast<size_t>(got));
            return true;
        }

        void add(FcConfig* config, size_t index) const
        {
            auto const& node = m_nodes[index];
            by_kind(
                node.path, node.kind,
                [&] {
                    if (!node.copy)
                        FcConfigAppFontAddFile(config, reinterpret_cast<FcChar8 const*>(node.path.c_str()));
                },
                [&] {
                    if (!node.piecemeal) {
                        FcConfigAppFontAddDir(config, reinterpret_cast<FcChar8 const*>(node.path.c_str()));
                        return;
                    }
                    for (size_t child : node.children)
                        add(config, child);
                });
        }

        std::vector<Node> m_nodes;
        std::vector<size_t> m_roots;
        size_t m_budget { MAX_FOLDER_ENTRIES };
    };

    // fontconfig reads the files of a configuration folder whose names start with a
    // digit and end in ".conf".
    bool configuration_name(std::string_view name)
    {
        return !name.empty() && name.front() >= '0' && name.front() <= '9' && name.ends_with(".conf");
    }

    void read_configuration(FcConfig* config, std::filesystem::path const& path)
    {
        by_kind(
            path, kind_of(path),
            [&] { FcConfigParseAndLoad(config, reinterpret_cast<FcChar8 const*>(path.c_str()), FcFalse); },
            [&] {
                auto names = entries_of(path);
                if (!names)
                    return;
                for (auto const& name : *names) {
                    auto entry = path / name;
                    if (configuration_name(name))
                        by_kind(
                            entry, kind_of(entry), [&] { read_configuration(config, entry); }, [] {});
                }
            });
    }

    std::string xml_text(std::string_view text)
    {
        std::string out;
        for (char c : text) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
            }
        }
        return out;
    }

    // A cache folder holds fontconfig's cache files; one with anything else in it is
    // not used (fontconfig then reads the fonts themselves).
    void add_caches(FcConfig* config, std::vector<std::filesystem::path> const& caches)
    {
        std::string xml = "<?xml version=\"1.0\"?>\n<fontconfig>\n";
        for (auto const& folder : caches) {
            size_t budget = MAX_FOLDER_ENTRIES;
            auto kind = kind_of(folder);
            if (kind == Kind::Folder && !only_files_and_folders(folder, MAX_FOLDER_DEPTH, budget)) {
                log::warn("pdf_export", "Fonts: the cache folder {} holds more than files and folders; it is not used",
                    folder.string());
                continue;
            }
            if (kind == Kind::Other) {
                skipped(folder);
                continue;
            }
            xml += fmt::format("<cachedir>{}</cachedir>\n", xml_text(folder.string()));
        }
        xml += "</fontconfig>\n";
        FcConfigParseAndLoadFromMemory(config, reinterpret_cast<FcChar8 const*>(xml.c_str()), FcFalse);
    }

    char const* text_of(FcChar8 const* text) { return reinterpret_cast<char const*>(text); }

} // namespace

FontPlaces FontPlaces::of_this_system()
{
    FontPlaces places;
    auto home = paths::home_dir();
    // The system's own rules, in its order; the one file among them that reads the
    // user's configuration is replaced by the user's files, checked like the rest.
    std::filesystem::path const system = "/etc/fonts/conf.d";
    std::vector<std::filesystem::path> user { paths::config_dir() / "fontconfig" / "conf.d",
        paths::config_dir() / "fontconfig" / "fonts.conf", home / ".fonts.conf.d", home / ".fonts.conf" };
    if (auto names = entries_of(system)) {
        for (auto const& name : *names) {
            if (name == "50-user.conf")
                places.configuration.insert(places.configuration.end(), user.begin(), user.end());
            else if (configuration_name(name))
                places.configuration.push_back(system / name);
        }
    }
    places.folders = { "/usr/share/fonts", "/usr/local/share/fonts", paths::data_dir() / "fonts", home / ".fonts" };
    places.caches = { "/var/cache/fontconfig", paths::cache_dir() / "fontconfig", home / ".fontconfig" };
    return places;
}

// What the faces found keep of fontconfig: the characters of each, and nothing else
// (its configuration and its lists of every font are freed once the faces are chosen).
struct FallbackFaces::Fontconfig {
    std::array<std::vector<FcCharSet*>, 4> characters;
    ~Fontconfig()
    {
        for (auto const& style : characters) {
            for (auto* set : style)
                FcCharSetDestroy(set);
        }
    }
};

FallbackFaces::FallbackFaces()
    : m_fontconfig(std::make_unique<Fontconfig>())
{
}

FallbackFaces::~FallbackFaces() = default;

std::shared_ptr<FallbackFaces const> FallbackFaces::none()
{
    static std::shared_ptr<FallbackFaces const> const empty(new FallbackFaces);
    return empty;
}

bool FallbackFaces::has_character(Style style, size_t face, char32_t code_point) const
{
    return FcCharSetHasChar(m_fontconfig->characters[style][face], code_point);
}

std::shared_ptr<FallbackFaces const> FallbackFaces::discover(FontPlaces const& places)
{
    std::shared_ptr<FallbackFaces> faces(new FallbackFaces);
    FcConfig* config = FcConfigCreate();
    if (!config)
        return none();
    std::unique_ptr<FcConfig, decltype(&FcConfigDestroy)> owned_config(config, FcConfigDestroy);
    // The caches first: fontconfig reads a folder's cache as the folder is added.
    add_caches(config, places.caches);
    for (auto const& path : places.configuration)
        read_configuration(config, path);

    // The folders the configuration names besides the usual ones.
    std::vector<std::filesystem::path> folders = places.folders;
    if (FcStrList* named = FcConfigGetFontDirs(config)) {
        while (FcChar8* folder = FcStrListNext(named)) {
            if (std::ranges::find(folders, std::filesystem::path(text_of(folder))) == folders.end())
                folders.emplace_back(text_of(folder));
        }
        FcStrListDone(named);
    }
    FontTree(folders).add_to(config);

    for (size_t style = 0; style < 4; ++style) {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<FcChar8 const*>("sans-serif"));
        FcPatternAddInteger(
            pattern, FC_WEIGHT, style == Bold || style == BoldItalic ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(
            pattern, FC_SLANT, style == Italic || style == BoldItalic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result;
        FcFontSet* set = FcFontSort(config, pattern, FcFalse, nullptr, &result);
        FcPatternDestroy(pattern);
        if (!set)
            continue;
        std::unique_ptr<FcFontSet, decltype(&FcFontSetDestroy)> owned_set(set, FcFontSetDestroy);
        std::unordered_set<std::string> seen;
        for (int i = 0; i < set->nfont; ++i) {
            FcPattern* font = set->fonts[i];
            FcChar8* file = nullptr;
            FcChar8* format = nullptr;
            FcCharSet* characters = nullptr;
            int index = 0;
            FcBool color = FcFalse;
            FcBool variable = FcFalse;
            if (FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch
                || FcPatternGetCharSet(font, FC_CHARSET, 0, &characters) != FcResultMatch)
                continue;
            FcPatternGetInteger(font, FC_INDEX, 0, &index);
            FcPatternGetBool(font, FC_COLOR, 0, &color);
            FcPatternGetBool(font, FC_VARIABLE, 0, &variable);
            // Outlines the file can embed, and colour bitmaps it draws as images; no
            // named instances of a variable font (the subset would draw the default
            // instance).
            if (variable || (index >> 16) != 0)
                continue;
            if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch
                || (std::string_view(text_of(format)) != "TrueType" && std::string_view(text_of(format)) != "CFF"))
                continue;
            std::string path(text_of(file));
            if (!seen.insert(fmt::format("{}#{}", path, index)).second)
                continue;
            faces->m_faces[style].push_back({ std::move(path), static_cast<unsigned>(index), color == FcTrue });
            faces->m_fontconfig->characters[style].push_back(FcCharSetCopy(characters));
        }
    }
    return faces;
}

FallbackDiscovery::FallbackDiscovery(Discover discover)
    : m_discover(std::move(discover))
{
}

FallbackDiscovery& FallbackDiscovery::of_this_system()
{
    static FallbackDiscovery discovery([] { return FallbackFaces::discover(FontPlaces::of_this_system()); });
    return discovery;
}

void FallbackDiscovery::when_found(std::function<void()> done)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_state != State::Found) {
            m_waiting.push_back(std::move(done));
            return;
        }
    }
    done();
}

void FallbackDiscovery::found(std::shared_ptr<FallbackFaces const> faces)
{
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(m_mutex);
        m_state = State::Found;
        m_faces = faces;
        waiting.swap(m_waiting);
    }
    for (auto& done : waiting)
        done();
}

Task<bool> FallbackDiscovery::ready(Runtime& runtime, Clock& clock, Clock::Duration limit)
{
    bool begin = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Found)
            co_return true;
        if (m_overdue)
            co_return false;
        begin = m_state == State::NotStarted;
        if (begin)
            m_state = State::Running;
    }
    if (begin) {
        // fontconfig may still wait for ever on a file that became a FIFO after it was
        // checked: the thread it then holds is one that only such work uses.
        runtime.run_blocking([this] { return listed(); }, runtime.make_sequence(),
            [this](std::shared_ptr<FallbackFaces const> faces) { found(std::move(faces)); }, Pool::Network);
    }
    auto waiting = [this](auto done) { when_found([done = std::move(done)] { done(true); }); };
    if ((co_await with_deadline<bool>(clock, limit, waiting)).has_value())
        co_return true;
    std::lock_guard lock(m_mutex);
    if (m_state == State::Found)
        co_return true;
    if (!std::exchange(m_overdue, true))
        log::warn("pdf_export",
            "Fonts: the installed fonts were not listed in time; text the document's fonts lack is drawn as boxes "
            "until they are");
    co_return false;
}

std::shared_ptr<FallbackFaces const> FallbackDiscovery::listed() const
{
    // The listing runs on a pool thread, where a throw (fontconfig's allocations failing
    // under a memory limit) would end the process: it ends the discovery with no faces
    // instead, so the export draws what the document's fonts lack as boxes.
    try {
        return m_discover();
    } catch (std::exception const& failure) {
        log::warn("pdf_export",
            "Fonts: the installed fonts could not be listed ({}); text the document's fonts lack is drawn as boxes",
            failure.what());
        return FallbackFaces::none();
    }
}

std::shared_ptr<FallbackFaces const> FallbackDiscovery::faces() const
{
    std::lock_guard lock(m_mutex);
    return m_state == State::Found ? m_faces : FallbackFaces::none();
}

std::shared_ptr<FallbackFaces const> FallbackDiscovery::faces_now()
{
    bool first = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_state == State::Found)
            return m_faces;
        first = m_state == State::NotStarted;
        if (first)
            m_state = State::Running;
    }
    auto faces = listed();
    // A listing another thread has under way is not waited for (a caller off the runtime
    // has nothing to wait with): this one lists again and leaves the record to that one.
    if (first)
        found(faces);
    return faces;
}

} // namespace zephrin::pdf_export
