/*
 * Reads and advances the stored counter in one profile_update call, whose callback both hands the
 * current number to the caller and returns the bytes to store.
 */
#include "proxy/run_counter.hpp"

#include "platform/profile_store.hpp"

namespace vandrel {

namespace {

constexpr std::size_t entry_size = 4;
// As 0x00010001 this becomes the bytes 1, 0, 1, 0, the same layout a stored entry has.
constexpr std::uint32_t missing_entry = 65537;

ProfileValue bytes_of(std::uint32_t value)
{
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

}  // namespace

std::uint16_t take_run_number()
{
    // Stays 0 if the callback is never run.
    std::uint16_t run_number = 0;
    (void)profile_update("Vandrel", "ProxyData", entry_size,
                         [&run_number](const std::optional<ProfileValue>& found) {
                             const ProfileValue value = found ? *found : bytes_of(missing_entry);
                             run_number = static_cast<std::uint16_t>(value[0] | (value[1] << 8));
                             // The cast wraps 65535 to 0; 255 gives 256, stored as 0, 1, 1, 0.
                             const auto next = static_cast<std::uint16_t>(run_number + 1);
                             return ProfileValue{static_cast<std::uint8_t>(next),
                                                 static_cast<std::uint8_t>(next >> 8), 1, 0};
                         });
    return run_number;
}

}  // namespace vandrel
