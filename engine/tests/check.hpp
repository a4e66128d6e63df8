// A tiny test harness for the engine: TEST registers a test, CHECK* record
// failures with their file and line and let the test go on; an exception
// escaping a test fails it. main.cpp runs them all (or those whose names
// contain the first argument) and ends with "N passed, M failed".
#pragma once

#include <cmath>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

namespace check {

// One registered test: a name that main matches by substring, and a function taking and returning
// nothing.
struct Test {
    const char* name;
    void (*fn)();
};
// Defined in main.cpp as a function-local static, so it exists before the first Register
// constructor runs, whatever order the test files' static objects are built in.
std::vector<Test>& registry();
struct Register {
    Register(const char* name, void (*fn)()) { registry().push_back({name, fn}); }
};
// Records one failure and returns, so the test keeps running and can report several failures.
void fail(const char* file, int line, const std::string& what);

inline std::string show(double v) {
    char buf[64];
    // %.17g prints enough digits to round-trip any double, so values that differ only in the last
    // bit print differently; 0.1, for example, prints as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}
// Lets CHECK_NEAR print complex amplitudes as (re, im).
inline std::string show(std::complex<double> v) { return "(" + show(v.real()) + ", " + show(v.imag()) + ")"; }

}  // namespace check

// Declares the function first so the static Register can take its address, then ends on the
// definition head so the braces after TEST(x) become its body.
#define TEST(name)                                                \
    static void name();                                           \
    static const check::Register name##_registered(#name, name); \
    static void name()

#define CHECK(cond)                                                    \
    do {                                                               \
        if (!(cond)) check::fail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

// Each argument is evaluated once into a local. For complex values std::abs gives the modulus of
// the difference, so tol bounds the distance in the plane. A NaN fails because the test is written
// as not less-or-equal.
#define CHECK_NEAR(a, b, tol)                                                                              \
    do {                                                                                                   \
        const auto check_a_ = (a);                                                                         \
        const auto check_b_ = (b);                                                                         \
        if (!(std::abs(check_a_ - check_b_) <= (tol)))                                                     \
            check::fail(__FILE__, __LINE__,                                                                \
                        #a " = " + check::show(check_a_) + " differs from " #b " = " + check::show(check_b_)); \
    } while (0)

// Only an exception of Type, or one derived from it, counts; any other type propagates out of the
// test.
#define CHECK_THROWS(expr, Type)                                                          \
    do {                                                                                  \
        bool check_thrown_ = false;                                                       \
        try {                                                                             \
            expr;                                                                         \
        } catch (const Type&) {                                                           \
            check_thrown_ = true;                                                         \
        }                                                                                 \
        if (!check_thrown_) check::fail(__FILE__, __LINE__, #expr " did not throw " #Type); \
    } while (0)
