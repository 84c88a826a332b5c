// The verdict of a whole output at once, as the daemon's scanner reads it
// piece by piece: for the tests and the fuzz entry point, which compare
// one with the other. Header only, so that the fuzz build, which has no
// test library, takes it too.
#pragma once

#include "common/verdict_header.hpp"

#include <string_view>

namespace vandrel::test {

inline HeaderVerdict parse_verdict(std::string_view output)
{
    VerdictScanner scanner;
    scanner.feed(output);
    return scanner.verdict();
}

}  // namespace vandrel::test
