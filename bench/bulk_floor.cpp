// The floor under World.getPositions: the positions of N bodies read from
// the engine into one array by a C++ loop over their handles, beside a
// memcpy of the same bytes, each at its fastest.
//
//   bulk_floor N   prints "engine_us E" and "memcpy_us M"
#include <ode/ode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    dInitODE2(0);
    dWorldID world = dWorldCreate();
    std::vector<dBodyID> bodies(n);
    for (dBodyID& b : bodies) b = dBodyCreate(world);
    std::vector<double> out(3 * n), source(3 * n, 1.0), copy(3 * n);
    double engine = 1e300, memcpy_time = 1e300;
    using clock = std::chrono::steady_clock;
    for (int round = 0; round < 2000; ++round) {
        auto t0 = clock::now();
        for (int i = 0; i < n; ++i) std::copy_n(dBodyGetPosition(bodies[i]), 3, &out[3 * i]);
        auto t1 = clock::now();
        std::memcpy(copy.data(), source.data(), 3 * n * sizeof(double));
        auto t2 = clock::now();
        engine = std::min(engine, std::chrono::duration<double, std::micro>(t1 - t0).count());
        memcpy_time = std::min(memcpy_time, std::chrono::duration<double, std::micro>(t2 - t1).count());
    }
    std::printf("engine_us %.3f\nmemcpy_us %.3f\n", engine, memcpy_time);
    dCloseODE();
}
