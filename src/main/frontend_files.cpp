/*
 * Serves the embedded front-end files to the shell from the generated table. find turns a path
 * into its stored block through the perfect hash, decompress_block inflates a block into a buffer
 * of exactly its recorded size, and file_bytes chains the two. listing hands out every file's
 * stream still compressed, and script_hashes adds a page's own hashes to the shared ones.
 */
#include "main/frontend_files.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace host {

namespace {

struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

FrontEndFiles FrontEndFiles::site() noexcept { return FrontEndFiles(embedded::site_table()); }

const EmbeddedBlock* FrontEndFiles::find(std::string_view path) const noexcept {
  const EmbeddedTable& t = *table_;
  // With either array empty, bucket or slot would take a remainder by zero.
  if (t.slots.empty() || t.displacements.empty()) return nullptr;
  const std::uint64_t h = path_hash::of(path, t.seed);
  const std::uint32_t d = t.displacements[path_hash::bucket(h, t.displacements.size())];
  const std::uint32_t entry = t.slots[path_hash::slot(h, d, t.slots.size())];
  // Slots hold file index + 1, so 0 means an empty slot; a value past the file list is refused
  // too.
  if (entry == 0 || entry > t.files.size()) return nullptr;
  const EmbeddedFile& file = t.files[entry - 1];
  // The hash only picks a candidate: an unknown path still lands on some slot, so the string
  // comparison decides.
  if (file.path != path || file.block >= t.blocks.size()) return nullptr;
  return &t.blocks[file.block];
}

std::optional<std::string> decompress_block(const EmbeddedBlock& block) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  // The size is known, so the buffer is allocated once and a stream that
  // wants to write more than that is refused rather than followed.
  std::string out(block.raw_size, '\0');
  std::size_t avail_in = block.compressed.size();
  const std::uint8_t* next_in = block.compressed.data();
  std::size_t avail_out = out.size();
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                              &avail_out, &next_out, nullptr);
  // A stream that decodes short (raw_size 100, 90 written, avail_out 10) or leaves trailing input
  // fails; one that wants more output does not report success.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_out != 0 || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::string> FrontEndFiles::file_bytes(std::string_view path) const {
  const EmbeddedBlock* block = find(path);
  if (block == nullptr) return std::nullopt;
  return decompress_block(*block);
}

std::vector<shell::AssetProvider::Stored> FrontEndFiles::listing() const {
  std::vector<Stored> out;
  out.reserve(table_->files.size());
  for (const EmbeddedFile& f : table_->files) {
    // A file whose block index is out of range is left out of the listing.
    if (f.block >= table_->blocks.size()) continue;
    out.push_back(Stored{f.path, table_->blocks[f.block].compressed});
  }
  return out;
}

std::vector<std::string> FrontEndFiles::script_hashes(std::string_view page_path) const {
  std::vector<std::string> out(table_->script_hashes.begin(), table_->script_hashes.end());
  const auto& pages = table_->pages;
  // The binary search relies on pages being in ascending path order; only an exact match adds
  // hashes, after the shared ones.
  auto it = std::lower_bound(pages.begin(), pages.end(), page_path,
                             [](const EmbeddedPage& p, std::string_view key) { return p.path < key; });
  if (it != pages.end() && it->path == page_path) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

}  // namespace host
