#pragma once
// HomeDialogs: the dialogs and notices the home screen's controller asks for. The view
// implements it with real dialogs; tests script the answers.
//
// Each ask completes when the user has closed the dialog; dismissing it counts as the
// cautious answer (notNow, cancel). The controller may be gone by the time an ask completes,
// so an implementation must not rely on the controller outliving it. Threading: the loop's
// thread.

#include <functional>
#include <optional>
#include <string>

#include "runtime/event_loop.h"
#include "runtime/task.h"

namespace brem {

enum class SubscriptionPromptAction { notNow, check, subscribe };
enum class DeleteAccountChoice { cancel, confirmDelete };
// How the update center was closed: "Check again", or "Close" / dismissed.
enum class UpdateCenterChoice { close, checkAgain };

// What the update center shows, taken from the screen's state when it opens.
struct UpdateCenterContent {
  bool updateAvailable = false;
  // A check runs: "Check again" is disabled.
  bool checking = false;
  std::string installedVersion;
  // Absent shows "unknown".
  std::optional<std::string> latestVersion;
  std::optional<WallTimePoint> lastCheckedAt;
  // Shown only with an available update, and only when non-empty.
  std::string releaseNotes;
};

namespace dialog_text {
inline constexpr const char* kSubscriptionTitle = "Subscription required";
inline constexpr const char* kSubscriptionBody = "To connect to BREM VPN, you need an active subscription.";
inline constexpr const char* kSubscriptionNotNow = "Not now";
inline constexpr const char* kSubscriptionCheck = "Check for subscription";
inline constexpr const char* kSubscriptionSubscribe = "Subscribe";
inline constexpr const char* kDeleteTitle = "Delete account?";
inline constexpr const char* kDeleteBody =
    "This permanently deletes your BREM VPN account, auth profile, and billing mapping. This action cannot be "
    "undone.";
inline constexpr const char* kDeleteCancel = "Cancel";
inline constexpr const char* kDeleteConfirm = "Delete";
inline constexpr const char* kSubscriptionDetected = "Subscription detected. You can connect now.";
inline constexpr const char* kSubscriptionNotYet =
    "No active subscription yet. If you just subscribed, wait 5-15 seconds and check again.";
inline constexpr const char* kUpdateCenterTitle = "Notifications";
inline constexpr const char* kUpdateAvailablePrefix = "Update available: ";
inline constexpr const char* kUpdateVersionUnknown = "unknown";
inline constexpr const char* kUpToDate = "BREM VPN is up to date.";
inline constexpr const char* kInstalledVersionPrefix = "Installed version: ";
inline constexpr const char* kLastCheckedPrefix = "Last checked: ";
inline constexpr const char* kCheckAgain = "Check again";
inline constexpr const char* kDownloadUpdate = "Download update";
inline constexpr const char* kClose = "Close";
}  // namespace dialog_text

class HomeDialogs {
 public:
  virtual ~HomeDialogs() = default;
  // "Subscription required" with "Not now", "Check for subscription" and "Subscribe".
  virtual Task<SubscriptionPromptAction> askSubscriptionRequired() = 0;
  // "Delete account?" with "Cancel" and "Delete".
  virtual Task<DeleteAccountChoice> confirmDeleteAccount() = 0;
  // A brief notice at the bottom of the screen.
  virtual void showNotice(std::string text) = 0;
  // The update center. "Download update" (offered with an available update) calls
  // `onDownload` and leaves the dialog open, showing the failure it answers ("" when the page
  // opened); "Check again" and "Close" close it.
  virtual Task<UpdateCenterChoice> showUpdateCenter(UpdateCenterContent content,
                                                    std::function<std::string()> onDownload) = 0;
};

}  // namespace brem
