/*
 * Small value types that place, colour and letter the views. Their equality compares members
 * exactly, doubles included, so two sizes that differ by a rounding error count as different, for
 * example when TableView::setFrame decides whether to reload.
 */
#pragma once
// Points, sizes, rectangles and colours of the interface, in points.

#include <cmath>
#include <cstdint>
#include <string>

namespace platform::ui {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point &) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size &) const = default;
};

// A default Rect is all zeros; TableView::rectForRow returns it for a row that does not exist, so
// callers test the height.
struct Rect {
    Point origin;
    Size size;
    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    double x() const { return origin.x; }
    double y() const { return origin.y; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    Point center() const { return {origin.x + size.width / 2, origin.y + size.height / 2}; }
    // Both sides move, so the size shrinks by twice the inset: {0, 0, 100, 40} inset by (10, 5)
    // gives {10, 5, 80, 30}. The size is not clamped at zero.
    Rect insetBy(double dx, double dy) const { return {x() + dx, y() + dy, width() - 2 * dx, height() - 2 * dy}; }
    bool operator==(const Rect &) const = default;
};

struct Color {
    double r = 0, g = 0, b = 0, a = 0; // 0..1; a = 0 is clear
    static Color clear() { return {}; }
    static Color white() { return {1, 1, 1, 1}; }
    static Color black() { return {0, 0, 0, 1}; }
    static Color darkGray() { return {1.0 / 3, 1.0 / 3, 1.0 / 3, 1}; }
    bool operator==(const Color &) const = default;
    std::string css() const;
};

enum class TextAlignment { Left, Center, Right };
enum class LineBreakMode { WordWrap, CharacterWrap, Clip, TruncateTail };

struct Font {
    double size = 17;
    bool bold = false;
    bool italic = false;
    static Font system(double size) { return {size, false}; }
    static Font boldSystem(double size) { return {size, true}; }
    static Font italicSystem(double size) { return {size, false, true}; }
    bool operator==(const Font &) const = default;
};

} // namespace platform::ui
