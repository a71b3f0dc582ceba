/*
 * Checks that resources are kept per web view and can be closed singly or by a name prefix. Each
 * test fills a registry with fake resources that write their name into a shared list when closed,
 * so the list shows both which ones were closed and in what order. Lookups by id then confirm what
 * is left.
 */
#include "core/webview_resources/webview_resources.h"

#include <gtest/gtest.h>

using namespace zephrin::webview_resources;

namespace {

struct Recorded final : Resource {
    Recorded(std::string name, std::vector<std::string>* closed)
        : m_name(std::move(name))
        , m_closed(closed)
    {
    }
    std::string_view name() const override { return m_name; }
    // The list belongs to the test and must outlive each call to close().
    void close() override { m_closed->push_back(m_name); }

    std::string m_name;
    std::vector<std::string>* m_closed;
};

} // namespace

TEST(WebviewResources, closing_by_prefix_takes_only_that_web_views_matching_entries_in_id_order)
{
    WebviewResources resources;
    std::vector<std::string> closed;
    auto add = [&](std::string const& label, std::string name) {
        return resources.add(label, std::make_shared<Recorded>(std::move(name), &closed));
    };
    uint32_t first = add("main", "plugin-http:request");
    uint32_t file = add("main", "plugin-fs:file");
    uint32_t second = add("main", "plugin-http:response");
    uint32_t other = add("tab-1", "plugin-http:request");

    // Of the three entries under "main" two carry the prefix. The file entry and the entry of the
    // same name under "tab-1" must survive, which the lookups below confirm.
    EXPECT_EQ(resources.close_all("main", "plugin-http:"), 2u);
    EXPECT_EQ(closed, (std::vector<std::string> { "plugin-http:request", "plugin-http:response" }));
    EXPECT_EQ(resources.get("main", first), nullptr);
    EXPECT_EQ(resources.get("main", second), nullptr);
    EXPECT_NE(resources.get("main", file), nullptr);
    EXPECT_NE(resources.get("tab-1", other), nullptr);
    // Nothing left to close writes nothing and closes nothing.
    EXPECT_EQ(resources.close_all("main", "plugin-http:"), 0u);
    EXPECT_EQ(closed.size(), 2u);
}

TEST(WebviewResources, an_id_is_reachable_only_from_its_own_web_view)
{
    WebviewResources resources;
    std::vector<std::string> closed;
    uint32_t rid = resources.add("main", std::make_shared<Recorded>("plugin-fs:file", &closed));
    EXPECT_EQ(resources.get("tab-1", rid), nullptr);
    // A wrong label must fail without side effects, hence the check that the list is still empty
    // before the rightful owner closes the entry. A second close of the same id returns false.
    EXPECT_FALSE(resources.close("tab-1", rid));
    EXPECT_TRUE(closed.empty());
    EXPECT_TRUE(resources.close("main", rid));
    EXPECT_EQ(closed, std::vector<std::string> { "plugin-fs:file" });
    EXPECT_FALSE(resources.close("main", rid));
}
