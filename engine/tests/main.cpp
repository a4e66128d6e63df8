// Runs the engine's C++ tests: all of them, or those whose names contain argv[1].
#include <cstring>
#include <exception>

#include "check.hpp"

namespace check {

namespace {
// Failures of the test now running; main resets it before each test and reads it after.
int g_failures = 0;
}

std::vector<Test>& registry() {
    static std::vector<Test> tests;
    return tests;
}

void fail(const char* file, int line, const std::string& what) {
    ++g_failures;
    std::printf("  %s:%d: %s\n", file, line, what.c_str());
}

}  // namespace check

int main(int argc, char** argv) {
    int passed = 0, failed = 0;
    for (const check::Test& t : check::registry()) {
        // With an argument, any test whose name does not contain it as a substring is skipped.
        if (argc > 1 && std::strstr(t.name, argv[1]) == nullptr) continue;
        check::g_failures = 0;
        std::printf("%s\n", t.name);
        try {
            t.fn();
        } catch (const std::exception& e) {
            // An exception derived from std::exception that escapes the test counts as one more
            // failure, reported at this line.
            check::fail(__FILE__, __LINE__, std::string("exception: ") + e.what());
        }
        if (check::g_failures) {
            ++failed;
            std::printf("FAILED %s\n", t.name);
        } else {
            ++passed;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    // Nonzero exit status when any test failed.
    return failed ? 1 : 0;
}
