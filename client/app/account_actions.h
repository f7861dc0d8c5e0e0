#pragma once
// The home screen's account actions: subscribe or manage the subscription, delete the account,
// sign out, the "Subscription required" prompt and help. Free coroutines over the context
// (home_context.h explains their lifetime).

#include "client/app/home_context.h"

namespace brem {

enum class DeleteConfirmation { ask, skip };

// Busy while the service opens a session: the billing portal when entitled, else a checkout;
// its URL is opened. A failure, also a browser the desktop would not start, becomes the message.
Task<void> subscribeOrManage(HomeContext& home);
// After the user confirms (unless `skip`): busy, the tunnel stopped if connected, then the
// account deleted (which signs out). A failure becomes the message.
Task<void> deleteAccount(HomeContext& home, DeleteConfirmation confirmation);
// What comes before the sign-out itself: disconnects (or stops a tunnel the client believes
// down), drains up to eight queued auth callbacks so that none signs the next user in, closes
// the settings and forgets a pending browser sign-in. The caller then signs out
// (AuthController::signOut), also when the screen has gone meanwhile.
Task<void> prepareSignOut(HomeContext& home);
// "Subscription required": "Check" refreshes and shows whether a subscription is active now;
// "Subscribe" opens the portal.
Task<void> promptSubscribeRequired(HomeContext& home);
// Opens the contact page. Here and for the prompt's "Subscribe", a page the desktop would not
// open becomes the message kCouldNotOpenBrowser.
void openHelp(HomeContext& home);

}  // namespace brem
