#pragma once

// The signed inventory of an application bundle and the file operations on bundles: the top
// folder's mode, and every file, folder and link with its mode, a file with its size and SHA-256,
// a link with its target. The inventory's exact bytes are signed with Ed25519 by a publisher key.

#include "wj_release/release.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace wj_desktop::setup {

inline constexpr std::string_view kSignatureFolder = "Contents/_CodeSignature";
inline constexpr std::string_view kInventoryName = "inventory.json";
inline constexpr std::string_view kSignatureName = "inventory.json.sig";
// The signature folder and its two files are in no inventory: the check demands these modes.
inline constexpr std::uint32_t kSignatureFolderMode = 0755;
inline constexpr std::uint32_t kSignatureFileMode = 0644;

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

// What an inventory lists: the mode of the bundle's top folder and every entry below it, sorted
// by path (a folder before what it holds). No listed mode is writable by group or others.
struct Inventory {
  std::uint32_t root_mode = 0;
  std::vector<InventoryEntry> entries;

  friend bool operator==(const Inventory&, const Inventory&) = default;
};

// A bundle that passed the check: the inventory's exact signed bytes, the signature file's
// bytes, and what the inventory lists.
struct CheckedBundle {
  std::string text;
  std::string signature;
  Inventory inventory;
};

// Ends a long check or copy early (the walk fails with kStopped), and lets a caller watch it.
struct WalkControl {
  std::stop_token stop;
  // check_bundle: called before the content of each listed file is read;
  // copy_bundle: called after each listed entry is written.
  std::function<void(const std::filesystem::path&)> on_entry;
};
inline constexpr std::string_view kStopped = "stopped";

// Lists the bundle on disk without following any link, sorted by path; the signature folder is
// left out. Fails on special files, unreadable entries and a root that is not a folder.
tl::expected<Inventory, std::string> scan_bundle(const std::filesystem::path& bundle);

std::string inventory_json(const Inventory& inventory);
tl::expected<Inventory, std::string> parse_inventory(std::string_view text);

// Every link's target is relative and, followed through the listed links, ends at a listed entry
// without ever leaving the bundle.
tl::expected<void, std::string> check_links(const std::vector<InventoryEntry>& entries);

// Writes the inventory and its signature (base64 of the 64-byte signature) into the bundle.
// Refuses a bundle with anything writable by group or others.
using SignFn = std::function<std::vector<std::uint8_t>(std::string_view message)>;
tl::expected<void, std::string> sign_bundle(const std::filesystem::path& bundle, const SignFn& sign);

// The strict check: the signature folder's fixed modes, the signature by one of the keys, then
// the bundle on disk against the inventory: first the set of paths, kinds, modes, sizes and link
// targets, refused at the first difference before any content is read; then each file's SHA-256
// over exactly its listed size, refusing a file that holds more.
tl::expected<CheckedBundle, std::string> check_bundle(const std::filesystem::path& bundle,
                                                      std::span<const wj_release::PublisherKey> keys,
                                                      const WalkControl& control = {});

// Copies a checked bundle in process: only the listed entries, each file's listed size and no
// more, the listed modes (the top folder's too), modification times kept, links written with
// their listed targets, nothing followed; the signature folder is written from the checked bytes.
// The destination must not exist. A listed entry of another kind in the source stops the copy.
tl::expected<void, std::string> copy_bundle(const std::filesystem::path& from, const std::filesystem::path& to,
                                            const CheckedBundle& listed, const WalkControl& control = {});

// Removes a tree without following links, also through read-only folders; errors are ignored.
void remove_tree(const std::filesystem::path& path);

}  // namespace wj_desktop::setup
