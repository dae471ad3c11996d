#include "resources/icon/toolicon.h"

#include <array>

namespace gltool {

namespace {

// One character per pixel; each character names a palette entry below.
//   .  transparent      k  outline          b  cover blue      d  dark blue
//   w  page white       g  ruled line grey  r  arrow red       m  dark red
//   y  gold binding
constexpr std::array<const char*, 32> kPixels = {
    "................................", "................................", "..........mmmmmm................",
    "........mmrrrrrrmm..............", ".......mrrrrrrrrrrm.............", "......mrrrmmmmmmrrrm............",
    ".....mrrm.......mrrrm...........", "...m.mrm.........mrrm...........", "...mmrrm..........mrm...........",
    "...mrrrrm.........mrm...........", "...mrrrrrm.......mrrm...........", "...mmmmmmmm.....mrrm............",
    "kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk.", "kbbbbbbbbbbbbbbyybbbbbbbbbbbbbk.", "kbwwwwwwwwwwwwkyykwwwwwwwwwwwbk.",
    "kbwggggggggggwkyykwggggggggwwbk.", "kbwwwwwwwwwwwwkyykwwwwwwwwwwwbk.", "kbwggggggggggwkyykwggggggggwwbk.",
    "kbwwwwwwwwwwwwkyykwwwwwwwwwwwbk.", "kbwgggggggggwwkyykwgggggggggwbk.", "kbwwwwwwwwwwwwkyykwwwwwwwwwwwbk.",
    "kbwggggggggggwkyykwggggggggwwbk.", "kbwwwwwwwwwwwwkyykwwwwwwwwwwwbk.", "kbwgggggggwwwwkyykwggggggwwwwbk.",
    "kbwwwwwwwwwwwwkyykwwwwwwwwwwwbk.", "kbwwwwwwwwwwwwkyykwwwwwwwwwwwbk.", "kbbbbbbbbbbbbbkyykbbbbbbbbbbbbk.",
    "kddddddddddddddyyddddddddddddddk", ".kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkk", "................................",
    "................................", "................................",
};

struct Entry {
    char key;
    QRgb colour;
};

constexpr std::array<Entry, 9> kPalette = {{
    {'.', 0x00000000u},
    {'k', 0xff000000u},
    {'b', 0xff0000c0u},
    {'d', 0xff000080u},
    {'w', 0xffffffffu},
    {'g', 0xffc0c0c0u},
    {'r', 0xffff0000u},
    {'m', 0xff800000u},
    {'y', 0xffc0a000u},
}};

}  // namespace

QImage toolIconImage() {
    QImage image(32, 32, QImage::Format_Indexed8);
    // A full 256-entry table: the drawing's colours first, the rest black.
    QList<QRgb> table(256, 0xff000000u);
    for (std::size_t i = 0; i < kPalette.size(); ++i) table[static_cast<int>(i)] = kPalette[i].colour;
    image.setColorTable(table);
    for (int y = 0; y < 32; ++y) {
        const char* row = kPixels[static_cast<std::size_t>(y)];
        for (int x = 0; x < 32; ++x) {
            uint index = 0;
            for (std::size_t i = 0; i < kPalette.size(); ++i)
                if (kPalette[i].key == row[x]) index = static_cast<uint>(i);
            image.setPixel(x, y, index);
        }
    }
    return image;
}

QIcon toolIcon() { return QIcon(QPixmap::fromImage(toolIconImage())); }

}  // namespace gltool
