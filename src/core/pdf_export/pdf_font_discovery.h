#pragma once

#include "base/async/clock.h"
#include "base/async/task.h"
#include "core/pdf_export/pdf_fonts.h"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace zephrin {
class Runtime;
}

// Which installed faces can draw what the document's own faces lack. fontconfig lists
// them, but it opens every path it is given and waits on a FIFO there for ever; so it is
// given only the files and folders checked here (regular files, folders), and finding
// the faces is done once for the process, away from the pool other commands wait on,
// and waited for only so long.
namespace zephrin::pdf_export {

// Where the faces are looked for and what orders them.
struct FontPlaces {
    // Font folders, with their subfolders.
    std::vector<std::filesystem::path> folders;
    // fontconfig's configuration, read in this order: files, and folders whose files
    // named as fontconfig reads a folder's ([0-9]*.conf) are read in name order.
    std::vector<std::filesystem::path> configuration;
    // Folders of fontconfig's caches: a folder whose cache is current is not read again.
    std::vector<std::filesystem::path> caches;

    // Those of this system and its user (HOME and the XDG variables), as the system's
    // fontconfig names them.
    static FontPlaces of_this_system();
};

// The faces found, for each style best first. Immutable once made, so exports share it
// from any thread.
class FallbackFaces {
public:
    struct Face {
        std::string file;
        unsigned index { 0 };
        // A face of colour bitmaps (emoji), drawn as images.
        bool colour { false };
    };

    // No faces at all: what is missing from the document's faces is drawn as a box.
    static std::shared_ptr<FallbackFaces const> none();
    // Reads the configuration and lists the faces of `places`; blocks on those files.
    // Whatever is neither a regular file nor a folder is skipped with a warning.
    static std::shared_ptr<FallbackFaces const> discover(FontPlaces const&);

    ~FallbackFaces();
    FallbackFaces(FallbackFaces const&) = delete;
    FallbackFaces& operator=(FallbackFaces const&) = delete;

    std::span<Face const> faces(Style style) const { return m_faces[style]; }
    // Whether fontconfig lists `code_point` among the characters of faces(style)[face].
    bool has_character(Style style, size_t face, char32_t code_point) const;

private:
    FallbackFaces();
    struct Fontconfig;
    std::unique_ptr<Fontconfig> m_fontconfig;
    std::array<std::vector<Face>, 4> m_faces;
};

// The process's one discovery, made on first use and shared by every export after.
// Thread-safe; its waits hold no thread.
class FallbackDiscovery {
public:
    using Discover = std::function<std::shared_ptr<FallbackFaces const>()>;
    explicit FallbackDiscovery(Discover);

    // This system's (FontPlaces::of_this_system, read on first use).
    static FallbackDiscovery& of_this_system();

    // Waits for the faces: the first call begins the discovery on the runtime's pool
    // for work that may never end, kept apart from the blocking pool; every call waits
    // for it at most `limit` on `clock`. True once they are found; false past the limit
    // (one warning), and later calls then do not wait again until the discovery ends.
    Task<bool> ready(Runtime&, Clock&, Clock::Duration limit);
    // The faces found; none while the discovery has not ended.
    std::shared_ptr<FallbackFaces const> faces() const;
    // The faces for a caller off the runtime (tests, benchmarks): the first call runs
    // the discovery on the calling thread.
    std::shared_ptr<FallbackFaces const> faces_now();

private:
    // Calls `done` once the discovery has ended: at once, or on the thread that ends it.
    void when_found(std::function<void()> done);
    void found(std::shared_ptr<FallbackFaces const>);
    // What the discovery lists, or none when it cannot (one warning).
    std::shared_ptr<FallbackFaces const> listed() const;

    enum class State {
        NotStarted,
        // Begun, not ended; `m_overdue` once a wait for it passed its limit.
        Running,
        Found,
    };

    Discover m_discover;
    mutable std::mutex m_mutex;
    State m_state { State::NotStarted };
    bool m_overdue { false };
    std::shared_ptr<FallbackFaces const> m_faces;
    std::vector<std::function<void()>> m_waiting;
};

} // namespace zephrin::pdf_export
