// Build-time generator: turns a front-end folder into a C++ source holding the
// program's file table (host::EmbeddedTable), or one file into a byte array.
//
//   embed_site table <folder> <folder name to record> <out.cpp> <function>
//   embed_site blob <file> <out.cpp> <function>
//
// <function> is defined in namespace host::embedded. The output is written
// only when its text changes, so an unchanged folder rebuilds nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "main/frontend_files.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "embed_site: %s\n", message.c_str());
  std::exit(1);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) fail("cannot read " + p.string());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail("cannot read " + p.string());
  return bytes;
}

void write_if_changed(const fs::path& p, const std::string& text) {
  std::error_code ec;
  if (fs::exists(p, ec)) {
    if (read_file(p) == text) return;
  }
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) fail("cannot write " + tmp.string());
  }
  fs::rename(tmp, p, ec);
  if (ec) fail("cannot write " + p.string() + ": " + ec.message());
}

std::vector<std::uint8_t> brotli(const std::string& bytes) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(bytes.size()));
  if (out.empty()) out.resize(16);  // the bound is 0 only for absurd sizes
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size, out.data())) {
    fail("Brotli compression failed");
  }
  out.resize(size);
  return out;
}

// "'sha256-" + Base64(SHA-256(bytes with CR LF as LF)) + "'"
std::string script_hash(const std::string& bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    text.push_back(bytes[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &digest_len, EVP_sha256(), nullptr) ||
      digest_len != 32) {
    fail("SHA-256 failed");
  }
  unsigned char b64[64] = {};
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal for any bytes: printable ASCII as is, everything else
// as a three-digit octal escape, which never runs into the next character.
std::string literal(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c > 0x7e) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

std::string byte_array(const std::string& name, const std::vector<std::uint8_t>& bytes) {
  std::string out = "alignas(16) const std::uint8_t " + name + "[] = {";
  if (bytes.empty()) out += "0";  // zero-length arrays are not C++; the span says 0
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 20 == 0) out += "\n   ";
    char buf[8];
    std::snprintf(buf, sizeof buf, " %u,", static_cast<unsigned>(bytes[i]));
    out += buf;
  }
  return out + "\n};\n";
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<std::uint32_t> displacements;
  std::vector<std::uint32_t> slots;
};

// Hash and displace: buckets hold about three paths each; the fullest bucket
// is placed first, each trying displacements until all of its paths land on
// free slots. A seed whose bucket cannot be placed is replaced by the next.
PerfectHash perfect_hash(const std::vector<std::string>& keys) {
  const std::size_t n = keys.size();
  const std::size_t slot_count = std::max<std::size_t>(1, n + n / 4);
  const std::size_t bucket_count = std::max<std::size_t>(1, (n + 2) / 3);
  for (std::uint64_t seed = 1; seed < 10000; ++seed) {
    PerfectHash ph;
    ph.seed = seed;
    ph.displacements.assign(bucket_count, 0);
    ph.slots.assign(slot_count, 0);
    std::vector<std::vector<std::size_t>> buckets(bucket_count);
    std::vector<std::uint64_t> hashes(n);
    for (std::size_t i = 0; i < n; ++i) {
      hashes[i] = host::path_hash::of(keys[i], seed);
      buckets[host::path_hash::bucket(hashes[i], bucket_count)].push_back(i);
    }
    std::vector<std::size_t> order(bucket_count);
    for (std::size_t b = 0; b < bucket_count; ++b) order[b] = b;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });
    bool placed_all = true;
    for (std::size_t b : order) {
      if (buckets[b].empty()) break;
      bool placed = false;
      for (std::uint32_t d = 0; d < 100000 && !placed; ++d) {
        std::vector<std::size_t> taken;
        bool ok = true;
        for (std::size_t i : buckets[b]) {
          const std::size_t s = host::path_hash::slot(hashes[i], d, slot_count);
          if (ph.slots[s] != 0 || std::find(taken.begin(), taken.end(), s) != taken.end()) {
            ok = false;
            break;
          }
          taken.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < taken.size(); ++k) {
          ph.slots[taken[k]] = static_cast<std::uint32_t>(buckets[b][k] + 1);
        }
        ph.displacements[b] = d;
        placed = true;
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return ph;
  }
  fail("no perfect hash found");
}

std::string preamble(std::string_view what) {
  return "// Generated by tools/embed_site.cpp from " + std::string(what) +
         ". Do not edit.\n#include \"main/frontend_files.hpp\"\n\n";
}

int make_table(const fs::path& folder, const std::string& folder_name, const fs::path& out,
               const std::string& function) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) fail("not a folder: " + folder.string());

  std::map<std::string, fs::path> files;  // path -> file, byte order of paths
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path rel = it->path().lexically_relative(folder);
    std::string key;
    for (const fs::path& part : rel) key += "/" + part.string();
    files.emplace(key, it->path());
  }
  if (ec) fail("cannot walk " + folder.string() + ": " + ec.message());

  std::vector<std::string> paths;
  std::vector<std::uint32_t> block_of;
  std::vector<std::string> contents;            // by block
  std::map<std::string, std::uint32_t> by_content;
  std::vector<std::string> hashes;
  std::vector<std::string> pages;
  for (const auto& [key, file] : files) {
    std::string bytes = read_file(file);
    if (ends_with(key, ".js")) hashes.push_back(script_hash(bytes));
    if (ends_with(key, ".html")) pages.push_back(key);
    auto [it, fresh] = by_content.emplace(bytes, static_cast<std::uint32_t>(contents.size()));
    if (fresh) contents.push_back(std::move(bytes));
    paths.push_back(key);
    block_of.push_back(it->second);
  }
  std::sort(hashes.begin(), hashes.end());
  const PerfectHash ph = perfect_hash(paths);

  std::ostringstream src;
  src << preamble(folder_name) << "namespace host::embedded {\nconst EmbeddedTable& " << function
      << "() noexcept;\n}\n\nnamespace {\n\n";
  for (std::size_t b = 0; b < contents.size(); ++b) {
    src << byte_array("block_" + std::to_string(b), brotli(contents[b]));
  }
  src << "\nconstexpr host::EmbeddedBlock kBlocks[] = {\n";
  for (std::size_t b = 0; b < contents.size(); ++b) {
    src << "    {{block_" << b << ", sizeof block_" << b << "}, " << contents[b].size() << "u},\n";
  }
  if (contents.empty()) src << "    {},\n";
  src << "};\n\nconstexpr host::EmbeddedFile kFiles[] = {\n";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    src << "    {" << literal(paths[i]) << ", " << block_of[i] << "u},\n";
  }
  if (paths.empty()) src << "    {},\n";
  src << "};\n\nconstexpr std::uint32_t kDisplacements[] = {";
  for (std::size_t i = 0; i < ph.displacements.size(); ++i) {
    src << (i % 16 == 0 ? "\n   " : "") << " " << ph.displacements[i] << "u,";
  }
  src << "\n};\n\nconstexpr std::uint32_t kSlots[] = {";
  for (std::size_t i = 0; i < ph.slots.size(); ++i) {
    src << (i % 16 == 0 ? "\n   " : "") << " " << ph.slots[i] << "u,";
  }
  src << "\n};\n\nconstexpr std::string_view kScriptHashes[] = {\n";
  for (const std::string& h : hashes) src << "    " << literal(h) << ",\n";
  if (hashes.empty()) src << "    {},\n";
  // No page has an inline script, so every page's own list is empty.
  src << "};\n\nconstexpr host::EmbeddedPage kPages[] = {\n";
  for (const std::string& p : pages) src << "    {" << literal(p) << ", {}},\n";
  if (pages.empty()) src << "    {},\n";
  src << "};\n\nconstexpr host::EmbeddedTable kTable{\n"
      << "    " << literal(folder_name) << ",\n"
      << "    std::span<const host::EmbeddedFile>(kFiles, " << paths.size() << "u),\n"
      << "    std::span<const host::EmbeddedBlock>(kBlocks, " << contents.size() << "u),\n"
      << "    " << ph.seed << "u,\n"
      << "    kDisplacements,\n"
      << "    kSlots,\n"
      << "    std::span<const std::string_view>(kScriptHashes, " << hashes.size() << "u),\n"
      << "    std::span<const host::EmbeddedPage>(kPages, " << pages.size() << "u),\n"
      << "};\n\n}  // namespace\n\n"
      << "const host::EmbeddedTable& host::embedded::" << function << "() noexcept { return kTable; }\n";
  write_if_changed(out, src.str());
  return 0;
}

int make_blob(const fs::path& file, const fs::path& out, const std::string& function) {
  const std::string bytes = read_file(file);
  std::ostringstream src;
  src << preamble(file.filename().string()) << "namespace host::embedded {\nstd::span<const std::uint8_t> "
      << function << "() noexcept;\n}\n\nnamespace {\n\n"
      << byte_array("kBytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end()))
      << "\n}  // namespace\n\n"
      << "std::span<const std::uint8_t> host::embedded::" << function << "() noexcept {\n"
      << "  return std::span<const std::uint8_t>(kBytes, " << bytes.size() << "u);\n}\n";
  write_if_changed(out, src.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "table") return make_table(args[1], args[2], args[3], args[4]);
  if (args.size() == 4 && args[0] == "blob") return make_blob(args[1], args[2], args[3]);
  std::fprintf(stderr,
               "usage: embed_site table <folder> <folder name> <out.cpp> <function>\n"
               "       embed_site blob <file> <out.cpp> <function>\n");
  return 2;
}
