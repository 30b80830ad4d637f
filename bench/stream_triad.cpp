// STREAM-like triad a[i] = b[i] + s * c[i] over arrays far larger than the
// caches; prints the best of several passes in GB/s, counting 3 x 4 bytes
// moved per element (write-allocate traffic not counted, as STREAM does).
// Build: g++ -O2 -fopenmp bench/stream_triad.cpp -o build/stream_triad
// Run:   taskset -c 6 build/stream_triad      (one core)
//        build/stream_triad                    (all cores, OMP_NUM_THREADS)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (std::size_t(1) << 26);  // 256 MiB each
    std::vector<float> a(n), b(n), c(n);
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < n; ++i) { a[i] = 0.0f; b[i] = 1.0f; c[i] = 2.0f; }
    double best = 0.0;
    for (int pass = 0; pass < 10; ++pass) {
        const float s = 3.0f + static_cast<float>(pass);
        const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel for schedule(static)
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double gbs = 3.0 * 4.0 * static_cast<double>(n) / sec / 1e9;
        if (gbs > best) best = gbs;
    }
    std::printf("triad: %.1f GB/s (best of 10, %zu floats per array, check %g)\n", best, n, static_cast<double>(a[n / 2]));
    return 0;
}
