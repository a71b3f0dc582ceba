/*
 * Checks two routes from a record to a JSON value against each other: built directly, and read
 * back from the record's own text. A table holds named closures, each owning one record, and the
 * loop at the end runs them one by one. A closure writes its text once, then compares the
 * sorted-key value with the strict reader's result and the ordered value with nlohmann's. Each
 * comparison goes from whole texts down to a recursive walk over types and float bits. Mismatches
 * come back as text, so an empty string means the routes agree.
 */
#include "records/agent_event.h"
#include "records/agent_hosting.h"
#include "records/desktop.h"
#include "records/proxy.h"
#include "records/upload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

using namespace zephrin;
using namespace zephrin::records;

namespace {

// The first place where two values differ in type or value, "" when they agree at
// every depth. nlohmann's own == takes 1, 1u and 1.0 as equal; a caller that asks
// is_number_unsigned() does not.
template<typename J> std::string type_of(J const& value)
{
    // Has to come before the next test, because is_number_integer() is also true for unsigned
    // numbers. type_name() would not help here: it says "number" for all three kinds.
    if (value.is_number_unsigned())
        return "unsigned";
    if (value.is_number_integer())
        return "signed";
    if (value.is_number_float())
        return "float";
    return value.type_name();
}

template<typename J> std::string first_difference(J const& a, J const& b, std::string const& at = "$")
{
    // Stops a signed 1 beside an unsigned 1 with "$: signed beside unsigned". Past this line both
    // values have the same type, so the branches below only ask about a.
    if (a.type() != b.type())
        return at + ": " + type_of(a) + " beside " + type_of(b);
    if (a.is_object()) {
        if (a.size() != b.size())
            return at + ": " + std::to_string(a.size()) + " members beside " + std::to_string(b.size());
        // The sizes are equal here, so y cannot run past its end while x is still valid. With an
        // order-keeping type, two objects holding the same members in another order are reported
        // as a key difference.
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y) {
            if (x.key() != y.key())
                return at + ": key " + x.key() + " beside " + y.key();
            // The path grows on the way down, so a mismatch deep inside reads like
            // "$.a.deep[0].x", and the first one found is passed up unchanged.
            if (auto found = first_difference(x.value(), y.value(), at + "." + x.key()); !found.empty())
                return found;
        }
        return "";
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return at + ": " + std::to_string(a.size()) + " elements beside " + std::to_string(b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            if (auto found = first_difference(a[i], b[i], at + "[" + std::to_string(i) + "]"); !found.empty())
                return found;
        }
        return "";
    }
    if (a.is_number_float()) {
        // Floats are compared by their bytes. Under == the values -0.0 and 0.0 are equal although
        // their sign bits differ, and a NaN is not even equal to itself.
        double x = a.template get<double>(), y = b.template get<double>();
        bool same = std::memcmp(&x, &y, sizeof x) == 0;
        return same ? "" : at + ": " + a.dump() + " beside " + b.dump();
    }
    return a == b ? "" : at + ": " + a.dump() + " beside " + b.dump();
}

// How the value built directly differs from the value its text reads back as: by the
// strict reader (keys in byte order) and by nlohmann's reader (member order kept). The
// texts of both are compared too, in our writer's form and in nlohmann's.
template<typename T> std::string differences_from_the_text(T const& record)
{
    // Both readers get this one text, so a difference between the two forms cannot come from
    // writing the record twice.
    auto text = json::write_text(record);
    std::string found;
    auto compare = [&](auto const& direct, auto const& read_back, std::string_view form) {
        using J = std::remove_cvref_t<decltype(direct)>;
        // With the strict handler dump() throws on bytes that are not valid UTF-8. A string left
        // unrepaired therefore surfaces as an exception, which the test reports under the case's
        // name.
        auto dump = [](J const& value) { return value.dump(-1, ' ', false, J::error_handler_t::strict); };
        // The checks run from coarse to fine and only the first that fails is reported. The last
        // one is still needed when both texts agree, since 1 and 1u print alike.
        if (json::to_text(direct) != json::to_text(read_back))
            found += std::string(form) + " writes " + json::to_text(direct) + "; ";
        else if (dump(direct) != dump(read_back))
            found += std::string(form) + " dumps " + dump(direct) + " beside " + dump(read_back) + "; ";
        else if (auto where = first_difference(direct, read_back); !where.empty())
            found += std::string(form) + " at " + where + "; ";
    };
    compare(json::to_value(record), MUST(json::parse_text(text)), "to_value");
    compare(json::to_ordered_value(record), OrderedJson::parse(text), "to_ordered_value");
    return found;
}

// Hides the record's type behind a function, so records of unrelated types fit in one array. The
// name is only a view and must outlive the case; the callers pass literals.
struct Case {
    std::string_view name;
    std::function<std::string()> differences;
};

template<typename T> Case record_case(std::string_view name, T record)
{
    // The closure owns the record. Nothing is converted until the test calls it, so an exception
    // from the conversion arises inside the test's try block.
    return { name, [record = std::move(record)] { return differences_from_the_text(record); } };
}

// The cast comes before the shift because shifting a 64-bit operand by 64 is undefined. The result
// is one more than the largest uint64_t.
constexpr unsigned __int128 TWO_TO_64 = static_cast<unsigned __int128>(1) << 64;

HealthProbeResult probe_result(unsigned __int128 duration, Json body)
{
    HealthProbeResult result;
    result.ok = true;
    result.url = "https://box.local/health";
    result.status = 200;
    result.duration_ms = duration;
    result.body = std::move(body);
    result.request_id = "r-1";
    // In turn: valid characters of two, three and four bytes, two bytes that never occur in UTF-8,
    // a three-byte sequence cut after its second byte, and characters that include ones JSON must
    // escape.
    result.ca_bundle_errors = { "Zürich ☃ 𝄞", "bad \xff\xfe byte", "cut \xe2\x82", "\n\t\x01\x7f\"\\" };
    return result;
}

BatchProgress progress(double percentage) { return { 1, 3, "a.txt", 1, percentage }; }

} // namespace

TEST(RecordValues, a_record_built_as_a_value_is_the_value_its_text_reads_back_as)
{
    Json body = Json::parse(R"({"z":[1,[2,[3,[]]],{}],"a":{"deep":[{"x":null}]},"é":"ü","":0})");
    body["negative"] = -42;
    // nlohmann's parser reads a 7 as unsigned, so the ordered comparison passes only if the direct
    // route does not keep the signed kind.
    body["signed positive"] = int64_t(7);
    body["smallest"] = std::numeric_limits<int64_t>::min();
    body["largest"] = std::numeric_limits<uint64_t>::max();
    body["floats"] = Json::array({ 0.1, 1.0, -0.0, 1e21, 1.5e-7, 123456789012345678.0, 2.5e-300 });
    // JSON has no spelling for these numbers, so no value read from JSON text can hold them as
    // floats. The direct route has to replace them just as the writer does.
    body["not finite"] = Json::array({ NAN, INFINITY, -INFINITY });
    body["bad \xc3 key"] = "bad \xed\xa0\x80 value";
    // JSON text has no binary kind either, so a direct value that stayed binary would fail the
    // type check.
    body["binary"] = Json::binary({ 1, 2, 3 });

    UploadSession session { "u1", "c", 3, 1, 1, 1, { { "ä.txt", "/d/ä.txt", "too big" }, { "", "", "" } },
        UploadSessionStatus::Paused, "2026-01-01T00:00:00+00:00", 50 };

    ContextUsage usage { -5, std::numeric_limits<int64_t>::max(), 0,
        ContextBreakdown { std::numeric_limits<int64_t>::min(), -1, 0, 1, 2, 3, 4 }, std::nullopt };

    UpdateInfo update { 7, "2.4.0", "2.5.0", std::nullopt, "notes ✓", body };

    // The first two keys differ only in an invalid byte. If both bytes are replaced by the same
    // character, three entries become two members, and both routes must then keep the same one.
    std::map<std::string, ActionResult> clashing_keys {
        { "a\xfe", { true, "first" } },
        { "a\xff", { false, "second" } },
        { "b", { true, "" } },
    };

    // The durations straddle the 64-bit limit: the largest uint64_t fits, 2^64 is the first that
    // does not. A double holds 2^64 exactly but rounds 2^64 + 1 down to it, so the pair also shows
    // a loss of precision.
    Case const cases[] = {
        record_case("an empty probe result, every optional null", HealthProbeResult {}),
        record_case("a full probe result with a nested body", probe_result(17, body)),
        record_case("a duration of the largest 64-bit number", probe_result(std::numeric_limits<uint64_t>::max(), {})),
        record_case("a duration of 2^64", probe_result(TWO_TO_64, {})),
        record_case("a duration just past 2^64", probe_result(TWO_TO_64 + 1, {})),
        record_case("a duration of the largest 128-bit number", probe_result(~static_cast<unsigned __int128>(0), {})),
        record_case("an upload session with its failures", session),
        record_case("an upload reply without its defaulted members",
            ServerBatchUploadResponse { "success", std::nullopt, 0, {}, {}, {} }),
        record_case("an upload reply with every member",
            ServerBatchUploadResponse { "partial", "1 of 2", 1, { { "s-0" }, { std::nullopt } }, { "b.txt" },
                { { "c.txt", "s-2", "file_too_large", std::nullopt } } }),
        record_case("a whole percentage", progress(100.0)),
        record_case("a fractional percentage", progress(33.333333333333336)),
        record_case("a percentage that is not a number", progress(NAN)),
        record_case("an infinite percentage", progress(-INFINITY)),
        record_case("a context usage with signed extremes and an optional left out", usage),
        record_case("an update with a free-form manifest", update),
        record_case("a download event with data", DownloadEvent { download_event::Started { 1024 } }),
        record_case("a download event without data", DownloadEvent { download_event::Finished {} }),
        record_case("an agent event sharing its arguments",
            AgentEvent { agent_event::ToolStart { "t1", "write_file", std::make_shared<Json const>(body), "Write" } }),
        record_case("an agent event flattening a record", AgentEvent { usage }),
        record_case(
            "install status with its path unknown", InstallStatus { "veltrix", true, false, std::nullopt, true }),
        record_case("appliances, one without addresses",
            std::vector<LanAppliance> {
                { "Box \"1\"", "box-1.local", 8443, { "fe80::1" }, { "eth0" }, {} }, { "", "", 0, {}, {}, {} } }),
        record_case("no appliances", std::vector<LanAppliance> {}),
        record_case("keys that become one once repaired", clashing_keys),
        record_case("a bare text", std::string("plain \x80 text")),
        record_case("an absent optional at the top", std::optional<uint64_t> {}),
    };
    for (auto const& c : cases) {
        try {
            // Both this check and the handler below record non-fatal failures, so one bad or
            // throwing case does not keep the later ones from running.
            EXPECT_EQ(c.differences(), "") << c.name;
        } catch (nlohmann::json::exception const& error) {
            ADD_FAILURE() << c.name << ": " << error.what();
        }
    }
}
