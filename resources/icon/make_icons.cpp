// Writes the program's icon for the desktop's icon theme: the tools window's
// 32 by 32 picture as PNG files of 32, 64, 128 and 256 pixels square, each a
// whole multiple of the picture so that its pixels stay sharp.
//
// Usage: gl_make_icons FOLDER   (writes FOLDER/<N>x<N>/apps/gltool.png)

#include "resources/icon/toolicon.h"

#include <QDir>
#include <QImage>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gl_make_icons FOLDER\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QImage picture = gltool::toolIconImage().convertToFormat(QImage::Format_ARGB32);
    for (const int size : {32, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString file = folder + QStringLiteral("/gltool.png");
        const QImage image = picture.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
        if (!QDir().mkpath(folder) || !image.save(file, "PNG")) {
            std::fprintf(stderr, "gl_make_icons: cannot write %s\n", qPrintable(file));
            return 1;
        }
    }
    return 0;
}
