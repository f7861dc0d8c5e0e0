#pragma once
// Where a build may activate its system extension from.

#include <string>
#include <vector>

namespace brem {

// The bundle path begins with one of the installed prefixes, or contains a development marker.
struct InstallLocationPolicy {
  std::vector<std::string> installedPrefixes{"/Applications/"};
  std::vector<std::string> developmentMarkers{"/DerivedData/"};
};

}  // namespace brem
