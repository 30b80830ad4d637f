/*
 * Pins down strict parsing of a thread-count string, where a result of 0 means the text was
 * rejected.
 */
#include <doctest/doctest.h>

#include "core/common/pool.hpp"

TEST_CASE("thread-count setting accepts only plain decimal numbers") {
    using vesk::parse_thread_count;
    CHECK(parse_thread_count("4") == 4);
    CHECK(parse_thread_count("+4") == 4);
    CHECK(parse_thread_count("0004") == 4);
    // The largest 64-bit value still parses, while one more yields 0 instead of wrapping.
    CHECK(parse_thread_count("18446744073709551615") == 18446744073709551615ull);
    for (const char* bad : {"", "+", "-", "-4", "+-4", "++4", "4.0", "four", " 4", "4 ", "4\n", "18446744073709551616",
                            "99999999999999999999"}) {
        CHECK_MESSAGE(parse_thread_count(bad) == 0, bad);
    }
}
