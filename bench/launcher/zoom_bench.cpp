// What one Ctrl+wheel step costs the window's thread: the zoom handler's call with a new factor,
// over the till's real preferences file in a scratch data folder (a real disk, real fsyncs).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "preferences.hpp"
#include "zoom.hpp"

namespace {

void BM_ZoomStep(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "quillora-bench-zoom";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    ::setenv("APPDATA", dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const auto file = dir / "preferencias.json";
    std::ofstream(file) << R"({"impresora": "Caja", "zoom": 1.1})";
    {
        quillora::TillPreferences preferences(file);
        quillora::MainWindowZoom zoom(preferences);
        int step = 0;
        for (auto _ : state) {
            zoom.changed(1.0 + 0.1 * (++step % 10));
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZoomStep)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
