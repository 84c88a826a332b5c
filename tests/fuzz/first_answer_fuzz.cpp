// The classifier's first answer, outside input to the daemon: a length it
// reads is one the bridge's builder would write back the same, and what the
// builder writes (length from the first bytes) is read back whole.
#include "common/first_answer.hpp"
#include "tests/fuzz/fuzz_check.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

using namespace vandrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    if (const auto length = announced_length(answer)) {
        FUZZ_CHECK(std::to_string(*length).size() <= max_length_digits);
        const auto again = announcing_first_answer(size - 1, *length);
        FUZZ_CHECK(again && again->size() == size && announced_length(*again) == length);
    }
    if (size >= 8) {
        std::uint64_t value = 0;
        std::memcpy(&value, data, 8);
        const std::size_t path_length = size - 8;
        if (const auto built = announcing_first_answer(path_length, value)) {
            FUZZ_CHECK(built->size() == path_length + 1);
            FUZZ_CHECK(announced_length(*built) == value);
        }
    }
    return 0;
}
