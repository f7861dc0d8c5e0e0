#include "client/app/update_checks.h"

#include <algorithm>

#include "runtime/errors.h"
#include "runtime/text.h"

namespace brem {
namespace {

std::int64_t digitsValue(std::string_view piece) {
  std::string digits;
  for (char c : piece) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // More digits than an integer holds reads as nothing, like an empty piece.
  return text::parseInteger(digits).value_or(0);
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    if (at == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

std::string textForm(const Json& manifest, const char* key) {
  const auto found = manifest.find(key);
  if (found == manifest.end() || found->is_null()) return "";
  if (found->is_string()) return found->get<std::string>();
  return found->dump();
}

bool isWebAddress(const std::string& address) {
  const std::string lower = text::toLower(address);
  return text::startsWith(lower, "https://") || text::startsWith(lower, "http://");
}

std::string checkFailureMessage(const std::exception_ptr& error) {
  std::string shown = displayFormOf(error);
  static constexpr std::string_view kBadState = "Bad state: ";
  if (text::startsWith(shown, kBadState)) shown.erase(0, kBadState.size());
  return update_text::kCheckFailedPrefix + shown;
}

std::string manifestUrl(const HomeContext& home) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(home.loop.wallNow().time_since_epoch()).count();
  // The time stamp keeps caches between us and the site from answering with an old manifest.
  return home.webBaseUrl() + kUpdateManifestPath + "?t=" + std::to_string(millis);
}

Task<UpdateManifest> fetchManifest(HomeContext& home) {
  HttpRequest request;
  request.method = "GET";
  request.url = manifestUrl(home);
  request.timeout = kUpdateCheckTimeout;
  HttpResponse response = co_await home.http.send(std::move(request));
  if (!response.isSuccess()) {
    throw StateError(update_text::kServiceReturnedPrefix + std::to_string(response.status));
  }
  // A body that is not JSON at all is as unusable as one that is not an object.
  const Json manifest = Json::parse(response.body, nullptr, /*allow_exceptions=*/false);
  co_return readUpdateManifest(manifest, home.webBaseUrl());
}

}  // namespace

ParsedVersion parseVersion(std::string_view text) {
  const std::string trimmed = text::trim(text);
  ParsedVersion parsed;
  if (!trimmed.empty()) {
    const std::vector<std::string_view> halves = split(trimmed, '+');
    for (std::string_view piece : split(halves[0], '.')) parsed.numbers.push_back(digitsValue(piece));
    if (halves.size() > 1) parsed.build = digitsValue(halves[1]);
  }
  while (parsed.numbers.size() < 3) parsed.numbers.push_back(0);
  return parsed;
}

int compareVersions(std::string_view a, std::string_view b) {
  const ParsedVersion left = parseVersion(a);
  const ParsedVersion right = parseVersion(b);
  const std::size_t length = std::max(left.numbers.size(), right.numbers.size());
  for (std::size_t i = 0; i < length; ++i) {
    const std::int64_t x = i < left.numbers.size() ? left.numbers[i] : 0;
    const std::int64_t y = i < right.numbers.size() ? right.numbers[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  if (left.build != right.build) return left.build < right.build ? -1 : 1;
  return 0;
}

UpdateManifest readUpdateManifest(const Json& manifest, const std::string& webBaseUrl) {
  if (!manifest.is_object()) throw StateError(update_text::kInvalidManifest);
  UpdateManifest read;
  read.latestVersion = text::trim(textForm(manifest, "latestVersion"));
  read.downloadUrl = text::trim(textForm(manifest, "downloadUrl"));
  // The address goes to the desktop's opener: only a web page, never another scheme (a file, a
  // local handler, or our own sign-in callbacks).
  if (!isWebAddress(read.downloadUrl)) read.downloadUrl = webBaseUrl + "/download/";
  read.notes = text::trim(textForm(manifest, "notes"));
  return read;
}

std::string installedVersionOf(const BuildSettings& settings) {
  const std::string version = text::trim(settings.appVersion);
  return version.empty() ? std::string(kUnknownInstalledVersion) : version;
}

Task<void> checkForUpdates(HomeContext& home, UpdateCheckMode mode) {
  HomeViewState& state = home.state;
  if (state.checkingUpdates) co_return;
  state.checkingUpdates = true;
  home.notify();
  if (state.installedVersion == kUnknownInstalledVersion) state.installedVersion = installedVersionOf(home.settings);
  std::exception_ptr failure;
  try {
    UpdateManifest manifest = co_await fetchManifest(home);
    state.updateAvailable =
        !manifest.latestVersion.empty() && compareVersions(manifest.latestVersion, state.installedVersion) > 0;
    state.latestVersion = manifest.latestVersion.empty() ? std::nullopt : std::optional(manifest.latestVersion);
    state.downloadUrl = manifest.downloadUrl;
    state.releaseNotes = manifest.notes.empty() ? std::nullopt : std::optional(manifest.notes);
    state.lastUpdateCheckAt = home.loop.wallNow();
  } catch (...) {
    failure = std::current_exception();
  }
  // No guard object clears the flag: a frame ended with the screen must not touch its state.
  if (failure && mode == UpdateCheckMode::showFailure) state.message = checkFailureMessage(failure);
  state.checkingUpdates = false;
  home.notify();
}

Task<void> initUpdateChecks(HomeContext& home) {
  if (home.state.installedVersion == kUnknownInstalledVersion) {
    home.state.installedVersion = installedVersionOf(home.settings);
    home.notify();
  }
  co_await checkForUpdates(home, UpdateCheckMode::silent);
  while (true) {
    co_await sleepFor(home.loop, kUpdateCheckInterval);
    co_await checkForUpdates(home, UpdateCheckMode::silent);
  }
}

Task<void> openUpdateCenter(HomeContext& home) {
  co_await checkForUpdates(home, UpdateCheckMode::silent);
  while (true) {
    const HomeViewState& state = home.state;
    UpdateCenterContent content;
    content.updateAvailable = state.updateAvailable;
    content.checking = state.checkingUpdates;
    content.installedVersion = state.installedVersion;
    content.latestVersion = state.latestVersion;
    content.lastCheckedAt = state.lastUpdateCheckAt;
    content.releaseNotes = state.releaseNotes.value_or("");
    // The dialog may outlive the screen: the download button reads nothing of it, and its
    // failure is shown in the dialog, which is where the person is looking.
    std::string downloadUrl = state.downloadUrl.value_or(home.webBaseUrl() + "/download/");
    UrlLauncher& urls = home.urls;
    // Named, not a temporary: GCC 12 destroys a temporary of a co_await expression twice.
    std::function<std::string()> download = [&urls, downloadUrl] {
      return urls.openUrl(downloadUrl) ? std::string() : std::string(kCouldNotOpenBrowser);
    };
    Task<UpdateCenterChoice> shown = home.dialogs.showUpdateCenter(std::move(content), std::move(download));
    const UpdateCenterChoice choice = co_await std::move(shown);
    if (choice != UpdateCenterChoice::checkAgain) co_return;
    co_await checkForUpdates(home, UpdateCheckMode::showFailure);
  }
}

}  // namespace brem
