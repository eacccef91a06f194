#pragma once
// The records of the pour_fill command, as the page sends and receives them.
// Lengths are nanometres in the board frame (x right, y down), held as double.
#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pour {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Capsule: every point within r of the segment (ax, ay)-(bx, by).
struct Cap {
  double ax = 0, ay = 0, bx = 0, by = 0, r = 0;
  friend bool operator==(const Cap&, const Cap&) = default;
};

// Rotated rectangle; c and s are the cosine and sine of its rotation.
struct Rect {
  double cx = 0, cy = 0, hw = 0, hh = 0, c = 0, s = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Tagged by "t" on the wire: "cap" (0) or "rect" (1), in this order.
using Shape = std::variant<Cap, Rect>;

struct ZoneIn {
  std::vector<Point> pts;
  double minWidth = 0;
  bool thermal = false;
  std::uint32_t spokes = 0;
  double spokeW = 0;
  friend bool operator==(const ZoneIn&, const ZoneIn&) = default;
};

struct Board {
  double w = 0, h = 0, r = 0;
  friend bool operator==(const Board&, const Board&) = default;
};

// An obstacle with the gap the fill keeps from it.
struct Carve {
  Shape sh;
  double c = 0;
  friend bool operator==(const Carve&, const Carve&) = default;
};

struct SameItem {
  std::string id;
  Shape sh;
  friend bool operator==(const SameItem&, const SameItem&) = default;
};

struct SpokePad {
  double x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const SpokePad&, const SpokePad&) = default;
};

struct Input {
  ZoneIn zone;
  Board board;
  double clearance = 0;
  double edge = 0;
  double step = 0;
  std::vector<Carve> others;
  std::vector<Shape> relief;
  std::vector<SameItem> same;
  std::vector<SpokePad> spokePads;
  friend bool operator==(const Input&, const Input&) = default;
};

// PourReq, tagged by "op" on the wire: "limits" then "fill", in this order.
struct Limits {
  friend bool operator==(const Limits&, const Limits&) = default;
};
struct Fill {
  Input input;
  friend bool operator==(const Fill&, const Fill&) = default;
};
using PourReq = std::variant<Limits, Fill>;

// A closed ring, first point not repeated; positive shoelace area (y down)
// around copper, negative around holes.
using Ring = std::vector<Point>;

struct FillPoly {
  Ring outer;
  std::vector<Ring> holes;
  double area = 0;
  std::vector<std::string> touches;
  std::array<double, 4> box{};  // x0, y0, x1, y1 of outer
  friend bool operator==(const FillPoly&, const FillPoly&) = default;
};

struct FillOutput {
  std::vector<FillPoly> polys;
  std::uint32_t islands = 0;
  double step = 0;
  double cells = 0;
  double area = 0;
  std::uint32_t spokes = 0;
  friend bool operator==(const FillOutput&, const FillOutput&) = default;
};

inline constexpr double kCellBudget = 40'000'000.0;
inline constexpr double kMaxCells = 150'000'000.0;

struct PourLimits {
  double cellBudget = kCellBudget;
  double maxCells = kMaxCells;
  std::uint64_t threads = 0;
  friend bool operator==(const PourLimits&, const PourLimits&) = default;
};

}  // namespace pour
