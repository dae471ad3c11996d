#pragma once
// The windows' designs are written in twips (1/1440 inch); a window places its
// controls in pixels of its screen.

namespace host {

// The logical dots per inch the designs were drawn at: 15 twips a pixel.
inline constexpr double DesignDpi = 96.0;

// `twips` in pixels of a screen of `logicalDpi` logical dots per inch, halves
// rounded away from zero.
constexpr int twipsToPixels(int twips, double logicalDpi = DesignDpi) {
    const double pixels = twips * logicalDpi / 1440.0;
    return static_cast<int>(pixels < 0 ? pixels - 0.5 : pixels + 0.5);
}

}  // namespace host
