// Cost of producing one NV12 or YUY2 picture from a frame (letterbox and conversion in one
// pass) against libyuv converting a picture of the output size alone, side by side in one
// run, then one line per case with our median divided by libyuv's.
//
// The frame holds red, green, blue in memory: libyuv's "RAW". This libyuv has no RAW (or
// RGB24) to NV12 or YUY2 function, so each peer is the fastest of its honest paths, all timed:
//   NV12: RAWToI420 (Y straight into the NV12 plane) then MergeUVPlane of the chroma;
//         or RAWToARGB and ARGBToNV12 in strips of 16 rows (the ARGB strip stays in cache).
//   YUY2: RAWToARGB and ARGBToYUY2 in strips of 16 rows.
// Our side also letterboxes (the column and row tables, the borders), which libyuv does not.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/letterbox/median_reporter.h"
#include "picture/yuv_picture.h"

namespace {

struct Case {
    int32_t w, h, outW, outH;
};

const Case kCases[] = {
    {1280, 720, 1920, 1080},
    {1920, 1080, 1920, 1080},
    {640, 480, 1920, 1080},
};

std::string CaseName(const Case& c) {
    return std::to_string(c.w) + "x" + std::to_string(c.h) + "->" + std::to_string(c.outW) + "x" +
           std::to_string(c.outH);
}

constexpr int kStrip = 16;

struct Buffers {
    std::vector<uint8_t> frame;      // the source frame
    std::vector<uint8_t> picture;    // libyuv's input: a RAW picture of the output size
    std::vector<uint8_t> y, uv;      // NV12 planes
    std::vector<uint8_t> u, v;       // I420 chroma planes
    std::vector<uint8_t> yuy2;       // YUY2 picture
    std::vector<uint8_t> argbStrip;  // 16 rows of ARGB
    qz::SourcePicture src{};
    qz::Letterbox box{};
    qz::Nv12Picture nv12{};
    qz::Yuy2Picture yuy2Picture{};
    int32_t uvW = 0, uvH = 0;

    explicit Buffers(const Case& c)
        : frame(size_t(c.w) * c.h * 3),
          picture(size_t(c.outW) * c.outH * 3),
          y(size_t(c.outW) * c.outH),
          uv(size_t((c.outW + 1) & ~1) * ((c.outH + 1) / 2)),
          u(uv.size() / 2),
          v(uv.size() / 2),
          yuy2(size_t(2 * ((c.outW + 1) & ~1)) * c.outH),
          argbStrip(size_t(c.outW) * 4 * kStrip) {
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = uint8_t(i * 2654435761u >> 24);
        }
        for (size_t i = 0; i < picture.size(); ++i) {
            picture[i] = uint8_t(i * 2246822519u >> 24);
        }
        src = {frame.data(), uint32_t(frame.size()), c.w, c.h};
        qz::ComputeLetterbox(c.outW, c.outH, c.w, c.h, &box.scale, &box.xOffset, &box.yOffset);
        uvW = (c.outW + 1) / 2;
        uvH = (c.outH + 1) / 2;
        nv12 = {y.data(), uint32_t(c.outW), uv.data(), uint32_t(2 * uvW), c.outW, c.outH};
        yuy2Picture = {yuy2.data(), uint32_t(4 * uvW), c.outW, c.outH};
    }
};

void OursNv12(benchmark::State& state, Case c) {
    Buffers b(c);
    qz::YuvMapper mapper;
    for (auto _ : state) {
        if (mapper.RenderNv12(b.box, b.src, b.nv12) != qz::Status::kOk) {
            state.SkipWithError("RenderNv12 failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

void OursYuy2(benchmark::State& state, Case c) {
    Buffers b(c);
    qz::YuvMapper mapper;
    for (auto _ : state) {
        if (mapper.RenderYuy2(b.box, b.src, b.yuy2Picture) != qz::Status::kOk) {
            state.SkipWithError("RenderYuy2 failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

void LibyuvNv12ViaI420(benchmark::State& state, Case c) {
    Buffers b(c);
    for (auto _ : state) {
        libyuv::RAWToI420(b.picture.data(), 3 * c.outW, b.y.data(), c.outW, b.u.data(), b.uvW,
                          b.v.data(), b.uvW, c.outW, c.outH);
        libyuv::MergeUVPlane(b.u.data(), b.uvW, b.v.data(), b.uvW, b.uv.data(), 2 * b.uvW, b.uvW,
                             b.uvH);
        benchmark::ClobberMemory();
    }
}

void LibyuvNv12ViaArgb(benchmark::State& state, Case c) {
    Buffers b(c);
    for (auto _ : state) {
        for (int32_t y = 0; y < c.outH; y += kStrip) {
            const int rows = std::min(kStrip, c.outH - y);
            libyuv::RAWToARGB(b.picture.data() + size_t(y) * 3 * c.outW, 3 * c.outW,
                              b.argbStrip.data(), 4 * c.outW, c.outW, rows);
            libyuv::ARGBToNV12(b.argbStrip.data(), 4 * c.outW, b.y.data() + size_t(y) * c.outW,
                               c.outW, b.uv.data() + size_t(y / 2) * 2 * b.uvW, 2 * b.uvW, c.outW,
                               rows);
        }
        benchmark::ClobberMemory();
    }
}

void LibyuvYuy2ViaArgb(benchmark::State& state, Case c) {
    Buffers b(c);
    for (auto _ : state) {
        for (int32_t y = 0; y < c.outH; y += kStrip) {
            const int rows = std::min(kStrip, c.outH - y);
            libyuv::RAWToARGB(b.picture.data() + size_t(y) * 3 * c.outW, 3 * c.outW,
                              b.argbStrip.data(), 4 * c.outW, c.outW, rows);
            libyuv::ARGBToYUY2(b.argbStrip.data(), 4 * c.outW,
                               b.yuy2.data() + size_t(y) * 4 * b.uvW, 4 * b.uvW, c.outW, rows);
        }
        benchmark::ClobberMemory();
    }
}

}  // namespace

int main(int argc, char** argv) {
    using Fn = void (*)(benchmark::State&, Case);
    const std::pair<const char*, Fn> kinds[] = {
        {"ours-nv12", OursNv12},
        {"libyuv-nv12-i420", LibyuvNv12ViaI420},
        {"libyuv-nv12-argb", LibyuvNv12ViaArgb},
        {"ours-yuy2", OursYuy2},
        {"libyuv-yuy2-argb", LibyuvYuy2ViaArgb},
    };
    for (const Case& c : kCases) {
        for (const auto& [kind, fn] : kinds) {
            benchmark::RegisterBenchmark((std::string(kind) + "/" + CaseName(c)).c_str(), fn, c)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.1)
                ->Repetitions(15)
                ->DisplayAggregatesOnly(true);
        }
    }
    // Random interleaving, so that both sides of a ratio share the machine's state.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = int(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) {
        return 1;
    }
    qz_bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto median = [&](const std::string& kind, const Case& c) {
        const auto it = reporter.medians.find(kind + "/" + CaseName(c));
        return it == reporter.medians.end() ? std::nan("") : it->second;
    };
    for (const Case& c : kCases) {
        const double nv12Peer =
            std::fmin(median("libyuv-nv12-i420", c), median("libyuv-nv12-argb", c));
        std::printf("yuv source=%dx%d output=%dx%d nv12/libyuv=%.2f yuy2/libyuv=%.2f\n", c.w, c.h,
                    c.outW, c.outH, median("ours-nv12", c) / nv12Peer,
                    median("ours-yuy2", c) / median("libyuv-yuy2-argb", c));
    }
    return 0;
}
