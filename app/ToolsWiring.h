#pragma once
// Connects a tools window's load step and buttons to the switch, the
// de-posting run and the log clearing. The program entry calls it for its
// window after making it and before showing it.

namespace Application {

class FrmUnPost;

void WireToolsWindow(FrmUnPost& window);

}  // namespace Application
