// What each operating system's part of the seam supplies to the shared POSIX part.
#pragma once

#include <string>
#include <vector>

namespace corvane::platform::internal {

// Installed browsers that can open an app window, best first, as paths to start.
std::vector<std::string> InstalledAppBrowsers();
// The system's opener of URLs.
std::string URLOpener();
// Makes this program a child subreaper where the platform has one; false otherwise.
bool BecomeSubreaper();

}  // namespace corvane::platform::internal
