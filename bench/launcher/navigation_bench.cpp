// Cost of one navigation decision: the allow path (a few byte comparisons) and a refusal by
// host, which hands the address to the desktop. The desktop's folders point at an empty one, so
// nothing handles the address and no browser opens; each refusal also pays for that failed
// look-up and one launcher-log line, as it would on a machine without a browser.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "navigation.hpp"

namespace {

url::Url parsed(std::string_view text) {
    return *url::parse(text);
}

void BM_NavigationAllowed(benchmark::State& state) {
    const url::Url target = parsed("http://127.0.0.1:8788/mesas?mesa=3");
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillora::navigation_filter(target));
    }
}
BENCHMARK(BM_NavigationAllowed);

void BM_NavigationRefusedByHost(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "quillora-bench-navigation";
    ::setenv("APPDATA", dir.c_str(), 1);
    for (const char* name :
         {"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
        ::setenv(name, dir.c_str(), 1);
    }
    const url::Url target = parsed("https://127.0.0.2/docs");
    for (auto _ : state) {
        benchmark::DoNotOptimize(quillora::navigation_filter(target));
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NavigationRefusedByHost);

}  // namespace

BENCHMARK_MAIN();
