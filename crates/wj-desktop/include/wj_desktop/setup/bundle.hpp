#pragma once

// The signed inventory of an application bundle and the file operations on bundles: every file,
// folder and link is listed with its mode, and a file with its size and SHA-256, a link with its
// target. The inventory's exact bytes are signed with Ed25519 by a publisher key.

#include "wj_release/release.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wj_desktop::setup {

inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kInventoryName = "inventory.json";
inline constexpr std::string_view kSignatureName = "inventory.json.sig";

struct InventoryEntry {
  enum class Kind : std::uint8_t { Dir, File, Link };
  std::string path;  // relative to the bundle, '/'-separated
  Kind kind = Kind::File;
  std::uint32_t mode = 0;  // permission bits (07777); 0 for links
  std::uint64_t size = 0;
  std::string sha256;  // files: 64 lower-case hex digits
  std::string target;  // links

  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// Lists the bundle on disk without following any link, sorted by path; the signature folder is
// left out. Fails on special files, unreadable entries and a root that is not a folder.
tl::expected<std::vector<InventoryEntry>, std::string> scan_bundle(const std::filesystem::path& bundle);

std::string inventory_json(const std::vector<InventoryEntry>& entries);
tl::expected<std::vector<InventoryEntry>, std::string> parse_inventory(std::string_view text);

// Every link's target is relative and, followed through the listed links, ends at a listed entry
// without ever leaving the bundle.
tl::expected<void, std::string> check_links(const std::vector<InventoryEntry>& entries);

// Writes the inventory and its signature (base64 of the 64-byte signature) into the bundle.
using SignFn = std::function<std::vector<std::uint8_t>(std::string_view message)>;
tl::expected<void, std::string> sign_bundle(const std::filesystem::path& bundle, const SignFn& sign);

// The strict check: signature by one of the keys, then the set on disk equal to the inventory.
tl::expected<void, std::string> check_bundle(const std::filesystem::path& bundle,
                                             std::span<const wj_release::PublisherKey> keys);

// Copies a tree in process: modes and modification times kept, links copied as links, nothing
// followed; the destination must not exist. Special files stop the copy.
tl::expected<void, std::string> copy_tree(
    const std::filesystem::path& from, const std::filesystem::path& to,
    const std::function<void(const std::filesystem::path&)>& on_entry = {});

// Removes a tree without following links, also through read-only folders; errors are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace wj_desktop::setup
