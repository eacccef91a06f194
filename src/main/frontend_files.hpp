#pragma once
// The front-end carried inside the program: every file of the site folder as
// one Brotli stream, keyed by its path ("/" + path relative to the folder),
// with the script hashes the content-security policy needs.
//
// The table itself is generated at build time (tools/embed_site.cpp) as
// constant data; this header holds its shape, the lookup hash shared by the
// generator and the runtime, and the runtime that answers the shell.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/config.hpp"

namespace host {

// One stored block: a Brotli stream and the size of what it decodes to.
struct EmbeddedBlock {
  std::span<const std::uint8_t> compressed;
  std::size_t raw_size = 0;
};

struct EmbeddedFile {
  std::string_view path;
  std::uint32_t block = 0;  // index into EmbeddedTable::blocks; equal contents share one
};

struct EmbeddedPage {
  std::string_view path;
  std::span<const std::string_view> hashes;  // the page's own; empty without inline scripts
};

// Perfect hash over the paths (hash and displace): a path's bucket picks a
// displacement, and the displaced hash picks its slot. The generator searched
// seed and displacements so that no two paths share a slot; a lookup hashes,
// reads two small arrays and compares one string.
struct EmbeddedTable {
  std::string_view source_folder;               // the folder the build embedded
  std::span<const EmbeddedFile> files;          // in ascending path order
  std::span<const EmbeddedBlock> blocks;
  std::uint64_t seed = 0;
  std::span<const std::uint32_t> displacements;  // one per bucket
  std::span<const std::uint32_t> slots;          // file index + 1, 0 = empty
  std::span<const std::string_view> script_hashes;  // sorted ascending
  std::span<const EmbeddedPage> pages;              // in ascending path order
};

namespace path_hash {

inline constexpr std::uint64_t mix(std::uint64_t x) noexcept {
  // splitmix64 finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

inline constexpr std::uint64_t of(std::string_view text, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ mix(seed);
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return mix(h ^ text.size());
}

inline constexpr std::size_t bucket(std::uint64_t h, std::size_t buckets) noexcept {
  return static_cast<std::size_t>((h >> 32) % buckets);
}

inline constexpr std::size_t slot(std::uint64_t h, std::uint32_t displacement,
                                  std::size_t slots) noexcept {
  return static_cast<std::size_t>(
      mix(h + (std::uint64_t{displacement} + 1) * 0x9e3779b97f4a7c15ULL) % slots);
}

}  // namespace path_hash

// The shell's file provider over one generated table. Cheap to copy: it
// refers to constant data that lives as long as the program.
class FrontEndFiles final : public shell::AssetProvider {
 public:
  explicit FrontEndFiles(const EmbeddedTable& table) noexcept : table_(&table) {}

  // The table this program was built with.
  static FrontEndFiles site() noexcept;

  // Exact lookup of a path's stored block; allocates nothing.
  const EmbeddedBlock* find(std::string_view path) const noexcept;

  // Decompressed into a fresh buffer; nullopt when absent or undecodable.
  std::optional<std::string> file_bytes(std::string_view path) const override;
  std::vector<Stored> listing() const override;
  std::vector<std::string> script_hashes(std::string_view page_path) const override;

  std::string_view source_folder() const noexcept { return table_->source_folder; }
  std::size_t size() const noexcept { return table_->files.size(); }

 private:
  const EmbeddedTable* table_;
};

// Decodes one complete Brotli stream that must give exactly `raw_size` bytes.
std::optional<std::string> decompress_block(const EmbeddedBlock& block);

namespace embedded {
// Generated at build time (lib frontend_files).
const EmbeddedTable& site_table() noexcept;
std::span<const std::uint8_t> default_icon_png() noexcept;
}  // namespace embedded

}  // namespace host
