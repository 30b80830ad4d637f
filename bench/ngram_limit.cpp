// The floor under the text cores on this machine: the n-gram stream of a
// corpus (the cores' own cutter) counted into one bare open-addressing map
// (Boost's flat map, short n-grams packed into one 64-bit word as the cores
// do, a multiply-fold hash with fixed keys), on one thread. No per-document
// work, no keyed hashing of long n-grams, no rows. Prints the time per
// n-gram occurrence.
//
//   ngram_limit FILE ANALYZER NGRAM_MIN NGRAM_MAX
//
// FILE holds one document per line ("\n" inside documents escaped away by
// the caller).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/text/keyed_hash.hpp"
#include "core/text/tokenize.hpp"

namespace {

struct FoldHash {
    using is_avalanching = std::true_type;
    std::size_t operator()(std::uint64_t x) const noexcept {
        return vesk::hash_detail::fold_mul(x ^ 0x243F6A8885A308D3ull, 0x9E3779B97F4A7C15ull);
    }
};

struct StringHash {
    std::size_t operator()(std::string_view s) const noexcept { return vesk::ngram_hash(s); }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s FILE ANALYZER NGRAM_MIN NGRAM_MAX\n", argv[0]);
        return 2;
    }
    const bool char_wb = std::string_view(argv[2]) == "char_wb";
    const std::uint64_t lo = std::stoull(argv[3]);
    const std::uint64_t hi = std::stoull(argv[4]);
    std::vector<std::string> docs;
    {
        std::ifstream in(argv[1]);
        for (std::string line; std::getline(in, line);) docs.push_back(char_wb ? " " + line + " " : line);
    }
    double best = 1e30;
    std::uint64_t occurrences = 0;
    std::size_t distinct = 0;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        boost::unordered_flat_map<std::uint64_t, std::uint32_t, FoldHash> small;
        boost::unordered_flat_map<std::string, std::uint32_t, StringHash> large;
        vesk::NgramCutter cutter;
        occurrences = 0;
        for (const std::string& d : docs) {
            cutter.cut(d, lo, hi, [&](std::string_view g) {
                ++occurrences;
                if (g.size() <= 7) {
                    ++small[vesk::pack_bytes(g.data(), g.size()) | (std::uint64_t(g.size()) << 56)];
                } else {
                    ++large[std::string(g)];
                }
            });
        }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        best = std::min(best, s);
        distinct = small.size() + large.size();
    }
    std::printf("{\"seconds\": %.6f, \"occurrences\": %llu, \"distinct\": %zu, \"ns_per_occurrence\": %.2f}\n", best,
                static_cast<unsigned long long>(occurrences), distinct, best * 1e9 / static_cast<double>(occurrences));
    return 0;
}
