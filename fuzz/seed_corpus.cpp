// Writes the inputs, bases and hosts of the URL conformance data into a
// libFuzzer corpus folder, one file per distinct string.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: seed_corpus <data-folder> <corpus-folder>\n";
        return 2;
    }
    const std::filesystem::path data = argv[1];
    const std::filesystem::path corpus = argv[2];
    // The set drops strings repeated within or across the two files and keeps them sorted, so the
    // same data gives the same file numbers on every run.
    std::set<std::string> seeds;

    for (const char* name : {"urltestdata.json", "toascii.json"}) {
        std::ifstream in(data / name);
        const auto cases = nlohmann::json::parse(in, nullptr, false);
        if (!cases.is_array()) {
            std::cerr << "cannot read " << (data / name) << "\n";
            return 1;
        }
        for (const auto& c : cases) {
            if (!c.is_object() || !c["input"].is_string()) {
                continue;
            }
            const std::string input = c["input"].get<std::string>();
            if (std::string(name) == "toascii.json") {
                seeds.insert("https://" + input + "/x");
                continue;
            }
            seeds.insert(input);
            if (c.contains("base") && c["base"].is_string()) {
                seeds.insert(c["base"].get<std::string>());
            }
        }
    }

    // The folder is made only after both data files have been read, so unreadable data leaves no
    // corpus folder behind.
    std::filesystem::create_directories(corpus);
    std::size_t n = 0;
    for (const auto& seed : seeds) {
        // Binary mode keeps line endings inside a seed unchanged. Names run from wpt-0, so three
        // seeds end at wpt-2 and leave n at 3, the count printed below.
        std::ofstream out(corpus / ("wpt-" + std::to_string(n++)), std::ios::binary);
        out.write(seed.data(), static_cast<std::streamsize>(seed.size()));
        if (!out) {
            std::cerr << "cannot write the corpus in " << corpus << "\n";
            return 1;
        }
    }
    std::cout << "seeded " << n << " inputs into " << corpus << "\n";
    return 0;
}
