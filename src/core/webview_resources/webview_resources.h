#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
}

namespace zephrin::webview_resources {

// Something a plug-in made for one page and handed to it by id: an open file, an HTTP
// request or response. Its name starts with the prefix of the plug-in that made it
// ("plugin-http:", "plugin-fs:"), which is how a plug-in recognises its own.
class Resource {
public:
    virtual ~Resource() = default;
    virtual std::string_view name() const = 0;
    // Ends what the resource holds (a transfer, a file) as soon as possible. Called
    // once the resource has left its table; users that still hold it see it closed.
    virtual void close() { }
};

// The resource tables of the web views, one per label, each a map from id to resource
// guarded by one mutex. Ids are unique across all web views, so a page can never reach
// another page's resource by guessing. Any thread; one per application (`of`).
class WebviewResources {
public:
    static std::shared_ptr<WebviewResources> of(shell::App&);

    uint32_t add(std::string const& label, std::shared_ptr<Resource>);
    // Nothing when the id is not in that web view's table.
    std::shared_ptr<Resource> get(std::string_view label, uint32_t rid) const;
    template<typename T> std::shared_ptr<T> get_as(std::string_view label, uint32_t rid) const
    {
        return std::dynamic_pointer_cast<T>(get(label, rid));
    }
    // Removes the entry and hands it over without closing it.
    std::shared_ptr<Resource> take(std::string_view label, uint32_t rid);
    // Removes and closes the entry; false when it was not there.
    bool close(std::string_view label, uint32_t rid);

    // Removes and closes, in ascending id order, every resource of the web view whose
    // name begins with `prefix`, holding the table's lock throughout. Returns how many.
    size_t close_all(std::string_view label, std::string_view prefix);

    struct Entry {
        uint32_t rid;
        std::string name;
    };
    std::vector<Entry> list(std::string_view label) const;

private:
    mutable std::mutex m_mutex;
    uint32_t m_next_id = 1;
    std::map<std::string, std::map<uint32_t, std::shared_ptr<Resource>>, std::less<>> m_tables;
};

} // namespace zephrin::webview_resources
