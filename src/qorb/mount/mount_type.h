#pragma once
// The two ways a bucket is mounted. The registry keeps the type as text, so
// an entry another build wrote may hold any word: read it with entry_type.
#include <optional>
#include <string_view>

namespace rz::qorb::mount {

enum class MountType { Fuse, Nfs };

// "fuse" or "nfs", exactly; anything else is no type.
inline std::optional<MountType> parse_mount_type(std::string_view text) {
  if (text == "fuse") return MountType::Fuse;
  if (text == "nfs") return MountType::Nfs;
  return std::nullopt;
}

inline std::string_view mount_type_name(MountType type) { return type == MountType::Nfs ? "nfs" : "fuse"; }

// A registry entry's type: anything but "nfs" is detached as a FUSE mount is.
inline MountType entry_type(std::string_view text) {
  return text == "nfs" ? MountType::Nfs : MountType::Fuse;
}

}  // namespace rz::qorb::mount
