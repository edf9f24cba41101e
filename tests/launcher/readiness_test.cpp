#include <gtest/gtest.h>

#include <thread>

#include "readiness.hpp"
#include "test_support.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;

// Every port here is one the kernel picks, so nothing else on the machine can be listening
// on it, and none is the real server's.
using Mode = testing::Listener::Mode;

// Fault caught: a listener not taken for an answer at once (the first connect must do).
TEST(WaitForServer, TrueAtOnceWhenSomethingListens) {
    testing::Listener listener(0);
    ASSERT_TRUE(listener.ok());
    EXPECT_TRUE(wait_for_server({.port = listener.port(), .timeout = 2s, .retry_delay = 10s}));
}

// Fault caught: a refused connection taken for a server. The port is held without listening,
// so every connection to it is refused.
TEST(WaitForServer, FalseAfterTheTimeoutWithNothingListening) {
    testing::Listener held(0, "127.0.0.1", Mode::BoundOnly);
    ASSERT_TRUE(held.ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait_for_server({.port = held.port(), .timeout = 600ms, .retry_delay = 100ms}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 600ms);
}

// Fault caught: giving up after the first refusal instead of trying again until the deadline.
TEST(WaitForServer, FindsAServerThatStartsLater) {
    testing::Listener held(0, "127.0.0.1", Mode::BoundOnly);
    ASSERT_TRUE(held.ok());
    std::thread late([&] {
        std::this_thread::sleep_for(400ms);
        held.start_listening();
    });
    EXPECT_TRUE(wait_for_server({.port = held.port(), .timeout = 10s, .retry_delay = 50ms}));
    late.join();
    EXPECT_TRUE(held.ok());
}

// Fault caught: a server on the IPv6 loopback or on another loopback address taken for the one
// awaited; the same port on 127.0.0.1 is found at once.
TEST(WaitForServer, OnlyTheIpv4LoopbackIsTried) {
    testing::Listener held(0, "127.0.0.1", Mode::BoundOnly);
    ASSERT_TRUE(held.ok());
    const std::uint16_t port = held.port();
    for (const char* elsewhere : {"::1", "127.0.0.2"}) {
        SCOPED_TRACE(elsewhere);
        testing::Listener listener(port, elsewhere);
        ASSERT_TRUE(listener.ok());
        EXPECT_FALSE(wait_for_server({.port = port, .timeout = 300ms, .retry_delay = 50ms}));
    }
    held.start_listening();
    ASSERT_TRUE(held.ok());
    EXPECT_TRUE(wait_for_server({.port = port, .timeout = 300ms, .retry_delay = 50ms}));
}

}  // namespace
}  // namespace quillora
