#pragma once

// Page automation, compiled into test builds only (-DZORVU_TEST_BUILD=ON).
// A WebDriver (WebKitWebDriver --target=<address of WEBKIT_INSPECTOR_SERVER>)
// may then drive every window of the program: the windows' web views are
// ones an automation session controls, and a new session gets a hidden
// browsing context of its own to start from. A release build has none of it.
#ifdef ZORVU_TEST_BUILD

#include <webkit2/webkit2.h>

namespace shell::gtk {

class gtk_platform;

// Allows automation on the platform's web context and answers the sessions'
// requests for new browsing contexts.
void allow_automation(gtk_platform& platform);

} // namespace shell::gtk

#endif
