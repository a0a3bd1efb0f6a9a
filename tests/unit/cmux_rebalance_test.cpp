/*
 * Runs the cmux column and row balancing against an in-memory workspace, with its waits on a fake
 * clock. FakeColumns backs the read and the resize callback with one shared vector of widths: a
 * resize changes it and the next read shows the result, which is how the loop learns that a border
 * has moved. The tests compare the recorded resizes, the number of reads, the elapsed fake time
 * and the captured log.
 */
#include "zembrel/backends/cmux/rebalance.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "zembrel/support/clock.hpp"
#include "zembrel/support/errors.hpp"

namespace zembrel::backends::cmux {
namespace {

struct Resize {
    std::string ref;
    std::string direction;
    long long amount;
    bool operator==(const Resize&) const = default;
};

// A row of side-by-side columns, one pane each ("p:0", "p:1", ...), that cmux lays out at
// `cell_points` points per cell. With `obey`, a resize moves the border by the amount in cells.
struct FakeColumns {
    explicit FakeColumns(std::vector<int> widths_, double cell_points_ = 7, bool obey_ = true)
        : widths(std::move(widths_)), cell_points(cell_points_), obey(obey_) {}
    std::vector<int> widths;
    double cell_points;
    bool obey;
    int reads = 0;
    std::vector<Resize> resizes;

    PaneList read() {
        ++reads;
        PaneList panes = PaneList::array();
        double x = 0;
        for (std::size_t i = 0; i < widths.size(); ++i) {
            PaneList pane = {{"ref", "p:" + std::to_string(i)}, {"columns", widths[i]}, {"pixel_frame", {{"x", x}}}};
            if (i == 0 && cell_points != 0) pane["cell_width_points"] = cell_points;
            panes.push_back(pane);
            // Leaves a gap of one point between panes. The factor stays 7 whatever `cell_points`
            // is, so the left edges still rise from pane to pane when the cell size is withheld.
            x += widths[i] * 7.0 + 1;
        }
        return {{"panes", panes}};
    }

    // Turns points back into cells, so 329 points at 7 per cell are 47 cells, and takes them from
    // the neighbour on the side the pane grows towards; the total width stays the same. The pane
    // must have a neighbour on that side, and the cell size must not be 0.
    void resize(const std::string& ref, const std::string& direction, long long amount) {
        resizes.push_back({ref, direction, amount});
        if (!obey) return;
        const std::size_t i = std::stoul(ref.substr(2));
        const int cells = static_cast<int>(std::lround(static_cast<double>(amount) / cell_points));
        const std::size_t other = direction == "right" ? i + 1 : i - 1;
        widths[i] += cells;
        widths[other] -= cells;
    }

    // Both callbacks hold a pointer to this object, so it must outlive them and stay in place.
    ReadPaneList reader() {
        return [this] { return read(); };
    }
    ResizePane resizer() {
        return [this](const std::string& ref, const std::string& direction, long long amount) { resize(ref, direction, amount); };
    }
};

TEST(CmuxRebalance, TheFirstNudgeMovesTheWorstBorderByItsWholeError) {
    struct Case {
        const char* name;
        std::vector<int> widths;
        std::vector<Resize> first;  // empty: nothing is resized
    };
    // Each column aims at an equal share in whole cells. For 100/30/30 the share of 160 is 53, so
    // the first border is 47 cells too far right, and 47 * 7 is 329 points. 84/80 is off by 2
    // cells and stays, while 86/80 is off by 3 and moves by 21 points. In 50/80/50 both borders
    // are off by 10.
    const std::vector<Case> cases{
        {"100/30/30: the second column grows left by 47 cells", {100, 30, 30}, {{"p:1", "left", 329}}},
        {"81/80 is within tolerance", {81, 80}, {}},
        {"84/80 is within tolerance", {84, 80}, {}},
        {"86/80: the second column grows left", {86, 80}, {{"p:1", "left", 21}}},
        {"80/86: the first column grows right", {80, 86}, {{"p:0", "right", 21}}},
        {"50/80/50: the first border wins the tie", {50, 80, 50}, {{"p:0", "right", 70}}},
        {"one column", {160}, {}},
    };
    clock::FakeClock clock;
    for (const Case& c : cases) {
        FakeColumns ws(c.widths, 7, false);
        rebalance_columns(ws.reader(), ws.resizer(), {.clock = &clock});
        // A workspace that ignores resizes gets exactly one.
        EXPECT_EQ(ws.resizes, c.first) << c.name;
        if (c.first.empty()) {
            EXPECT_EQ(ws.reads, 1) << c.name;
        }
    }
}

TEST(CmuxRebalance, ColumnsThatFollowTheResizesEndEven) {
    clock::FakeClock clock;
    FakeColumns ws({100, 30, 30});
    rebalance_columns(ws.reader(), ws.resizer(), {.clock = &clock});
    // The first resize gives 53/77/30. The second border then sits at 130 instead of 106, so the
    // third column grows left by 24 cells, or 168 points. 160 does not divide by three, so one
    // column keeps the spare cell.
    EXPECT_EQ(ws.widths, (std::vector<int>{53, 53, 54}));
    EXPECT_EQ(ws.resizes, (std::vector<Resize>{{"p:1", "left", 329}, {"p:2", "left", 168}}));
}

TEST(CmuxRebalance, NoCellSizeMeansNoResize) {
    clock::FakeClock clock;
    FakeColumns ws({100, 30}, 0);
    rebalance_columns(ws.reader(), ws.resizer(), {.clock = &clock});
    EXPECT_TRUE(ws.resizes.empty());
    EXPECT_EQ(ws.reads, 1);
}

TEST(CmuxRebalance, ALoopThatKeepsFindingWorkStopsAfterEightResizes) {
    clock::FakeClock clock;
    FakeColumns ws({100, 30});
    int reads = 0;
    // Every read shows another, still uneven, size: the loop never converges on its own.
    const ReadPaneList restless = [&] {
        // The first width flips between 101 and 100, so every wait sees a change and the loop goes
        // on. The resizer below only logs its calls, which leaves the cap as the one thing that
        // ends the loop.
        ws.widths = {100 + (++reads % 2), 30};
        return ws.read();
    };
    rebalance_columns(restless, [&](const std::string& r, const std::string& d, long long a) { ws.resizes.push_back({r, d, a}); },
                      {.clock = &clock});
    EXPECT_EQ(ws.resizes.size(), 8U);
}

TEST(CmuxRebalance, AFailedResizeIsANonFatalWarningInTheColumnLoopButPassesEqualize) {
    testing::LogCapture logs;
    clock::FakeClock clock;
    FakeColumns ws({100, 30});
    const ResizePane failing = [](const std::string&, const std::string&, long long) { throw Error("resize refused"); };
    EXPECT_NO_THROW(rebalance_columns(ws.reader(), failing, {.clock = &clock}));
    EXPECT_EQ(logs.count("_rebalance_columns failed (non-fatal)"), 1U);

    // Holds refs, sizes, target sizes and points per cell. Called directly, equalize() lets the
    // error through to its caller.
    const Measure measure = [] { return Measurement{{"a", "b"}, {100, 30}, {65, 65}, 7.0}; };
    EXPECT_THROW(equalize(measure, ROW_DIRECTIONS, failing, {.clock = &clock}), Error);
}

TEST(CmuxRebalance, EqualizeGrowsTheRowOnTheTooSmallSideOfTheWorstBorder) {
    clock::FakeClock clock;
    struct Case {
        std::vector<int> sizes;
        Resize expected;
    };
    // Rows above the worst border too tall: the pane below it grows up; too short: the one above grows down.
    for (const Case& c : {Case{{30, 10, 8}, {"mid", "up", 224}}, Case{{6, 22, 20}, {"top", "down", 160}}}) {
        std::vector<Resize> resizes;
        // A border is judged by the sum of the rows above it. With 30/10/8 against 16 each, the
        // errors are 14 and 8, so the first border moves by 14 * 16 = 224. With 6/22/20 they are
        // -10 and -4, which gives 160. The sizes never change here, so no second resize follows.
        const Measure measure = [&] { return Measurement{{"top", "mid", "low"}, c.sizes, {16, 16, 16}, 16.0}; };
        equalize(measure, ROW_DIRECTIONS,
                 [&](const std::string& r, const std::string& d, long long a) { resizes.push_back({r, d, a}); },
                 {.clock = &clock});
        EXPECT_EQ(resizes, std::vector<Resize>{c.expected});
    }
}

TEST(CmuxRebalance, AResizeCountsAsAppliedOnceTheReadSizesDiffer) {
    clock::FakeClock clock;
    const std::vector<int> before{80, 80};
    int reads = 0;
    const double start = clock.monotonic();
    EXPECT_TRUE(wait_for_resize_applied([&] { return ++reads < 5 ? before : std::vector<int>{81, 79}; }, before,
                                        {.clock = &clock}));
    // The change shows on the fifth read, yet six intervals pass: the wait lasts one interval
    // longer than the count of reads.
    EXPECT_NEAR(clock.monotonic() - start, 6 * RESIZE_APPLY_POLL_INTERVAL_SECONDS, 1e-9);
    // A reading with a different number of columns counts as a change too.
    EXPECT_TRUE(wait_for_resize_applied([] { return std::vector<int>{80}; }, before, {.clock = &clock}));
    reads = 0;
    EXPECT_FALSE(wait_for_resize_applied([&] { ++reads; return before; }, before, {.clock = &clock}));
    EXPECT_EQ(reads, RESIZE_APPLY_POLLS);
}

TEST(CmuxRebalance, SettledGeometryEndsTheWaitAtOnceAndUnsettledAfterTwentyChecks) {
    clock::FakeClock clock;
    int reads = 0;
    const double start = clock.monotonic();
    // An object without panes never counts as settled, so all polls are spent, and the wait then
    // returns without throwing.
    wait_for_settled_geometry([&] { ++reads; return PaneList::object(); }, {.clock = &clock});
    EXPECT_EQ(reads, GEOMETRY_READY_POLLS);
    EXPECT_NEAR(clock.monotonic() - start, GEOMETRY_READY_POLLS * GEOMETRY_READY_POLL_INTERVAL_SECONDS, 1e-9);
    reads = 0;
    const PaneList settled = PaneList::parse(R"({"panes": [{"pixel_frame": {"width": 700}, "cell_width_points": 7, "columns": 100}]})");
    wait_for_settled_geometry([&] { ++reads; return settled; }, {.clock = &clock});
    EXPECT_EQ(reads, 1);
}

TEST(CmuxRebalance, EagerCorrectionSizesColumnsToTheLayoutThenLeavesOneColumnWorkspacesAlone) {
    testing::LogCapture logs;
    clock::FakeClock clock;
    const layouts::RoleMap<layouts::PaneRect> rects{{"chief", {0, 0, 0.25, 1}}, {"planner", {0.25, 0, 0.75, 1}}};
    FakeColumns ws({80, 80});
    int selects = 0;
    // Surfaces are named after the pane refs of the fake.
    const auto read = [&] {
        PaneList data = ws.read();
        // The braces make an array with one element. The role map passed below is keyed by these
        // surface names, which ties each fake pane to the rect of its role: of 160 cells, 40 and
        // 120.
        for (std::size_t i = 0; i < data["panes"].size(); ++i) data["panes"][i]["surface_refs"] = {"s:" + std::to_string(i)};
        return data;
    };
    rebalance_eager([&] { ++selects; }, read, ws.resizer(), {{"s:0", "chief"}, {"s:1", "planner"}}, rects, {.clock = &clock});
    EXPECT_EQ(selects, 1);
    EXPECT_EQ(ws.widths, (std::vector<int>{40, 120}));
    EXPECT_EQ(logs.count("non-fatal"), 0U);

    FakeColumns single({160});
    rebalance_eager([] {}, single.reader(), single.resizer(), {}, rects, {.clock = &clock});
    // The fake's frames carry no width, so the geometry wait runs through all its polls. The equal
    // count shows that a single column costs no further read.
    EXPECT_EQ(single.reads, GEOMETRY_READY_POLLS);
    EXPECT_TRUE(single.resizes.empty());

    // The frame is an array where an object is needed. The resulting error must end in one warning
    // and not reach the caller.
    const ReadPaneList broken = [] { return PaneList::parse(R"({"panes": [{"pixel_frame": []}]})"); };
    rebalance_eager([] {}, broken, ws.resizer(), {}, rects, {.clock = &clock});
    EXPECT_EQ(logs.count("_rebalance_eager failed (non-fatal)"), 1U);
}

}  // namespace
}  // namespace zembrel::backends::cmux
