#include "main/downloads.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "shell/text.hpp"

namespace host {
namespace {

constexpr long kNanosPerSecond = 1'000'000'000;
constexpr long kStampStep = 100;
// Each try is one failed mkdir; the bound only stops a loop over a root that
// something else keeps filling.
constexpr int kMaxStampTries = 10'000;

// The last component of a path the way a path library sees it: empty and "."
// components are skipped, so "a/b/" and "a/b/." both end in "b". None for
// "", "/", "." and a path ending in "..". System calls stop at a NUL byte, so
// the text after one never reaches them and is not looked at either.
std::optional<std::string_view> last_component(std::string_view path) {
  if (const auto nul = path.find('\0'); nul != std::string_view::npos) path = path.substr(0, nul);
  while (!path.empty()) {
    const auto slash = path.rfind('/');
    const std::string_view part =
        slash == std::string_view::npos ? path : path.substr(slash + 1);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

bool fits_icu(std::string_view text) {
  return text.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
}

// The root locale's mapping is the full default one (ß → SS, ﬀ → FF) and does
// not turn "i" into "İ" when the user's locale happens to be Turkish.
std::string full_upper(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::timespec normalized_stamp_time(std::timespec t) {
  if (t.tv_sec < 0) return std::timespec{0, 0};
  if (t.tv_nsec < 0 || t.tv_nsec >= kNanosPerSecond) t.tv_nsec = 0;
  t.tv_nsec -= t.tv_nsec % kStampStep;
  return t;
}

std::timespec next_stamp_time(std::timespec t) {
  t.tv_nsec += kStampStep;
  if (t.tv_nsec >= kNanosPerSecond) {
    t.tv_nsec -= kNanosPerSecond;
    ++t.tv_sec;
  }
  return t;
}

std::timespec now_precise() {
  std::timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::timespec{0, 0};
  return now;
}

bool on_requested(const std::filesystem::path& root, shell::DownloadRequested& event) {
  const std::string name = download_name(event.destination);
  const auto folder = create_download_folder(root, now_precise());
  if (!folder) return false;
  event.destination = (*folder / name).string();
  return true;
}

void on_finished(const std::shared_ptr<shell::DialogService>& dialogs, const std::string& product_name,
                 const shell::DownloadFinished& event) {
  if (!event.path) return;
  if (!event.success) {
    remove_temp_download(*event.path);
    return;
  }
  shell::SaveDialogRequest request{download_name(*event.path), save_filters(*event.path)};
  SaveState state{dialogs, product_name, *event.path};
  // A dialog that cannot be queued (the loop has ended) leaves the file for the
  // next start-up purge.
  dialogs->save_file(std::move(request),
                     [state = std::move(state)](std::optional<shell::ChosenLocation> chosen) {
                       save_dialog_done(state, std::move(chosen));
                     });
}

}  // namespace

std::string download_name(std::string_view suggested) {
  const auto part = last_component(suggested);
  if (!part) return std::string(kFallbackDownloadName);
  return shell::utf8_lossy(*part);
}

std::optional<std::string> file_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::vector<shell::FileFilter> save_filters(std::string_view path) {
  const auto part = last_component(path);
  if (!part) return {};
  const auto extension = file_extension(*part);
  if (!extension || !fits_icu(*extension) || !shell::is_utf8(*extension)) return {};
  return {shell::FileFilter{full_upper(*extension), {*extension}}};
}

std::string download_stamp(const std::timespec& time) {
  const std::timespec t = normalized_stamp_time(time);
  if (t.tv_sec == 0) return std::to_string(t.tv_nsec);
  // seconds followed by nine digits of nanoseconds: the exact decimal of
  // seconds·10⁹ + nanoseconds without needing 128-bit arithmetic.
  std::string nanos = std::to_string(t.tv_nsec);
  return std::to_string(t.tv_sec) + std::string(9 - nanos.size(), '0') + nanos;
}

std::optional<std::filesystem::path> create_download_folder(const std::filesystem::path& root,
                                                            std::timespec now) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return std::nullopt;
  std::timespec t = normalized_stamp_time(now);
  for (int tries = 0; tries < kMaxStampTries; ++tries, t = next_stamp_time(t)) {
    std::filesystem::path folder = root / download_stamp(t);
    // Exclusive: an existing folder is another download's, never shared.
    if (::mkdir(folder.c_str(), 0777) == 0) return folder;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void save_dialog_done(const SaveState& state, std::optional<shell::ChosenLocation> chosen) {
  if (!chosen || !chosen->path) {
    remove_temp_download(state.path);
    return;
  }
  std::error_code ec;
  std::filesystem::copy_file(state.path, *chosen->path,
                             std::filesystem::copy_options::overwrite_existing, ec);
  remove_temp_download(state.path);
  if (!ec) return;
  // The temporary file is gone before the box shows: trying again means
  // downloading again from the page.
  state.dialogs->message_box(
      shell::MessageBoxRequest{state.product_name, std::string(kSaveFailedText),
                               shell::MessageKind::Error},
      {});
}

void remove_temp_download(const std::filesystem::path& path) {
  // unlink ignores the file's own mode bits, so a read-only file goes too; it
  // refuses a directory, which is what we want.
  ::unlink(path.c_str());
  const std::filesystem::path folder = path.parent_path();
  if (folder.empty() || folder == path) return;
  // Only an empty folder goes; the root is never the parent of a download.
  ::rmdir(folder.c_str());
}

shell::DownloadHook make_download_hook(std::shared_ptr<shell::DialogService> dialogs,
                                       std::string product_name, std::filesystem::path root) {
  std::error_code ec;
  if (auto absolute = std::filesystem::absolute(root, ec); !ec) root = std::move(absolute);
  return [dialogs = std::move(dialogs), product_name = std::move(product_name),
          root = std::move(root)](shell::DownloadEvent& event) -> bool {
    if (auto* requested = std::get_if<shell::DownloadRequested>(&event)) {
      return on_requested(root, *requested);
    }
    on_finished(dialogs, product_name, std::get<shell::DownloadFinished>(event));
    return true;
  };
}

}  // namespace host
