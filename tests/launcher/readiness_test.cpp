#include <gtest/gtest.h>

#include <thread>

#include "readiness.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// Ports away from the real server's, so these tests never meet it.
constexpr std::uint16_t FREE_PORT = 18788;

TEST(WaitForServer, TrueAtOnceWhenSomethingListens) {
    testing::Listener listener(FREE_PORT);
    ASSERT_TRUE(listener.ok());
    EXPECT_TRUE(wait_for_server({.port = FREE_PORT, .timeout = 2s, .retry_delay = 10s}));
}

TEST(WaitForServer, FalseAfterTheTimeoutWithNothingListening) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_server({.port = FREE_PORT, .timeout = 600ms, .retry_delay = 100ms}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

TEST(WaitForServer, FindsAServerThatStartsLater) {
    std::optional<testing::Listener> listener;
    std::thread late([&] {
        std::this_thread::sleep_for(400ms);
        listener.emplace(FREE_PORT);
    });
    EXPECT_TRUE(wait_for_server({.port = FREE_PORT, .timeout = 10s, .retry_delay = 50ms}));
    late.join();
}

// A server on the IPv6 loopback or on another loopback address is not the one awaited, while
// the same port on 127.0.0.1 is found at once.
TEST(WaitForServer, OnlyTheIpv4LoopbackIsTried) {
    for (const char* elsewhere : {"::1", "127.0.0.2"}) {
        SCOPED_TRACE(elsewhere);
        testing::Listener listener(FREE_PORT, elsewhere);
        ASSERT_TRUE(listener.ok());
        EXPECT_FALSE(wait_for_server({.port = FREE_PORT, .timeout = 300ms, .retry_delay = 50ms}));
    }
    testing::Listener listener(FREE_PORT);
    ASSERT_TRUE(listener.ok());
    EXPECT_TRUE(wait_for_server({.port = FREE_PORT, .timeout = 300ms, .retry_delay = 50ms}));
}

}  // namespace
}  // namespace quillora
