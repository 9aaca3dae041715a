// What the signing side, the check and the copy share about a bundle's files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace wj_desktop::setup {

// 2: the top folder's mode is signed too.
inline constexpr std::uint64_t kInventoryFormat = 2;
inline constexpr off_t kMaxInventoryBytes = 64 << 20;

// A mode the installed bundle may have: never writable by group or others.
inline bool publishable(std::uint32_t mode) {
  return (mode & 022) == 0;
}

// Makes the signature folder below the bundle's open top folder and writes the inventory and its
// signature into it, with the fixed modes whatever the file-creation mask.
tl::expected<void, std::string> write_signature_folder(int root_fd, std::string_view text,
                                                       std::string_view signature);

// Removes `name` below the open folder `dirfd` with everything in it, never following a link;
// errors are ignored.
void remove_entry_at(int dirfd, const char* name);

}  // namespace wj_desktop::setup
