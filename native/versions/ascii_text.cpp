/*
 * Scans the text once and refuses it at the 641st consecutive digit; any other character restarts
 * the count.
 */
#include "versions/ascii_text.hpp"

namespace tarnwel::versions {

bool digit_runs_fit(const char* text, std::size_t length) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < length; ++i) {
        run = (text[i] >= '0' && text[i] <= '9') ? run + 1 : 0;
        if (run > kMaxDigitRun) return false;
    }
    return true;
}

}  // namespace tarnwel::versions
