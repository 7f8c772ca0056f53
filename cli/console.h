// The console window of a program started by a double-click or by files dropped on it:
// Windows opens one for the program alone and closes it as the program ends, so the
// program waits for a key before then, or its messages vanish unread.
#pragma once

namespace cli {

// True when the console the program writes to was opened for it alone (no shell or
// other program shares it). Always false outside Windows.
bool OwnsItsConsole();

// Asks for a key on the console and waits for it.
void WaitForKey();

}  // namespace cli
