#include "console.h"

namespace cli {

// A terminal here is always the user's own, opened before the program and kept after it.
bool OwnsItsConsole() { return false; }

void WaitForKey() {}

}  // namespace cli
