// Draws the progress window's animation clip LYBook.ANI: an open ledger book
// whose right page turns over, 47 by 45 pixels, looping for ever. The file is
// an animated GIF (GIF89a, NETSCAPE2.0 loop), which the progress window plays
// with QMovie.
//
// Usage: gl_make_clip OUTPUT

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int W = 47;
constexpr int H = 45;
constexpr int Frames = 10;
constexpr int DelayCs = 12;  // hundredths of a second per frame

enum : uint8_t { Clear = 0, Cover, CoverDark, Page, PageShade, Ink, Turn, TurnEdge, Spine };

const uint8_t Palette[16][3] = {
    {0xff, 0xff, 0xff},  // transparent
    {0x2c, 0x5a, 0xa8}, {0x1a, 0x34, 0x6c}, {0xfb, 0xf8, 0xee}, {0xd8, 0xd2, 0xc0}, {0x8c, 0x96, 0xa8},
    {0xff, 0xf4, 0xc8}, {0xa0, 0x8c, 0x50}, {0x6a, 0x4a, 0x20}, {0, 0, 0},          {0, 0, 0},
    {0, 0, 0},          {0, 0, 0},          {0, 0, 0},          {0, 0, 0},          {0, 0, 0},
};

using Image = std::vector<uint8_t>;

void fillRect(Image& img, int x0, int y0, int x1, int y1, uint8_t c) {
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x)
            if (x >= 0 && x < W && y >= 0 && y < H) img[y * W + x] = c;
}

struct P {
    double x, y;
};

// Fills a convex polygon: every pixel whose centre lies inside it.
void fillConvex(Image& img, const std::vector<P>& poly, uint8_t c) {
    const std::size_t n = poly.size();
    double area = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const P& a = poly[i];
        const P& b = poly[(i + 1) % n];
        area += a.x * b.y - b.x * a.y;
    }
    const double sign = area >= 0 ? 1 : -1;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            bool inside = true;
            for (std::size_t i = 0; i < n && inside; ++i) {
                const P& a = poly[i];
                const P& b = poly[(i + 1) % n];
                if (sign * ((b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x)) < 0) inside = false;
            }
            if (inside) img[y * W + x] = c;
        }
    }
}

void drawLine(Image& img, P a, P b, uint8_t c) {
    const int steps = static_cast<int>(std::ceil(std::max(std::fabs(b.x - a.x), std::fabs(b.y - a.y)))) + 1;
    for (int i = 0; i <= steps; ++i) {
        const double t = static_cast<double>(i) / steps;
        const int x = static_cast<int>(std::floor(a.x + (b.x - a.x) * t));
        const int y = static_cast<int>(std::floor(a.y + (b.y - a.y) * t));
        if (x >= 0 && x < W && y >= 0 && y < H) img[y * W + x] = c;
    }
}

Image drawFrame(int frame) {
    Image img(W * H, Clear);
    // Cover, pages, spine, lines of entries.
    fillRect(img, 2, 11, 44, 39, CoverDark);
    fillRect(img, 3, 10, 43, 38, Cover);
    fillRect(img, 5, 8, 22, 36, Page);
    fillRect(img, 24, 8, 41, 36, Page);
    fillRect(img, 5, 35, 22, 36, PageShade);
    fillRect(img, 24, 35, 41, 36, PageShade);
    fillRect(img, 23, 8, 23, 37, Spine);
    for (int y = 12; y <= 32; y += 4) {
        fillRect(img, 7, y, 20, y, Ink);
        fillRect(img, 26, y, 39, y, Ink);
    }
    // The turning page: from lying on the right (angle 0) to lying on the left (pi).
    if (frame > 0 && frame < Frames - 1) {
        const double angle = M_PI * frame / (Frames - 1);
        const double spineX = 23.5;
        const double reach = 18.0 * std::cos(angle);
        const double lift = 6.0 * std::sin(angle);
        const double tipX = spineX + reach;
        std::vector<P> page = {{spineX, 8}, {tipX, 8 - lift}, {tipX, 36 - lift * 0.4}, {spineX, 36}};
        fillConvex(img, page, Turn);
        drawLine(img, {tipX, 8 - lift}, {tipX, 36 - lift * 0.4}, TurnEdge);
    }
    return img;
}

class BitWriter {
public:
    void put(unsigned code, int size) {
        acc_ |= static_cast<uint32_t>(code) << bits_;
        bits_ += size;
        while (bits_ >= 8) {
            bytes.push_back(static_cast<uint8_t>(acc_ & 0xff));
            acc_ >>= 8;
            bits_ -= 8;
        }
    }
    void flush() {
        if (bits_ > 0) bytes.push_back(static_cast<uint8_t>(acc_ & 0xff));
        acc_ = 0;
        bits_ = 0;
    }
    std::vector<uint8_t> bytes;

private:
    uint32_t acc_ = 0;
    int bits_ = 0;
};

// LZW as GIF wants it. A frame has fewer pixels than the code table has room
// for, so the table never fills and one clear code at the start is enough.
std::vector<uint8_t> lzw(const Image& img, int minCodeSize) {
    const unsigned clear = 1u << minCodeSize;
    const unsigned eoi = clear + 1;
    std::vector<int> table(4096 * 16, -1);  // (prefix code, pixel) -> code
    unsigned next = clear + 2;
    int size = minCodeSize + 1;
    BitWriter out;
    out.put(clear, size);
    int prefix = img[0];
    for (std::size_t i = 1; i < img.size(); ++i) {
        const uint8_t k = img[i];
        int& entry = table[static_cast<std::size_t>(prefix) * 16 + k];
        if (entry >= 0) {
            prefix = entry;
            continue;
        }
        out.put(static_cast<unsigned>(prefix), size);
        entry = static_cast<int>(next++);
        if (next > (1u << size) && size < 12) ++size;
        prefix = k;
    }
    out.put(static_cast<unsigned>(prefix), size);
    // The decoder adds its entry for the last code before reading the end code.
    if (next == (1u << size) && size < 12) ++size;
    out.put(eoi, size);
    out.flush();
    return out.bytes;
}

void put16(std::string& s, int v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gl_make_clip OUTPUT\n");
        return 2;
    }
    std::string gif = "GIF89a";
    put16(gif, W);
    put16(gif, H);
    gif.push_back(static_cast<char>(0xF3));  // global colour table of 16 entries
    gif.push_back(0);                        // background colour index
    gif.push_back(0);                        // no aspect ratio
    for (const auto& c : Palette)
        for (uint8_t v : c) gif.push_back(static_cast<char>(v));
    // Loop for ever.
    gif += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int f = 0; f < Frames; ++f) {
        // Graphic control: restore to background after the frame, index 0 transparent.
        gif += std::string("\x21\xF9\x04\x09", 4);
        put16(gif, DelayCs);
        gif.push_back(0);
        gif.push_back(0);
        gif.push_back(0x2C);
        put16(gif, 0);
        put16(gif, 0);
        put16(gif, W);
        put16(gif, H);
        gif.push_back(0);  // no local colour table, not interlaced
        const int minCodeSize = 4;
        gif.push_back(static_cast<char>(minCodeSize));
        const std::vector<uint8_t> data = lzw(drawFrame(f), minCodeSize);
        for (std::size_t i = 0; i < data.size(); i += 255) {
            const std::size_t n = std::min<std::size_t>(255, data.size() - i);
            gif.push_back(static_cast<char>(n));
            gif.append(reinterpret_cast<const char*>(data.data() + i), n);
        }
        gif.push_back(0);
    }
    gif.push_back(0x3B);
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file.write(gif.data(), static_cast<std::streamsize>(gif.size()));
    file.close();
    if (!file) {
        std::fprintf(stderr, "gl_make_clip: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
