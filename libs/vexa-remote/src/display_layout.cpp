/*
 * Arranges displays in a pixel plane from a rough layout: each item has plane coordinates x, y, w,
 * h and a pixel width and height, and the result is each item's rounded top-left corner.
 * `Placer::run` works in a fixed order: it derives a pixels-per-unit scale, groups items into rows
 * by y, sets every row's left edges from row 0 up, adds the optional anchor box, then stacks rows
 * from the anchor upward with y decreasing. The passes share `pos_`, `bottom_` and `placed_`, so
 * the vertical pass depends on the finished horizontal one.
 */
#include "vexa_remote/display_layout.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vexa_remote::display_layout {
namespace {

constexpr double kDefaultScale = 1000.0;  // pixels per plane unit when no item has a width

// Keys that order floats by IEEE 754 totalOrder (-0 before +0, NaNs at the ends).
std::int32_t total_key(float v) {
  const auto bits = std::bit_cast<std::int32_t>(v);
  // For a negative value the shifted sign gives all ones but the top bit, flipping every bit
  // except the sign so larger magnitudes sort lower; for a non-negative value it gives 0 and the
  // bits stay as they are.
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}
std::int64_t total_key(double v) {
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// A placed rectangle in result pixels, y growing downward; the anchor's box has its top at y 0.
struct Box {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// What a span rests on in the rows below it.
struct Support {
  enum class Kind { None, Anchor, Item };
  Kind kind = Kind::None;
  std::uint32_t id = 0;
  // Two Item supports match only with the same id; None and Anchor match by kind alone.
  friend bool operator==(const Support& a, const Support& b) {
    return a.kind == b.kind && (a.kind != Kind::Item || a.id == b.id);
  }
};

// One placement run over borrowed items; `run` is meant to be called once, since `rows_` and
// `placed_` only grow.
class Placer {
 public:
  Placer(std::span<const LayoutItem> items, std::optional<AnchorSize> anchor)
      : items_(items), anchor_(anchor), pos_(items.size()), bottom_(items.size()) {}

  std::vector<LayoutPosition> run() {
    if (items_.empty()) return {};
    scale_ = scale();
    form_rows();
    for (std::size_t k = 0; k < rows_.size(); ++k) place_row_horizontally(k);
    // The anchor joins `placed_` only now, so only the vertical pass rests boxes on it; the
    // horizontal pass sees it through `support` and row 0's centre.
    if (anchor_) placed_.push_back({-anchor_->width / 2, 0, anchor_->width, anchor_->height});
    std::vector<LayoutPosition> result;
    result.reserve(items_.size());
    for (std::size_t k = 0; k < rows_.size(); ++k) place_row_vertically(k, result);
    return result;
  }

 private:
  double width(std::size_t i) const { return items_[i].width; }
  double height(std::size_t i) const { return items_[i].height; }
  // The left edge that centres item i on its scaled plane x; NaN when x is NaN.
  double natural(std::size_t i) const { return static_cast<double>(items_[i].x) * scale_ - width(i) / 2; }

  // The median of width / w over items with a positive w; the upper middle for an even count.
  double scale() const {
    std::vector<double> ratios;
    for (const LayoutItem& item : items_) {
      if (item.w > 0.0f) ratios.push_back(item.width / static_cast<double>(item.w));
    }
    if (ratios.empty()) return kDefaultScale;
    std::sort(ratios.begin(), ratios.end(), [](double a, double b) { return total_key(a) < total_key(b); });
    // For ratios 800, 1000, 1200, 1920 this is index 2, so 1200.
    return ratios[ratios.size() / 2];
  }

  // Rows from the highest down, joined to a row's first item; then reversed so row 0 is lowest.
  void form_rows() {
    std::vector<std::size_t> order(items_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return total_key(items_[a].y) > total_key(items_[b].y);
    });
    for (std::size_t i : order) {
      if (!rows_.empty()) {
        const LayoutItem& first = items_[rows_.back().front()];
        const LayoutItem& item = items_[i];
        // Items join only by comparison with the row's first, highest item: first h 1, item h 0.6
        // and a y gap of 0.4 give 0.5 > 0.4, so the same row.
        if (0.5f * std::fmax(first.h, item.h) > std::fabs(first.y - item.y)) {
          rows_.back().push_back(i);
          continue;
        }
      }
      rows_.push_back({i});
    }
    std::reverse(rows_.begin(), rows_.end());
  }

  // The item with the smallest |x|, the first in x order on a tie.
  std::size_t centre_of(const std::vector<std::size_t>& row) const {
    std::size_t c = 0;
    for (std::size_t j = 1; j < row.size(); ++j) {
      // Strict less keeps the earlier item on a tie.
      if (std::fabs(items_[row[j]].x) < std::fabs(items_[row[c]].x)) c = j;
    }
    return c;
  }

  Support support(double left, double span_width, std::size_t row_count) const {
    Support best;
    double best_overlap = 0;
    const auto consider = [&](double l, double r, Support candidate) {
      const double overlap = std::min(left + span_width, r) - std::max(left, l);
      // With `>=` a later candidate wins an equal overlap, so an item beats the anchor, which is
      // considered first.
      if (overlap > 0 && (best.kind == Support::Kind::None || overlap >= best_overlap)) {
        best = candidate;
        best_overlap = overlap;
      }
    };
    if (anchor_) consider(-anchor_->width / 2, anchor_->width / 2, {Support::Kind::Anchor, 0});
    for (std::size_t k = 0; k < row_count; ++k) {
      for (std::size_t i : rows_[k]) consider(pos_[i], pos_[i] + width(i), {Support::Kind::Item, items_[i].id});
    }
    return best;
  }

  double choose(std::size_t k, std::size_t i, double adj, double cand) const {
    // Row 0 has nothing below it but the anchor, so its items are always packed edge to edge.
    if (k == 0) return adj;
    const Support at_cand = support(cand, width(i), k);
    // The natural spot is taken only when it rests on something and on something other than the
    // packed spot would.
    if (at_cand.kind == Support::Kind::None || support(adj, width(i), k) == at_cand) return adj;
    return cand;
  }

  void place_row_horizontally(std::size_t k) {
    auto& row = rows_[k];
    std::stable_sort(row.begin(), row.end(), [&](std::size_t a, std::size_t b) {
      return total_key(items_[a].x) < total_key(items_[b].x);
    });
    const std::size_t c = centre_of(row);
    const std::size_t ci = row[c];
    if (k == 0) {
      // With an anchor at least as wide, the centre item's right edge lands one pixel past the
      // anchor's right edge: anchor 1920, item 1280 gives left 960 + 1 - 1280 = -319; otherwise it
      // is centred on 0.
      pos_[ci] = anchor_ && anchor_->width >= width(ci) ? anchor_->width / 2 + 1 - width(ci) : -width(ci) / 2;
    } else {
      pos_[ci] = natural(ci);
    }
    for (std::size_t j = c + 1; j < row.size(); ++j) {
      const std::size_t i = row[j];
      const std::size_t n = row[j - 1];
      const double adj = pos_[n] + width(n);
      const double nat = natural(i);
      // Items never overlap their left neighbour: the natural spot is used only when it lies
      // further right, and a NaN x falls back to packing.
      pos_[i] = choose(k, i, adj, std::isnan(nat) ? adj : std::max(adj, nat));
    }
    for (std::size_t j = c; j-- > 0;) {
      const std::size_t i = row[j];
      const std::size_t n = row[j + 1];
      const double adj = pos_[n] - width(i);
      const double nat = natural(i);
      // The mirror of the right side: the natural spot is used only when it lies further left.
      pos_[i] = choose(k, i, adj, std::isnan(nat) ? adj : std::min(adj, nat));
    }
  }

  bool overlaps(std::size_t i, double left, double right) const {
    return pos_[i] + width(i) > left && pos_[i] < right;
  }

  std::optional<double> lowest_top_under(std::size_t i) const {
    std::optional<double> top;
    for (const Box& b : placed_) {
      if (overlaps(i, b.x, b.x + b.w)) top = top ? std::min(*top, b.y) : b.y;
    }
    return top;
  }

  double lowest_top_or_zero() const {
    double top = 0;
    for (const Box& b : placed_) top = std::min(top, b.y);
    return top;
  }

  bool overlaps_later_rows(std::size_t i, std::size_t k) const {
    for (std::size_t r = k + 1; r < rows_.size(); ++r) {
      for (std::size_t o : rows_[r]) {
        if (overlaps(i, pos_[o], pos_[o] + width(o))) return true;
      }
    }
    return false;
  }

  // Bottom edge of item i beside its already placed neighbour n.
  double bottom_beside(std::size_t k, std::size_t i, std::size_t n) const {
    if (k > 0) {
      if (const auto top = lowest_top_under(i)) return *top;
    }
    // A neighbour with nothing placed under it sits higher than `n` by a tenth of n's height plus
    // 3: height 1080 and bottom 0 give a bottom of -111.
    const double limit = bottom_[n] - (std::ceil(0.1 * height(n)) + 3);
    // When a higher row will overlap this item, the higher of top-aligned with `n` and the
    // staggered limit is kept.
    if (overlaps_later_rows(i, k)) return std::min(bottom_[n] - height(n) + height(i), limit);
    return limit;
  }

  void place_row_vertically(std::size_t k, std::vector<LayoutPosition>& result) {
    const auto& row = rows_[k];
    const std::size_t c = centre_of(row);
    const std::size_t ci = row[c];
    if (k == 0) {
      // Row 0's centre sits on the anchor's top (0) when there is one, and at 0 otherwise.
      bottom_[ci] = lowest_top_or_zero();
    } else {
      bottom_[ci] = lowest_top_under(ci).value_or(lowest_top_or_zero());
    }
    for (std::size_t j = c + 1; j < row.size(); ++j) bottom_[row[j]] = bottom_beside(k, row[j], row[j - 1]);
    for (std::size_t j = c; j-- > 0;) bottom_[row[j]] = bottom_beside(k, row[j], row[j + 1]);
    for (std::size_t i : row) {
      // Only the stored boxes and results are rounded; `pos_` and `bottom_` keep their unrounded
      // values.
      const double x = std::round(pos_[i]);
      const double y = std::round(bottom_[i] - height(i));
      placed_.push_back({x, y, width(i), height(i)});
      result.push_back({items_[i].id, x, y});
    }
  }

  std::span<const LayoutItem> items_;
  std::optional<AnchorSize> anchor_;
  double scale_ = kDefaultScale;
  std::vector<std::vector<std::size_t>> rows_;  // item indices, row 0 lowest, each in x order
  std::vector<double> pos_;                     // unrounded left edge of each item
  std::vector<double> bottom_;                  // bottom edge of each item
  std::vector<Box> placed_;
};

}  // namespace

std::vector<LayoutPosition> place_displays(std::span<const LayoutItem> items, std::optional<AnchorSize> anchor) {
  return Placer(items, anchor).run();
}

std::vector<LayoutPosition> layout_around_anchor(std::span<const LayoutItem> items, std::uint32_t anchor_id,
                                                 double anchor_width, double anchor_height) {
  const auto anchor_item =
      std::find_if(items.begin(), items.end(), [&](const LayoutItem& item) { return item.id == anchor_id; });
  // Without an item of `anchor_id`, a box of the given size stands in the anchor's place;
  // otherwise that size is not used.
  if (anchor_item == items.end()) return place_displays(items, AnchorSize{anchor_width, anchor_height});
  const auto placed = place_displays(items, std::nullopt);
  const auto origin = std::find_if(placed.begin(), placed.end(),
                                   [&](const LayoutPosition& p) { return p.id == anchor_id; });
  const double half_width = anchor_item->width / 2;
  std::vector<LayoutPosition> result;
  for (const LayoutPosition& p : placed) {
    // The anchor item is left out, and the others are made relative to its horizontal centre and
    // top edge.
    if (p.id != anchor_id) result.push_back({p.id, p.x - origin->x - half_width, p.y - origin->y});
  }
  return result;
}

}  // namespace vexa_remote::display_layout
