#include "core/pdf_export/pdf_font_discovery.h"

#include "base/async/runtime.h"
#include "base/files/fd.h"
#include "base/files/paths.h"
#include "base/log.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fontconfig/fontconfig.h>
#include <optional>
#include <sys/stat.h>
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
    Kind kind_at(int folder, char const* name)
    {
        struct stat status { };
        if (fstatat(folder, name, &status, 0) != 0)
            return Kind::Absent;
        if (S_ISREG(status.st_mode))
            return Kind::File;
        return S_ISDIR(status.st_mode) ? Kind::Folder : Kind::Other;
    }

    Kind kind_of(std::filesystem::path const& path) { return kind_at(AT_FDCWD, path.c_str()); }

    void skipped(std::filesystem::path const& path)
    {
        log::warn("pdf_export", "Fonts: skipped {}, which is neither a regular file nor a folder", path.string());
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

    // Whether every entry below `folder` is a regular file or a folder, so fontconfig
    // may walk it itself (and read its cache of it).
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

    // Gives fontconfig the fonts of `folder`: the whole folder where nothing in it can
    // make it wait, else its regular files one by one and its subfolders the same way.
    void add_folder(FcConfig* config, std::filesystem::path const& folder, int depth, size_t& budget)
    {
        if (depth > MAX_FOLDER_DEPTH || budget == 0)
            return;
        size_t walk = budget;
        if (only_files_and_folders(folder, depth, walk)) {
            budget = walk;
            FcConfigAppFontAddDir(config, reinterpret_cast<FcChar8 const*>(folder.c_str()));
            return;
        }
        auto names = entries_of(folder);
        if (!names)
            return;
        for (auto const& name : *names) {
            if (budget == 0)
                return;
            --budget;
            auto path = folder / name;
            switch (kind_of(path)) {
            case Kind::File:
                FcConfigAppFontAddFile(config, reinterpret_cast<FcChar8 const*>(path.c_str()));
                break;
            case Kind::Folder:
                add_folder(config, path, depth + 1, budget);
                break;
            case Kind::Other:
                skipped(path);
                break;
            case Kind::Absent:
                break;
            }
        }
    }

    // fontconfig reads the files of a configuration folder whose names start with a
    // digit and end in ".conf".
    bool configuration_name(std::string_view name)
    {
        return !name.empty() && name.front() >= '0' && name.front() <= '9' && name.ends_with(".conf");
    }

    void read_configuration(FcConfig* config, std::filesystem::path const& path)
    {
        switch (kind_of(path)) {
        case Kind::File:
            FcConfigParseAndLoad(config, reinterpret_cast<FcChar8 const*>(path.c_str()), FcFalse);
            break;
        case Kind::Folder:
            if (auto names = entries_of(path)) {
                for (auto const& name : *names) {
                    if (!configuration_name(name))
                        continue;
                    if (kind_of(path / name) == Kind::File)
                        read_configuration(config, path / name);
                    else if (kind_of(path / name) == Kind::Other)
                        skipped(path / name);
                }
            }
            break;
        case Kind::Other:
            skipped(path);
            break;
        case Kind::Absent:
            break;
        }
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

struct FallbackFaces::Fontconfig {
    FcConfig* config { nullptr };
    std::array<FcFontSet*, 4> sets {};
    std::array<std::vector<FcCharSet*>, 4> characters;
    ~Fontconfig()
    {
        for (auto* set : sets) {
            if (set)
                FcFontSetDestroy(set);
        }
        if (config)
            FcConfigDestroy(config);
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
    faces->m_fontconfig->config = config;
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
    size_t budget = MAX_FOLDER_ENTRIES;
    for (auto const& folder : folders) {
        switch (kind_of(folder)) {
        case Kind::Folder:
            add_folder(config, folder, 0, budget);
            break;
        case Kind::Other:
            skipped(folder);
            break;
        case Kind::File:
        case Kind::Absent:
            break;
        }
    }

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
        faces->m_fontconfig->sets[style] = set;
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
            // Only outlines the file can embed: no colour bitmaps, no named instances
            // of a variable font (the subset would draw the default instance).
            if (color || variable || (index >> 16) != 0)
                continue;
            if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch
                || (std::string_view(text_of(format)) != "TrueType" && std::string_view(text_of(format)) != "CFF"))
                continue;
            std::string path(text_of(file));
            if (!seen.insert(fmt::format("{}#{}", path, index)).second)
                continue;
            faces->m_faces[style].push_back({ std::move(path), static_cast<unsigned>(index) });
            faces->m_fontconfig->characters[style].push_back(characters);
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
        runtime.run_blocking([this] { return m_discover(); }, runtime.make_sequence(),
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
    auto faces = m_discover();
    // A listing another thread has under way is not waited for (a caller off the runtime
    // has nothing to wait with): this one lists again and leaves the record to that one.
    if (first)
        found(faces);
    return faces;
}

} // namespace zephrin::pdf_export
