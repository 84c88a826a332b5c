#include "platform/file_system.hpp"

#include <array>
#include <cstdint>
#include <sys/vfs.h>
#include <utility>

namespace vandrel {

namespace {

// The magic numbers of statfs(2): file systems whose files other machines
// or other processes' user-space servers may change under us.
constexpr std::array<std::pair<std::uint32_t, const char*>, 10> remote_kinds = {{
    {0x6969, "NFS"},
    {0x517B, "SMB"},
    {0xFF534D42, "CIFS"},
    {0xFE534D42, "SMB2"},
    {0x65735546, "FUSE"},
    {0x01021997, "9P"},
    {0x00C36400, "Ceph"},
    {0x5346414F, "AFS"},
    {0x6B414653, "AFS"},
    {0x47504653, "GPFS"},
}};

}  // namespace

std::string network_file_system(const char* path)
{
    struct statfs info {};
    if (statfs(path, &info) != 0)
        return {};
    const auto kind = static_cast<std::uint32_t>(info.f_type);
    for (const auto& [magic, name] : remote_kinds) {
        if (kind == magic)
            return name;
    }
    return {};
}

}  // namespace vandrel
