// What the controls cost on the user-interface thread: a layout and a paint of a 50-tab control
// (done on every mouse move that changes the hovered tab, every scroll step and drag step), a
// dark-style hit test (every mouse move), and a skinned bar's paint.
#include "SkinnedScrollBar.h"
#include "TabStripComplex.h"

#include "platform/BenchmarkUsage.h"

#include <benchmark/benchmark.h>

#include <QApplication>

namespace {

void FillTabs(TabStrip& ctrl, int count) {
    for (int i = 0; i < count; ++i) ctrl.AddTab(nullptr, QStringLiteral("Tab %1").arg(i), -1);
}

void BM_LayoutAndPaint50Tabs(benchmark::State& state) {
    TabStripComplex ctrl;
    ctrl.Create(nullptr, QRect(0, 0, 1200, 80), 1, false);
    ctrl.SetStyle(&ctrl.styleDarkClientDark);
    ctrl.SetScrollMode(state.range(0) != 0);
    FillTabs(ctrl, 50);
    for (auto _ : state) {
        ctrl.RecalcLayout(false);
        benchmark::DoNotOptimize(ctrl.RenderImage());
    }
    state.SetLabel(state.range(0) ? "scroll mode" : "shrink mode");
}
BENCHMARK(BM_LayoutAndPaint50Tabs)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DarkHitTest50Tabs(benchmark::State& state) {
    TabStripComplex ctrl;
    ctrl.Create(nullptr, QRect(0, 0, 1200, 80), 1, false);
    ctrl.SetStyle(&ctrl.styleDarkClientDark);
    FillTabs(ctrl, 50);
    ctrl.Refresh(false);
    const SRect area = ctrl.GetTabsAreaRect();
    int x = area.left;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ctrl.GetBehaviorInterface()->HitTest(&ctrl, &ctrl.GetService(),
                                                                     QPoint(x, (area.top + area.bottom) / 2)));
        x = x + 7 < area.right ? x + 7 : area.left;
    }
}
BENCHMARK(BM_DarkHitTest50Tabs)->Unit(benchmark::kMicrosecond);

void BM_SkinnedBarPaint(benchmark::State& state) {
    QImage skin(144, 48, QImage::Format_RGB32);
    skin.fill(QColor(90, 90, 90));
    CSkinnedScrollBar bar(Qt::Vertical);
    bar.SetSkinBitmap(skin);
    bar.resize(16, 600);
    SScrollInfo info;
    info.max = 9999;
    info.page = 40;
    info.pos = 5000;
    bar.SetScrollInfo(info, kScrollInfoAll, false);
    for (auto _ : state) benchmark::DoNotOptimize(bar.RenderImage());
}
BENCHMARK(BM_SkinnedBarPaint)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (const int exitCode = platform::CheckBenchmarkOptions(argc, argv); exitCode >= 0) return exitCode;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
