// Parse throughput over the conformance inputs, and the cost of the reads the
// launcher makes on every navigation.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "url/url.hpp"

namespace {

// An empty base means the input is parsed alone. The base is kept already parsed, so the timed
// loops pay only for parsing the input.
struct Case {
    std::string input;
    std::optional<url::Url> base;
};

// Every case of the conformance data whose base (if any) parses.
const std::vector<Case>& wpt_cases() {
    // The static initialiser reads the file once, on the first call, and later calls return the
    // same vector. Callers fetch it before their timed loops, so file reading and JSON parsing
    // stay out of the measurements.
    static const std::vector<Case> cases = [] {
        std::vector<Case> out;
        std::ifstream in(std::string(QUILLORA_WPT_URL_DIR) + "/urltestdata.json");
        // The false argument turns off exceptions: a missing or malformed file gives a discarded
        // value, which is not an array and so ends the run below.
        const auto data = nlohmann::json::parse(in, nullptr, false);
        if (!data.is_array()) {
            std::cerr << "cannot read urltestdata.json in " << QUILLORA_WPT_URL_DIR << "\n";
            std::exit(1);
        }
        for (const auto& c : data) {
            if (!c.is_object()) {
                continue;
            }
            Case item{c["input"].get<std::string>(), std::nullopt};
            if (!c["base"].is_null()) {
                auto base = url::parse(c["base"].get<std::string>());
                // A case whose base is refused is dropped whole, because timing its input without
                // the base would measure a different parse.
                if (!base) {
                    continue;
                }
                item.base = *base;
            }
            out.push_back(std::move(item));
        }
        return out;
    }();
    return cases;
}

void BM_ParseWptInputs(benchmark::State& state) {
    const auto& cases = wpt_cases();
    std::size_t bytes = 0;
    for (const auto& c : cases) {
        bytes += c.input.size();
    }
    for (auto _ : state) {
        for (const auto& c : cases) {
            // The pointer refers to the base inside the static vector, so no Url is copied per
            // parse; null means no base.
            auto result = url::parse(c.input, c.base ? &*c.base : nullptr);
            benchmark::DoNotOptimize(result);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * cases.size()));
    // Only input bytes count, not those of the bases: two inputs of 10 and 30 bytes over 5
    // iterations report 200 bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ParseWptInputs);

void BM_ParseOne(benchmark::State& state, const char* input) {
    for (auto _ : state) {
        auto result = url::parse(input);
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ParseOne, launcher_address, "http://127.0.0.1:8788/");
BENCHMARK_CAPTURE(BM_ParseOne, typical_https,
                  "https://user@www.Example.com/a/b/../c/index.html?q=1&r=%20#frag");
// The literal is split because a hex escape takes every hex digit after it: joined, the "c" of
// "cher" would become part of \xBC.
BENCHMARK_CAPTURE(BM_ParseOne, idna_host,
                  "https://b\xC3\xBC"
                  "cher.example/");
BENCHMARK_CAPTURE(BM_ParseOne, ipv6_host, "http://[2001:db8::1]:8788/");

// What a navigation check reads: scheme and host of an already parsed URL.
void BM_SchemeHostAccess(benchmark::State& state) {
    std::vector<url::Url> urls;
    for (const auto& c : wpt_cases()) {
        // Parsing happens before the timed loop, and inputs that fail are left out, so the item
        // count below uses urls.size() and not the number of cases.
        auto u = url::parse(c.input, c.base ? &*c.base : nullptr);
        if (u) {
            urls.push_back(*u);
        }
    }
    std::size_t local = 0;
    for (auto _ : state) {
        for (const auto& u : urls) {
            // The host is read only when the scheme is http, so other URLs cost a single
            // comparison. A URL without a host compares unequal.
            const bool is_local = u.scheme() == "http" && u.host() == "127.0.0.1";
            local += is_local ? 1 : 0;
        }
        // The running total is handed over after each pass so that the optimiser cannot discard
        // the reads.
        benchmark::DoNotOptimize(local);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * urls.size()));
}
BENCHMARK(BM_SchemeHostAccess);

void BM_CopyUrl(benchmark::State& state) {
    // Parsed once outside the loop, so only the copy and the destruction of each Url are timed.
    const auto u = url::parse("https://user@www.example.com:8443/a/b/c/index.html?q=1#frag");
    for (auto _ : state) {
        url::Url copy = *u;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyUrl);

}  // namespace

BENCHMARK_MAIN();
