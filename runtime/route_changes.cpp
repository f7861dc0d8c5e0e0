#include "runtime/route_changes.h"

namespace brem {

RouteChanges& RouteChanges::process() {
  static RouteChanges changes;
  return changes;
}

}  // namespace brem
