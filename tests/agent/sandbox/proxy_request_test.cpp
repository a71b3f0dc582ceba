/*
 * Checks the text handling of a sandbox proxy on plain strings, with no socket or process
 * involved. One group sorts addresses and host names, and another turns a request head and the
 * expected credential into either a request (host, port, body framing and the head to send on) or
 * an error with a status. The last two rewrite the heads of answers and look for the end of a
 * chunked body. That last step keeps state between calls, so the tests take a fresh ChunkedBodyEnd
 * for each body.
 */
#include "agent/sandbox/proxy_request.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace zephrin::agent::sandbox {
namespace {

    // The key handed to the parser and the header line below hold the same text. Change one
    // without the other and the requests meant to pass are refused with 407.
    constexpr std::string_view KEY = "c2FuZGJveDprZXk=";
    std::string const CREDENTIAL = "Proxy-Authorization: Basic c2FuZGJveDprZXk=\r\n";

    TEST(ProxyAddresses, WhatLeadsToThisMachineOrANetworkBesideItIsLocal)
    {
        struct Case {
            char const* address;
            bool local;
        };
        std::vector<Case> const cases {
            { "127.0.0.1", true },
            { "127.255.0.9", true },
            { "0.0.0.0", true },
            { "10.1.2.3", true },
            { "172.16.0.1", true },
            { "172.31.255.255", true },
            { "192.168.1.1", true },
            { "169.254.169.254", true },
            { "100.64.0.1", true },
            { "224.0.0.1", true },
            { "255.255.255.255", true },
            { "::1", true },
            { "::", true },
            { "fe80::1", true },
            { "fc00::1", true },
            { "fd12:3456::1", true },
            { "fec0::1", true },
            { "ff02::1", true },
            { "::ffff:127.0.0.1", true },
            { "::ffff:10.0.0.1", true },
            { "::127.0.0.1", true },
            { "64:ff9b::7f00:1", true },
            { "not an address", true },
            { "172.32.0.1", false },
            { "100.128.0.1", false },
            { "93.184.216.34", false },
            { "::ffff:93.184.216.34", false },
            { "2606:2800:220:1::1", false },
            { "64:ff9b::5db8:d822", false },
        };
        for (auto const& item : cases)
            EXPECT_EQ(is_local_address(item.address), item.local) << item.address;
    }

    TEST(ProxyAddresses, LoopbackHostsAreNamedAsLoopbackHowEverSpelled)
    {
        for (char const* host :
            { "localhost", "LocalHost", "a.localhost", "127.0.0.1", "127.9.9.9", "[::1]", "::1", "[::ffff:127.0.0.1]" })
            EXPECT_TRUE(is_loopback_host(host)) << host;
        for (char const* host : { "localhost.example", "10.0.0.1", "[fe80::1]", "example.test", "[::ffff:10.0.0.1]" })
            EXPECT_FALSE(is_loopback_host(host)) << host;
    }

    TEST(ProxyRequests, AHeadTheProxyAndAHostCouldReadDifferentlyIsRefused)
    {
        struct Case {
            char const* what;
            std::string head;
            int status;
        };
        // Ends after the request line, so a case must add its own header lines and the blank line
        // that closes the head.
        std::string const get = "GET http://a.test/ HTTP/1.1\r\n";
        // The heads refused with 400 or 501 carry the right credential, so its absence cannot
        // explain the refusal. The folded credential is the exception: its leading space makes it
        // part of X-Note, and 400 instead of 407 shows that the fold is reported first.
        std::vector<Case> const cases {
            { "a folded line", get + CREDENTIAL + "X-Note: a\r\n b\r\n\r\n", 400 },
            { "a folded credential", get + "X-Note: a\r\n " + CREDENTIAL + "\r\n", 400 },
            { "a folded line with a tab", get + CREDENTIAL + "X-Note: a\r\n\tb\r\n\r\n", 400 },
            { "a line without a name", get + CREDENTIAL + ": b\r\n\r\n", 400 },
            { "a line without a colon", get + CREDENTIAL + "X-Note\r\n\r\n", 400 },
            { "space before the colon", get + CREDENTIAL + "Host : b\r\n\r\n", 400 },
            { "two credentials", get + CREDENTIAL + CREDENTIAL + "\r\n", 400 },
            { "length and chunked", get + CREDENTIAL + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400 },
            { "two lengths", get + CREDENTIAL + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400 },
            { "a length that is no number", get + CREDENTIAL + "Content-Length: 3x\r\n\r\n", 400 },
            { "a coding the proxy cannot follow", get + CREDENTIAL + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501 },
            { "another protocol", "GET http://a.test/ HTTP/2.0\r\n" + CREDENTIAL + "\r\n", 400 },
            { "https in absolute form", "GET https://a.test/ HTTP/1.1\r\n" + CREDENTIAL + "\r\n", 400 },
            { "no credential", get + "\r\n", 407 },
            { "another credential", get + "Proxy-Authorization: Basic c2FuZGJveDp4\r\n\r\n", 407 },
        };
        for (auto const& item : cases) {
            auto request = parse_proxy_request(item.head, KEY);
            ASSERT_FALSE(request.has_value()) << item.what;
            EXPECT_EQ(request.error().status, item.status) << item.what;
        }
    }

    TEST(ProxyRequests, APlainRequestGoesOnWithItsOwnHostAndNothingThatSpokeToTheProxy)
    {
        // The target and the Host header disagree on purpose: the target decides, in lower case,
        // and its user part and fragment are dropped.
        auto request = parse_proxy_request("POST http://user@Example.TEST:8080/a/b?c=d#frag HTTP/1.1\r\n"
                                           "Host: elsewhere.test\r\n"
                + CREDENTIAL
                + "Proxy-Connection: keep-alive\r\nConnection: keep-alive, Upgrade\r\n"
                  "Upgrade: websocket\r\nKeep-Alive: 5\r\nContent-Length: 5\r\n"
                  "Accept: */*\r\n\r\n",
            KEY);
        ASSERT_TRUE(request.has_value()) << request.error().text;
        EXPECT_FALSE(request->tunnel);
        EXPECT_EQ(request->host, "example.test");
        EXPECT_EQ(request->port, 8080);
        EXPECT_EQ(request->framing, BodyFraming::Length);
        EXPECT_EQ(request->length, 5U);
        // Compared whole, so the order of the lines counts too: Host comes first, the kept headers
        // follow in their order, and Connection: close is added last.
        EXPECT_EQ(request->forward,
            "POST /a/b?c=d HTTP/1.1\r\nHost: example.test:8080\r\nContent-Length: 5\r\nAccept: */*\r\nConnection: "
            "close\r\n\r\n");

        auto chunked = parse_proxy_request(
            "PUT http://[::1]/ HTTP/1.1\r\n" + CREDENTIAL + "Transfer-Encoding: Chunked\r\n\r\n", KEY);
        ASSERT_TRUE(chunked.has_value());
        EXPECT_EQ(chunked->host, "[::1]");
        EXPECT_EQ(chunked->framing, BodyFraming::Chunked);
        // No port was given, so Host has none, unlike 8080 above. The coding is recognised
        // whatever its case but sent on as it was spelled.
        EXPECT_EQ(chunked->forward.substr(0, chunked->forward.find("\r\n\r\n")),
            "PUT / HTTP/1.1\r\nHost: [::1]\r\nTransfer-Encoding: Chunked\r\nConnection: close");

        // CONNECT names a host and port instead of a URL, and the parser takes a port such as 22
        // as well.
        auto tunnel = parse_proxy_request("CONNECT a.test:22 HTTP/1.1\r\n" + CREDENTIAL + "\r\n", KEY);
        ASSERT_TRUE(tunnel.has_value());
        EXPECT_TRUE(tunnel->tunnel);
        EXPECT_EQ(tunnel->port, 22);
    }

    TEST(ProxyAnswers, EveryFinalAnswerSaysTheConnectionCloses)
    {
        auto answer = closing_answer_head("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
                                          "Content-Length: 2\r\n\r\n");
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->head, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
        // An interim answer is followed by the final one on the same connection, so its head stays
        // as it was, without Connection: close.
        auto interim = closing_answer_head("HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(interim.has_value());
        EXPECT_EQ(interim->status, 100);
        EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
        for (char const* head : { "SSH-2.0-x\r\n\r\n", "HTTP/1.1 2 OK\r\n\r\n", "HTTP/1.1 200 OK\r\n folded\r\n\r\n" })
            EXPECT_FALSE(closing_answer_head(head).has_value()) << head;
    }

    TEST(ChunkedBodies, TheEndIsFoundInPiecesOfAnySizeAndNothingPastItIsTaken)
    {
        // Chunk sizes are hexadecimal: 1A announces the 26 letters. The extension after the first
        // size and the trailer after the last chunk belong to the body as well.
        std::string const body = "5;name=value\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n";
        std::string const next = "GET http://b.test/ HTTP/1.1\r\n\r\n";
        for (size_t piece : { size_t(1), size_t(2), size_t(7), body.size() + next.size() }) {
            ChunkedBodyEnd end;
            std::string const all = body + next;
            size_t taken = 0;
            // With pieces of 7 bytes the end falls inside a piece, and feed must count just the
            // bytes up to it; the sum then equals the body's size and leaves the next request
            // untouched.
            for (size_t at = 0; at < all.size() && !end.done(); at += piece)
                taken += end.feed(std::string_view(all).substr(at, piece));
            EXPECT_TRUE(end.done()) << piece;
            EXPECT_EQ(taken, body.size()) << piece;
        }
        // In turn: a size that is not hexadecimal, data not followed by CRLF, a size line ended by
        // a bare LF, and a size of 20 hex digits, where 64 bits hold 16.
        for (std::string broken :
            { std::string("x\r\n"), std::string("5\r\nhelloXX"), std::string("5\n"), std::string(20, 'f') + "\r\n" }) {
            ChunkedBodyEnd end;
            end.feed(broken);
            EXPECT_TRUE(end.failed()) << broken;
        }
    }

} // namespace
} // namespace zephrin::agent::sandbox
