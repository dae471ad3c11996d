#pragma once
// Connects the tools window's load step and buttons to the switch, the
// de-posting run and the log clearing. The program entry calls it once
// before the window is made.

namespace Application {

void WireToolsWindow();

}  // namespace Application
