/*
 * Reads a scale factor from the environment, multiplies the tests' wait lengths by it, and keeps
 * each wait's end as a steady clock time, which a change of the system time does not move.
 */
#include "support/test_deadline.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* SCALE_VARIABLE = "RAVELKIN_TEST_TIME_SCALE";

double readScale() {
    const char* text = std::getenv(SCALE_VARIABLE);
    if (text == nullptr || text[0] == '\0') {
        return 1.0;
    }
    char* end = nullptr;
    const double scale = std::strtod(text, &end);
    // end stays at the start when nothing was parsed, so "abc" fails here as "2x" does.
    if (*end != '\0' || !std::isfinite(scale) || scale <= 0.0 || scale > 1000.0) {
        std::fprintf(stderr, "%s=%s: expected a number above 0 and up to 1000\n", SCALE_VARIABLE,
                     text);
        std::exit(2);
    }
    return scale;
}

}  // namespace

double testTimeScale() {
    // Read on the first call; a later change of the variable has no effect.
    static const double scale = readScale();
    return scale;
}

std::chrono::milliseconds scaledMs(unsigned baseMs) {
    return std::chrono::milliseconds(std::llround(baseMs * testTimeScale()));
}

Deadline::Deadline(unsigned baseMs) : end_(std::chrono::steady_clock::now() + scaledMs(baseMs)) {}

int Deadline::remainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end_ - std::chrono::steady_clock::now())
                          .count();
    // The cast cuts fractions: with 0.4 ms left this is 0 while passed() is still false.
    return left > 0 ? static_cast<int>(left) : 0;
}
