#include "console.h"

#include <conio.h>
#include <windows.h>

#include "system.h"

namespace cli {

bool OwnsItsConsole() {
  // The processes attached to the console: the program alone when Windows opened the
  // console for it; a cmd.exe or a terminal that started it would be there too.
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

void WaitForKey() {
  Write(stderr, "\npress a key to close this window\n");
  (void)_getch();
}

}  // namespace cli
