#include "client/app/account_actions.h"

#include <exception>
#include <string>

#include "client/api/brem_api.h"
#include "client/app/connect_flow.h"
#include "runtime/errors.h"
#include "runtime/future.h"

namespace brem {
namespace {

constexpr int kMaxDrainedAuthCallbacks = 8;

bool isEmptyAnswer(const Value& answer) {
  if (answer.isNull()) return true;
  const std::string* text = answer.asString();
  return text && text->empty();
}

// A page the desktop would not open must not look like a button that did nothing.
void openOrSay(HomeContext& home, const std::string& url) {
  if (home.urls.openUrl(url)) return;
  home.state.message = kCouldNotOpenBrowser;
  home.notify();
}

Task<void> openBillingSession(HomeContext& home, ApiCall<std::string> openSession) {
  std::string url = co_await home.callApi(std::move(openSession));
  // Inside the busy block, whose failure becomes the message.
  if (!home.urls.openUrl(url)) throw Error(kCouldNotOpenBrowser);
}

Task<void> stopThenDelete(HomeContext& home) {
  if (home.state.connected) co_await stopAndWaitQuietly(home.loop, home.tunnel);
  // Once sent, the deletion (and the sign-out that follows it) runs to its end even if the
  // screen goes: the screen's chain only waits for it.
  co_await shareDetached(home.loop, home.auth.deleteAccount());
}

}  // namespace

Task<void> subscribeOrManage(HomeContext& home) {
  ApiCall<std::string> openSession;
  if (home.isEntitled()) {
    openSession = [](BremApi api) { return api.createPortalSession(); };
  } else {
    openSession = [](BremApi api) { return api.createCheckoutSession(); };
  }
  return runBusy(home, openBillingSession(home, std::move(openSession)));
}

Task<void> deleteAccount(HomeContext& home, DeleteConfirmation confirmation) {
  if (confirmation == DeleteConfirmation::ask) {
    DeleteAccountChoice choice = co_await home.dialogs.confirmDeleteAccount();
    if (choice != DeleteAccountChoice::confirmDelete) co_return;
  }
  co_await runBusy(home, stopThenDelete(home));
}

Task<void> prepareSignOut(HomeContext& home) {
  // A connect in flight sends no further start; the one it sent is let settle before the stop,
  // which would otherwise overtake it and leave a tunnel under the login screen.
  const std::shared_ptr<TunnelStartGate> starts = home.starts;
  starts->closed = true;
  if (starts->pending && home.state.busy) {
    try {
      co_await *starts->pending;
    } catch (const BrokenPromiseError&) {
    }
    co_await stopAndWaitQuietly(home.loop, home.tunnel);
  } else if (home.state.connected) {
    co_await disconnectWireGuard(home);
  } else {
    // The client may believe the tunnel down while the host still runs one.
    try {
      co_await home.tunnel.invokeMethod("stop");
    } catch (const std::exception&) {
    }
  }
  // Callbacks queued for this session must not sign the next user in.
  for (int drained = 0; drained < kMaxDrainedAuthCallbacks; ++drained) {
    Value answer;
    try {
      answer = co_await home.app.invokeMethod("consumeAuthCallback");
    } catch (const std::exception&) {
      break;
    }
    if (isEmptyAnswer(answer)) break;
  }
  home.state.showSettings = false;
  if (home.hooks.clearPendingPortalSignIn) home.hooks.clearPendingPortalSignIn();
  home.notify();
}

Task<void> promptSubscribeRequired(HomeContext& home) {
  SubscriptionPromptAction action = co_await home.dialogs.askSubscriptionRequired();
  switch (action) {
    case SubscriptionPromptAction::check:
      co_await refreshAccount(home);
      home.dialogs.showNotice(home.isEntitled() ? dialog_text::kSubscriptionDetected : dialog_text::kSubscriptionNotYet);
      break;
    case SubscriptionPromptAction::subscribe:
      openOrSay(home, home.webBaseUrl() + "/portal");
      break;
    case SubscriptionPromptAction::notNow:
      break;
  }
}

void openHelp(HomeContext& home) { openOrSay(home, home.webBaseUrl() + "/contactus"); }

}  // namespace brem
