// Parse cost of URLs: prints, for each set of inputs, the time of one parse
// in nanoseconds in the fastest of several runs (the one that other work on
// the machine disturbed least). Built and run by bench/url/run.
#include "engine/url.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Set {
    const char* name;
    std::vector<std::string> inputs;
};

double ns_per_parse(const Set& set, int iterations, std::size_t& sink) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i)
        for (const auto& input : set.inputs)
            if (auto url = dovrin::parse_url(input)) sink += url->host.size();
    const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count() / (static_cast<double>(iterations) * static_cast<double>(set.inputs.size()));
}

}  // namespace

int main() {
    const Set sets[] = {
        {"ascii_hosts",
         {"http://127.0.0.1:4100/api/v1/users?q=1", "http://localhost:4100/api/v1/", "https://api.example.com/api/v1/items/7",
          "https://Sub.Domain.Example.ORG:8443/a/b/../c?d#e", "http://xn--6qqa088eba/api/v1/x"}},
        {"other_scripts",
         {"http://你好你好/api/v1/x", "https://Bücher.example:8443/a", "http://Ｇｏ.com/", "http://مثال.إختبار/"}},
    };
    std::size_t sink = 0;
    for (const auto& set : sets) {
        std::vector<double> runs;
        for (int r = 0; r < 7; ++r) runs.push_back(ns_per_parse(set, 20000, sink));
        std::printf("%s %.1f\n", set.name, *std::min_element(runs.begin(), runs.end()));
    }
    return sink == 0 ? 1 : 0;
}
