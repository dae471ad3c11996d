#pragma once
// The program's icon: an open ledger book with a red turn-back arrow over it,
// 32 by 32 pixels in an indexed 256-colour image.

#include <QIcon>
#include <QImage>

namespace gltool {

// The image itself (QImage::Format_Indexed8, 32 x 32, 256 palette entries).
QImage toolIconImage();
QIcon toolIcon();

}  // namespace gltool
