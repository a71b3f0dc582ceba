#include "base/http/http_admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace zephrin::http::detail;

namespace {

using TestAdmission = Admission<int>;

// Each of `hosts` takes its whole share (or what the admission lets it), the way requests
// to silent hosts hold their room until they end.
void fill_with_hung_hosts(TestAdmission& admission, int hosts)
{
    for (int host = 0; host < hosts; ++host) {
        auto const name = "http://127.0.0.1:" + std::to_string(1000 + host);
        for (size_t each = 0; each < admission.host_share(); ++each)
            (void)admission.take(name);
    }
}

} // namespace

TEST(HttpAdmission, a_host_that_holds_no_connection_is_admitted_however_many_hosts_hang)
{
    for (int hung : { 2, 4, 8, 16, 64 }) {
        SCOPED_TRACE(hung);
        TestAdmission admission(64);
        fill_with_hung_hosts(admission, hung);
        EXPECT_EQ(admission.take("http://127.0.0.1:80"), TestAdmission::Room::Taken);
    }
}

TEST(HttpAdmission, hosts_that_hold_connections_stay_within_the_ceiling_and_their_share)
{
    TestAdmission admission(64);
    fill_with_hung_hosts(admission, 16);
    EXPECT_NE(admission.take("http://127.0.0.1:1000"), TestAdmission::Room::Taken);
    // The fifth host got one connection past the ceiling, and no second one.
    EXPECT_EQ(admission.take("http://127.0.0.1:1004"), TestAdmission::Room::AllFull);
    auto const waited = admission.wait_failure("http://127.0.0.1:1004").message;
    EXPECT_NE(waited.find("limit of 64 open connections is reached"), std::string::npos) << waited;
}

TEST(HttpAdmission, first_connections_past_the_ceiling_are_bounded_too)
{
    TestAdmission admission(16);
    for (int host = 0; host < 1000; ++host)
        (void)admission.take("http://127.0.0.1:" + std::to_string(2000 + host));
    EXPECT_EQ(admission.held(), admission.bound());
    EXPECT_EQ(admission.take("http://127.0.0.1:80"), TestAdmission::Room::AllFull);
    auto const waited = admission.wait_failure("http://127.0.0.1:80").message;
    EXPECT_NE(waited.find(fmt::format("limit of {} open connections is reached", admission.bound())), std::string::npos)
        << waited;
}

TEST(HttpAdmission, room_given_back_goes_to_the_waiters_in_order_of_arrival)
{
    TestAdmission admission(8);
    ASSERT_EQ(admission.host_share(), 2u);
    for (auto const* host : { "a", "b", "b", "c", "c", "d", "d", "e" })
        ASSERT_EQ(admission.take(host), TestAdmission::Room::Taken) << host;
    // The ceiling is reached: a second connection for "a" waits, twice.
    ASSERT_EQ(admission.take("a"), TestAdmission::Room::AllFull);
    (void)admission.wait("a", 1);
    (void)admission.wait("a", 2);
    std::vector<int> admitted;
    auto admit = [&](int waiter) { admitted.push_back(waiter); };
    admission.give_back("b");
    admission.hand_out(admit);
    EXPECT_EQ(admitted, std::vector<int>({ 1 }));
    // "a" holds its share now: the room "c" gives back is not for its second waiter.
    admission.give_back("c");
    admission.hand_out(admit);
    EXPECT_EQ(admitted, std::vector<int>({ 1 }));
    admission.give_back("a");
    admission.hand_out(admit);
    EXPECT_EQ(admitted, std::vector<int>({ 1, 2 }));
}
