#pragma once
// Opening the web panel in the user's default browser.

#include <string>
#include <thread>

namespace server {

// Starts a thread that waits 0.8 seconds and then asks the desktop's default browser to open
// `url` (xdg-open, detached, its output discarded). A machine without a browser makes it fail
// quietly. The caller joins the thread before the process ends, so the timer always fires.
std::thread open_browser_later(const std::string& url);

}  // namespace server
