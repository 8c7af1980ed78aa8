/*
 * Draws a Figure through the PLplot library's pngcairo device into an in-memory PNG, and
 * render_png writes the image to disk through support::AtomicFile. png_image holds a process-wide
 * mutex and opens a PlotStream. draw_figure gathers each axes' data ranges, folds twin horizontal
 * ranges into their root and lays out a page box per axes. It then has one Painter draw items,
 * frames, labels and legends in axes order. Painter converts points to device units and sets the
 * PLplot colour, width and dash state. automatic_limits applies the same limit rules without
 * drawing, and png_size reads the dimensions back from a file's header.
 */
#include "plot/Render.h"

#include <plplot/plplot.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "support/Files.h"

// The font library behind the cairo device keeps its caches until the process ends; the leak
// checker of sanitised builds is told so (weak: another library may name its own).
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libcairo.so\nleak:libpango\n";
}

namespace plot {

namespace {

// PLplot keeps global state: one figure is drawn at a time.
std::mutex g_plplot_mutex;

// Fractions of the page: the plot area runs from 0.12 to 0.91 vertically and starts 0.12 from the
// left; layout_box chooses the right edge.
constexpr double kMarginLeft = 0.12, kMarginBottom = 0.12, kMarginTop = 0.91;
// Every colour goes into this one slot of colour map 0 and is selected at once, so each colour()
// call replaces the previous colour.
constexpr int kScratchColor = 15;

// A running minimum and maximum that starts empty (lo above hi) and ignores non-finite values.
struct Range {
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    bool sticky_zero = false;  // bars start at zero: no margin below 0
    void add(double v) {
        if (!std::isfinite(v)) return;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    bool empty() const { return lo > hi; }
};

// Automatic limits: 5% margins (none below a bar's zero), overridden by the axes' own limits.
std::pair<double, double> final_limits(Range r, const Limits& fixed) {
    // The same fallbacks as equal_width_edges: no data gives 0..1, and a single value is widened
    // by 0.5 each way.
    if (r.empty()) r.lo = 0, r.hi = 1;
    if (r.lo == r.hi) r.lo -= 0.5, r.hi += 0.5;
    const double pad = 0.05 * (r.hi - r.lo);
    // Bars with counts up to 20 give 0..20, a pad of 1 and limits 0..21, with no margin below
    // zero. The margin is dropped only while the lowest value is exactly 0.
    double lo = (r.sticky_zero && r.lo == 0) ? 0 : r.lo - pad;
    double hi = r.hi + pad;
    // Fixed ends replace the padded ones after padding. Ends that collapse are widened one unit
    // upward, so plwind never gets an empty window.
    if (fixed.low) lo = *fixed.low;
    if (fixed.high) hi = *fixed.high;
    if (lo == hi) hi = lo + 1;
    return {lo, hi};
}

// Ellipses add nothing, so they never widen the limits. A histogram adds its outer edges and its
// counts from zero up, and marks the y range as starting at a bar's zero. Lines and scatters add
// all their finite coordinates, and a VLine adds only its x.
void data_ranges(const Axes& axes, Range& x, Range& y) {
    for (const auto& item : axes.items) {
        if (const auto* h = std::get_if<Histogram>(&item)) {
            x.add(h->edges.front());
            x.add(h->edges.back());
            const auto counts = histogram_counts(h->values, h->edges);
            y.add(0);
            y.sticky_zero = true;
            for (long c : counts) y.add(static_cast<double>(c));
        } else if (const auto* l = std::get_if<Line>(&item)) {
            for (double v : l->x) x.add(v);
            for (double v : l->y) y.add(v);
        } else if (const auto* s = std::get_if<Scatter>(&item)) {
            for (double v : s->x) x.add(v);
            for (double v : s->y) y.add(v);
        } else if (const auto* v = std::get_if<VLine>(&item)) {
            x.add(v->x);
        }
    }
}

struct Box {
    double vx0, vx1, vy0, vy1;  // viewport, normalised page coordinates
    double x0, x1, y0, y1;      // window, data coordinates
};

// Widens the data limits so that one y unit is `aspect` times as long as one x unit on the page.
void apply_aspect(Box& b, double aspect, const Figure& fig) {
    // The plot area's size in pixels.
    const double box_w = (b.vx1 - b.vx0) * fig.width_px(), box_h = (b.vy1 - b.vy0) * fig.height_px();
    // A box of 500 x 400 px with aspect 1 wants a y range 0.8 times the x range.
    const double want = box_h / (box_w * aspect);  // y range / x range
    const double have = (b.y1 - b.y0) / (b.x1 - b.x0);
    // Only one range grows, about its centre. With x 0..10, y 0..4 and want 0.8, have is 0.4, so y
    // becomes -2..6.
    if (have < want) {
        const double mid = 0.5 * (b.y0 + b.y1), half = 0.5 * want * (b.x1 - b.x0);
        b.y0 = mid - half, b.y1 = mid + half;
    } else {
        const double mid = 0.5 * (b.x0 + b.x1), half = 0.5 * (b.y1 - b.y0) / want;
        b.x0 = mid - half, b.x1 = mid + half;
    }
}

class Painter {
public:
    // A point is 1/72 inch, so at 100 dpi one point is about 1.39 pixels.
    explicit Painter(const Figure& fig) : fig_(fig), px_per_pt_(fig.dpi / 72.0) {}

    void color(const std::string& name, double alpha = 1.0) {
        const Rgb c = parse_color(name);
        // Channels are scaled back to 0..255 and rounded; alpha is passed unchanged.
        plscol0a(kScratchColor, static_cast<PLINT>(std::lround(c.r * 255)), static_cast<PLINT>(std::lround(c.g * 255)),
                 static_cast<PLINT>(std::lround(c.b * 255)), alpha);
        plcol0(kScratchColor);
    }
    void width(double points) {
        // Kept so that dash patterns scale with the current width; style() must follow width() to
        // use it.
        width_pt_ = points;
        plwidth(points * px_per_pt_);
    }
    // Dash patterns in points, scaled by the line width as the usual plotting styles do.
    void style(LineStyle s) {
        if (s == LineStyle::Solid) {
            // Zero marks returns PLplot to continuous lines. Callers reset to Solid after each
            // dashed item because the style persists in the stream.
            plstyl(0, nullptr, nullptr);
            return;
        }
        std::vector<double> pattern = s == LineStyle::Dashed   ? std::vector<double>{3.7, 1.6}
                                      : s == LineStyle::Dotted ? std::vector<double>{1.0, 1.65}
                                                               : std::vector<double>{6.4, 1.6, 1.0, 1.6};
        std::vector<PLINT> marks, spaces;
        // The pattern alternates mark and space lengths; dash-dot has two pairs.
        for (std::size_t i = 0; i + 1 < pattern.size(); i += 2) {
            // Dashed at width 1.5 and 100 dpi gives a mark of 5.55 points, about 7.71 pixels,
            // about 2175 micrometres.
            marks.push_back(device_micrometres(pattern[i] * width_pt_));
            spaces.push_back(device_micrometres(pattern[i + 1] * width_pt_));
        }
        plstyl(static_cast<PLINT>(marks.size()), marks.data(), spaces.data());
    }
    // Character height of a font of `points` points.
    void font(double points) { plschr(0.8 * points * px_per_pt_ * kDeviceMmPerPixel, 1.0); }

    void fill(const std::vector<double>& x, const std::vector<double>& y) {
        plfill(static_cast<PLINT>(x.size()), x.data(), y.data());
    }

    void draw(const Item& item, const Box& b) {
        // Histograms and ellipses need no box; lines and scatters use it to size markers, and a
        // VLine uses it to span the plot height.
        if (const auto* h = std::get_if<Histogram>(&item)) return histogram(*h);
        if (const auto* l = std::get_if<Line>(&item)) return line(*l, b);
        if (const auto* s = std::get_if<Scatter>(&item)) return scatter(*s, b);
        if (const auto* v = std::get_if<VLine>(&item)) return vline(*v, b);
        if (const auto* e = std::get_if<Ellipse>(&item)) return ellipse(*e);
    }

private:
    void histogram(const Histogram& h) {
        // Counts are recomputed with the same rules data_ranges uses, so bar tops match the y
        // range.
        const auto counts = histogram_counts(h.values, h.edges);
        color(h.color, h.alpha);
        for (std::size_t i = 0; i < counts.size(); ++i) {
            // Empty bins draw nothing; every other bin is a rectangle from 0 up to its count
            // between its two edges.
            if (counts[i] == 0) continue;
            const double c = static_cast<double>(counts[i]);
            fill({h.edges[i], h.edges[i + 1], h.edges[i + 1], h.edges[i]}, {0, 0, c, c});
        }
    }

    void line(const Line& l, const Box& b) {
        // Stroking needs at least two points and a positive width. Markers are handled separately,
        // so width 0 with a marker draws markers only.
        if (l.width > 0 && l.x.size() > 1) {
            color(l.color);
            width(l.width);
            style(l.style);
            plline(static_cast<PLINT>(l.x.size()), l.x.data(), l.y.data());
            style(LineStyle::Solid);
        }
        if (l.marker != Marker::None) {
            // Without a face colour the marker takes the line colour; an outline is drawn only
            // when marker_edge is set.
            const std::string face = l.marker_face.empty() ? l.color : l.marker_face;
            for (std::size_t i = 0; i < l.x.size(); ++i)
                marker(l.marker, l.x[i], l.y[i], l.marker_size, face, 1.0, b, l.marker_edge);
        }
    }

    // Markers whose centres fall on one device pixel are drawn at most kMarkersPerPixel times:
    // beyond that the stack looks the same, and a million points draw in a fraction of the time.
    void scatter(const Scatter& s, const Box& b) {
        // size is an area in square points, so its square root is the width across: the default 36
        // gives 6 points.
        const double across = std::sqrt(s.size);
        const int w = fig_.width_px(), h = fig_.height_px();
        // One counter per page pixel, fresh for each scatter item, so the limit applies within a
        // single item.
        std::vector<unsigned char> drawn(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
        for (std::size_t i = 0; i < s.x.size(); ++i) {
            // Data to normalised page coordinates through the window and viewport; fy counts up
            // from the page bottom.
            const double fx = b.vx0 + (s.x[i] - b.x0) / (b.x1 - b.x0) * (b.vx1 - b.vx0);
            const double fy = b.vy0 + (s.y[i] - b.y0) / (b.y1 - b.y0) * (b.vy1 - b.vy0);
            // Only centres on the page are counted; other points skip the counter and always reach
            // marker().
            if (fx >= 0 && fx < 1 && fy >= 0 && fy < 1) {
                // With w 640, h 480, fx 0.5 and fy 0.25, this is row 120, column 320, index
                // 120*640+320.
                const auto at =
                    static_cast<std::size_t>(fy * h) * static_cast<std::size_t>(w) + static_cast<std::size_t>(fx * w);
                if (drawn[at] >= kMarkersPerPixel) continue;
                ++drawn[at];
            }
            marker(s.marker, s.x[i], s.y[i], across, s.color, s.alpha, b, "");
        }
    }
    static constexpr unsigned char kMarkersPerPixel = 3;

    // One marker `across` points wide at (x, y).
    void marker(Marker kind, double x, double y, double across, const std::string& face, double alpha, const Box& b,
                const std::string& edge) {
        // Points with a non-finite coordinate draw nothing.
        if (!std::isfinite(x) || !std::isfinite(y)) return;
        const double px = across * px_per_pt_ / 2;
        // The pixel half-width is converted to data units separately for x and y, so a marker
        // keeps its page size whatever the data scales. 6 points at 100 dpi is about 4.17 px; in a
        // 531 px wide viewport spanning 10 units, rx is about 0.078.
        const double rx = px / ((b.vx1 - b.vx0) * fig_.width_px()) * (b.x1 - b.x0);
        const double ry = px / ((b.vy1 - b.vy0) * fig_.height_px()) * (b.y1 - b.y0);
        std::vector<double> xs, ys;
        // An X is two strokes in the face colour, one fifth of its size wide; it takes no edge
        // colour.
        if (kind == Marker::X) {
            color(face, alpha);
            width(across / 5);
            pljoin(x - rx, y - ry, x + rx, y + ry);
            pljoin(x - rx, y + ry, x + rx, y - ry);
            return;
        }
        if (kind == Marker::Square) {
            xs = {x - rx, x + rx, x + rx, x - rx};
            ys = {y - ry, y - ry, y + ry, y + ry};
        } else {
            // A circle is approximated by a 16-sided polygon.
            for (int k = 0; k < 16; ++k) {
                xs.push_back(x + rx * std::cos(2 * M_PI * k / 16));
                ys.push_back(y + ry * std::sin(2 * M_PI * k / 16));
            }
        }
        color(face, alpha);
        fill(xs, ys);
        if (!edge.empty()) {
            color(edge);
            width(1);
            // The first vertex is repeated so that the outline closes.
            xs.push_back(xs.front());
            ys.push_back(ys.front());
            plline(static_cast<PLINT>(xs.size()), xs.data(), ys.data());
        }
    }

    void vline(const VLine& v, const Box& b) {
        color(v.color);
        width(v.width);
        style(v.style);
        pljoin(v.x, b.y0, v.x, b.y1);
        style(LineStyle::Solid);
    }

    void ellipse(const Ellipse& e) {
        // Degrees to radians.
        const double a = e.angle_deg * M_PI / 180.0;
        std::vector<double> xs, ys;
        for (int k = 0; k < 100; ++k) {
            const double t = 2 * M_PI * k / 100;
            // A point on the unrotated ellipse with half-axes width/2 and height/2, taken at 100
            // evenly spaced angles.
            const double u = 0.5 * e.width * std::cos(t), v = 0.5 * e.height * std::sin(t);
            // Rotated counter-clockwise by a and moved to the centre.
            xs.push_back(e.cx + u * std::cos(a) - v * std::sin(a));
            ys.push_back(e.cy + u * std::sin(a) + v * std::cos(a));
        }
        color(e.color, e.alpha);
        fill(xs, ys);
    }

    // The cairo devices measure lengths at 90 pixels per inch.
    static constexpr double kDeviceMmPerPixel = 25.4 / 90.0;
    // Points to pixels at the figure's dpi, then to millimetres at the device's 90 pixels per
    // inch, then to micrometres, the unit plstyl takes.
    PLINT device_micrometres(double points) const {
        return static_cast<PLINT>(std::lround(points * px_per_pt_ * kDeviceMmPerPixel * 1000));
    }

    const Figure& fig_;
    double px_per_pt_;
    double width_pt_ = 1;
};

struct LegendEntry {
    std::string label, color;
    double alpha;
};

// Only labelled histograms, lines and scatters get an entry, in item order. A line shows its
// marker face when one is set. A scatter's swatch is at least 0.6 opaque.
std::vector<LegendEntry> legend_entries(const Axes& axes) {
    std::vector<LegendEntry> out;
    for (const auto& item : axes.items) {
        if (const auto* h = std::get_if<Histogram>(&item); h && !h->label.empty())
            out.push_back({h->label, h->color, h->alpha});
        else if (const auto* l = std::get_if<Line>(&item); l && !l->label.empty())
            out.push_back({l->label, l->marker_face.empty() ? l->color : l->marker_face, 1.0});
        else if (const auto* s = std::get_if<Scatter>(&item); s && !s->label.empty())
            out.push_back({s->label, s->color, std::max(s->alpha, 0.6)});
    }
    return out;
}

void draw_legend(Painter& painter, const Axes& axes, const Box& b, const Figure& fig) {
    const auto entries = legend_entries(axes);
    if (entries.empty() || axes.legend == LegendPlace::None) return;
    // Switches to whole-page coordinates so the legend can sit outside the plot area. The axes'
    // viewport is not restored, so the legend comes last for each axes.
    plvpor(0, 1, 0, 1);
    plwind(0, 1, 0, 1);
    // Rows are 14 points high and swatches are 8 points square, as page fractions: at 100 dpi and
    // 480 px a row is about 0.041.
    const double line_h = 14.0 * fig.dpi / 72.0 / fig.height_px();
    const double sw = 8.0 * fig.dpi / 72.0 / fig.width_px(), sh = 8.0 * fig.dpi / 72.0 / fig.height_px();
    // OutsideRight starts just past the box's right edge and centres vertically. Best is always
    // near the top of the box's right quarter, whatever the data.
    double x =
        axes.legend == LegendPlace::OutsideRight ? b.vx1 + 0.01 * (b.vx1 - b.vx0) : b.vx1 - 0.25 * (b.vx1 - b.vx0);
    double y = axes.legend == LegendPlace::OutsideRight ? 0.5 * (b.vy0 + b.vy1) : b.vy1 - line_h;
    painter.font(axes.tick_label_size);
    if (!axes.legend_title.empty()) {
        painter.color("black");
        // Direction (1, 0) writes horizontally, and justification 0 starts the text at x.
        plptex(x, y - line_h / 2, 1, 0, 0, axes.legend_title.c_str());
        y -= line_h;
    }
    for (const auto& e : entries) {
        painter.color(e.color, e.alpha);
        painter.fill({x, x + sw, x + sw, x}, {y - line_h / 2 - sh / 2, y - line_h / 2 - sh / 2, y - line_h / 2 + sh / 2,
                                              y - line_h / 2 + sh / 2});
        painter.color("black");
        plptex(x + 1.6 * sw, y - line_h / 2, 1, 0, 0, e.label.c_str());
        y -= line_h;
    }
}

Box layout_box(bool any_twin, bool outside_legend) {
    // Space on the right for a twin's scale, and 0.18 of the page more for an outside legend.
    // Every axes gets the same box, so twins lie exactly over their root; the 0..1 window is
    // replaced by draw_figure.
    double right = any_twin ? 0.88 : 0.95;
    if (outside_legend) right -= 0.18;
    return {kMarginLeft, right, kMarginBottom, kMarginTop, 0, 1, 0, 1};
}

// The frame, ticks and numbers of one axes; a twin draws only its own scale on the right, and an
// axes with a twin leaves its right edge to it.
void draw_axes_frame(Painter& painter, const Axes& axes, bool twin, bool has_twin) {
    painter.color("black");
    painter.width(0.8);
    painter.font(axes.tick_label_size);
    // A twin draws no horizontal axis, only its right edge with ticks and upright numbers. Other
    // axes draw bottom and top with numbers below, the left edge, and the right edge only when no
    // twin claims it.
    if (twin)
        plbox("", 0, 0, "cmstv", 0, 0);
    else
        plbox("bcnst", 0, 0, has_twin ? "bnstv" : "bcnstv", 0, 0);
}

void draw_labels(Painter& painter, const Axes& axes, bool twin) {
    // Labels are 1.1 times the tick label size.
    painter.font(axes.tick_label_size * 1.1);
    if (!axes.xlabel.text.empty()) {
        painter.color(axes.xlabel.color, axes.xlabel.alpha);
        // Offsets are in character heights from the viewport edge (2.8 below, 4.0 beside, 1.2
        // above), centred along the edge.
        plmtex("b", 2.8, 0.5, 0.5, axes.xlabel.text.c_str());
    }
    if (!axes.ylabel.text.empty()) {
        painter.color(axes.ylabel.color, axes.ylabel.alpha);
        // A twin's label goes on the right, beside its own scale.
        plmtex(twin ? "r" : "l", 4.0, 0.5, 0.5, axes.ylabel.text.c_str());
    }
    if (!axes.title.empty()) {
        painter.color("black");
        plmtex("t", 1.2, 0.5, 0.5, axes.title.c_str());
    }
}

// One PLplot stream drawing into the temporary file of `target`, ended on every path: a drawing
// error leaves no open stream or output file behind. The device is handed the file's own
// (close-on-exec) descriptor and closes it at the end; the library never reads the file's name,
// whose "%n" it would take as a file-family pattern and write elsewhere.
// A plot stream drawing into a PNG image in memory: the plot device reports no write errors, so
// the image is written out afterwards, where a failed write shows with its cause.
class PlotStream {
public:
    // When no plot stream can be made, the memory stream is closed and its buffer freed before
    // throwing. Otherwise the destructor ends the stream and frees the buffer.
    explicit PlotStream(const Figure& figure) {
        // open_memstream keeps buffer_ and size_ up to date when the FILE is flushed or closed.
        std::FILE* out = open_memstream(&buffer_, &size_);
        if (!out) throw std::runtime_error("cannot open a memory stream: " + support::errno_text(errno));
        PLINT stream = 0;
        plmkstrm(&stream);
        if (stream < 0) {
            std::fclose(out);
            std::free(buffer_);
            throw std::runtime_error("cannot start a plot stream");
        }
        plsstrm(stream);
        plsdev("pngcairo");
        plsfile(out);  // closed by the plot device when the stream ends
        // Resolution in dpi and page size in pixels, so the image has width_px() x height_px()
        // pixels.
        plspage(figure.dpi, figure.dpi, figure.width_px(), figure.height_px(), 0, 0);
        plscolbg(255, 255, 255);
        plinit();
    }
    ~PlotStream() {
        // Ending the stream closes the memory stream and settles buffer_, so it must run before
        // the buffer is freed.
        end();
        std::free(buffer_);
    }
    PlotStream(const PlotStream&) = delete;
    PlotStream& operator=(const PlotStream&) = delete;

    // Ends the stream; the image's bytes.
    std::string image() {
        // The buffer and size are only final once the device has closed the FILE, so the stream
        // ends before they are read.
        end();
        return buffer_ ? std::string(buffer_, size_) : std::string();
    }

private:
    void end() {
        // Guards against a second plend1 when the destructor follows image().
        if (ended_) return;
        ended_ = true;
        plend1();
    }
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
    bool ended_ = false;
};

void draw_figure(const Figure& figure) {
    pladv(0);
    Painter painter(figure);

    bool any_twin = false, outside_legend = false;
    for (const auto& a : figure.axes) {
        any_twin = any_twin || a.twin_of >= 0;
        outside_legend = outside_legend || a.legend == LegendPlace::OutsideRight;
    }
    // Horizontal ranges are shared by an axes and its twins.
    std::vector<Range> xr(figure.axes.size()), yr(figure.axes.size());
    // Each axes' own ranges first.
    for (std::size_t i = 0; i < figure.axes.size(); ++i) data_ranges(figure.axes[i], xr[i], yr[i]);
    for (std::size_t i = 0; i < figure.axes.size(); ++i) {
        const int root = figure.axes[i].twin_of;
        if (root < 0) continue;
        // A twin's horizontal range is folded into its root, so both share one scale covering all
        // their data.
        xr[root].add(xr[i].lo);
        xr[root].add(xr[i].hi);
    }
    std::vector<Box> boxes(figure.axes.size());
    for (std::size_t i = 0; i < figure.axes.size(); ++i) {
        const Axes& a = figure.axes[i];
        const std::size_t root = a.twin_of >= 0 ? static_cast<std::size_t>(a.twin_of) : i;
        Box b = layout_box(any_twin, outside_legend);
        // x comes from the root's merged range and the root's xlim; y comes from the axes' own
        // range and ylim.
        std::tie(b.x0, b.x1) = final_limits(xr[root], figure.axes[root].xlim);
        std::tie(b.y0, b.y1) = final_limits(yr[i], a.ylim);
        if (a.aspect) apply_aspect(b, *a.aspect, figure);
        // After any aspect widening, a twin takes its root's final x limits, set earlier because
        // the root has a lower index. Any x widening from the twin's own aspect is discarded.
        if (a.twin_of >= 0) b.x0 = boxes[root].x0, b.x1 = boxes[root].x1;
        boxes[i] = b;
    }
    for (std::size_t i = 0; i < figure.axes.size(); ++i) {
        const Axes& a = figure.axes[i];
        const Box& b = boxes[i];
        // Axes are drawn in index order, so twins lie over their root. Items come before the
        // frame, so ticks and edges stay on top.
        plvpor(b.vx0, b.vx1, b.vy0, b.vy1);
        plwind(b.x0, b.x1, b.y0, b.y1);
        for (const auto& item : a.items) painter.draw(item, b);
        bool has_twin = false;
        for (const auto& other : figure.axes) has_twin = has_twin || other.twin_of == static_cast<int>(i);
        draw_axes_frame(painter, a, a.twin_of >= 0, has_twin);
        draw_labels(painter, a, a.twin_of >= 0);
        draw_legend(painter, a, b, figure);
    }
}

// Whether `image` is a whole PNG: its signature first and its end chunk last.
bool is_complete_png(const std::string& image) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    static const unsigned char end_chunk[12] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
    const auto* bytes = reinterpret_cast<const unsigned char*>(image.data());
    // The size test comes first, so both comparisons stay inside the buffer; an empty or truncated
    // image fails.
    return image.size() >= sizeof(signature) + sizeof(end_chunk) && std::equal(signature, signature + 8, bytes) &&
           std::equal(end_chunk, end_chunk + 12, bytes + image.size() - sizeof(end_chunk));
}

}  // namespace

DataLimits automatic_limits(const Axes& axes) {
    // The same range and margin rules as draw_figure, for one axes alone: no twin merging and no
    // aspect widening.
    Range x, y;
    data_ranges(axes, x, y);
    DataLimits out{};
    std::tie(out.x0, out.x1) = final_limits(x, axes.xlim);
    std::tie(out.y0, out.y1) = final_limits(y, axes.ylim);
    return out;
}

void emit_figure(const FigureSink& sink, Figure figure, const std::string& path) {
    // An empty std::function tests false, so render_png is the default.
    if (sink)
        sink(std::move(figure), path);
    else
        render_png(figure, path);
}

std::string png_image(const Figure& figure) {
    // Checked before the lock, so no stream is opened for an empty figure.
    if (figure.axes.empty()) throw std::invalid_argument("a figure needs at least one axes to be drawn");
    std::string image;
    {
        // The lock is held only while PLplot draws; the PNG check runs after it is released.
        std::lock_guard<std::mutex> lock(g_plplot_mutex);
        PlotStream stream(figure);
        draw_figure(figure);
        image = stream.image();
    }
    if (!is_complete_png(image)) throw std::runtime_error("the plot device did not draw a whole PNG image");
    return image;
}

void render_png(const Figure& figure, const std::string& path) {
    // The image is complete before the target file is opened, so a drawing error stops before any
    // file work.
    const std::string image = png_image(figure);
    support::AtomicFile target(path);
    target.write(image);
    target.commit();
}

std::pair<int, int> png_size(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[24] = {};
    // The first 24 bytes hold the signature, the first chunk's length and type, then width and
    // height.
    if (!in.read(reinterpret_cast<char*>(h), sizeof(h))) throw std::runtime_error(path + ": too short for a PNG file");
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!std::equal(signature, signature + 8, h) || std::string(reinterpret_cast<char*>(h + 12), 4) != "IHDR")
        throw std::runtime_error(path + ": not a PNG file");
    // Header integers are big-endian; width and height follow the chunk type.
    auto be32 = [&](int o) { return (h[o] << 24) | (h[o + 1] << 16) | (h[o + 2] << 8) | h[o + 3]; };
    return {be32(16), be32(20)};
}

}  // namespace plot
