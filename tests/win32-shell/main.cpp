// The window tests' program. Started with stand_in::CHILD_FLAG it only sleeps: the session-end
// tests start it so to stand in for the server (session_test.cpp).

#include <gtest/gtest.h>

#include <string_view>

#include "stand_in_fixture.hpp"

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == stand_in::CHILD_FLAG) {
        Sleep(60000);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
