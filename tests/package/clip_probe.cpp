// Opens a progress window, offscreen and without running it, and prints which
// clip it found and how many frames it plays: "PATH\nFRAMES\n" (0 frames: no
// clip). The package test runs a copy of it from the installed program folder.

#include "unpost/FrmProcess.h"

#include <QApplication>
#include <QMovie>

#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    frmProcess window;
    const int frames = window.clip() ? window.clip()->frameCount() : 0;
    std::printf("%s\n%d\n", qPrintable(frmProcess::clipPath()), frames);
    return 0;
}
