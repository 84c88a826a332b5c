// Text held in a fixed buffer: for module-level state, which must need no
// destructor (the programs end with exit() while threads still read it).
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace vandrel {

template <std::size_t Size>
struct FixedText {
    char bytes[Size] = {};

    // Takes `text` when it fits with its terminating zero and holds no zero
    // byte; otherwise the buffer is left empty and false returned.
    bool assign(std::string_view text)
    {
        if (text.size() >= Size || text.find('\0') != std::string_view::npos) {
            bytes[0] = '\0';
            return false;
        }
        std::memcpy(bytes, text.data(), text.size());
        bytes[text.size()] = '\0';
        return true;
    }
    void clear() { bytes[0] = '\0'; }
    bool empty() const { return bytes[0] == '\0'; }
    const char* c_str() const { return bytes; }
    std::string str() const { return bytes; }
};

static_assert(std::is_trivially_destructible_v<FixedText<8>>);

}  // namespace vandrel
