#pragma once
// Connects a tools window's load step and buttons to the switch, the
// de-posting run and the log clearing. The program entry calls it for its
// window after making it and before showing it.

class FrmUnPost;

namespace Application {

void WireToolsWindow(FrmUnPost& window);

}  // namespace Application
