// Cost of producing one sample's picture, against the floor of copying the output buffer once.
// Compares our production, the literal per-pixel mapping and libswscale's point scaler (the
// peer a developer would reach for: RGB24 to BGR24 into the centred rectangle), then prints one
// line per case with each median divided by the floor's median of the same run.
#include <benchmark/benchmark.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchmarks/letterbox/median_reporter.h"
#include "filter/video_format.h"
#include "picture/letterbox.h"

namespace {

struct Case {
    int32_t w, h, outW, outH;
};

const Case kCases[] = {
    {1980, 1080, 1980, 1080}, {1920, 1080, 1980, 1080}, {640, 480, 1980, 1080},
    {3960, 2160, 1980, 1080}, {1, 1, 1980, 1080},       {1980, 1080, 640, 480},
};

std::string CaseName(const Case& c) {
    return std::to_string(c.w) + "x" + std::to_string(c.h) + "->" + std::to_string(c.outW) + "x" +
           std::to_string(c.outH);
}

struct Buffers {
    std::vector<uint8_t> frame;
    std::vector<uint8_t> out;
    std::vector<uint8_t> floorSource;
    qz::SourcePicture src{};
    qz::OutputPicture picture{};

    explicit Buffers(const Case& c)
        : frame(size_t(c.w) * c.h * 3),
          out(qz::ImageSize(c.outW, c.outH)),
          floorSource(out.size(), 0x3C) {
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = uint8_t(i * 2654435761u >> 24);
        }
        src = {frame.data(), uint32_t(frame.size()), c.w, c.h};
        picture = {out.data(), out.size(), c.outW, c.outH, qz::ImageStride(c.outW)};
    }
};

qz::Letterbox Box(const Case& c) {
    qz::Letterbox b{};
    qz::ComputeLetterbox(c.outW, c.outH, c.w, c.h, &b.scale, &b.xOffset, &b.yOffset);
    return b;
}

void Floor(benchmark::State& state, Case c) {
    Buffers b(c);
    for (auto _ : state) {
        std::memcpy(b.out.data(), b.floorSource.data(), b.out.size());
        benchmark::ClobberMemory();
    }
}

void Ours(benchmark::State& state, Case c) {
    Buffers b(c);
    qz::PictureMapper mapper;
    for (auto _ : state) {
        qz::Letterbox box{};
        qz::ComputeLetterbox(c.outW, c.outH, c.w, c.h, &box.scale, &box.xOffset, &box.yOffset);
        if (mapper.Render(box, b.src, b.picture) != qz::Status::kOk) {
            state.SkipWithError("Render failed");
            break;
        }
        benchmark::ClobberMemory();
    }
}

void Literal(benchmark::State& state, Case c) {
    Buffers b(c);
    for (auto _ : state) {
        qz::Letterbox box{};
        qz::ComputeLetterbox(c.outW, c.outH, c.w, c.h, &box.scale, &box.xOffset, &box.yOffset);
        qz::MapPictureLiteral(box, b.src, b.picture);
        benchmark::ClobberMemory();
    }
}

// The borders are blacked once, outside the loop: the peer is timed on the rectangle alone.
void Swscale(benchmark::State& state, Case c) {
    Buffers b(c);
    const qz::Letterbox box = Box(c);
    const int rectW = std::min<int>(c.outW, int(std::lround(box.scale * c.w)));
    const int rectH = std::min<int>(c.outH, int(std::lround(box.scale * c.h)));
    const int left = (c.outW - rectW) / 2;
    const int top = (c.outH - rectH) / 2;
    SwsContext* ctx = sws_getContext(c.w, c.h, AV_PIX_FMT_RGB24, rectW, rectH, AV_PIX_FMT_BGR24,
                                     SWS_POINT, nullptr, nullptr, nullptr);
    if (ctx == nullptr) {
        state.SkipWithError("sws_getContext failed");
        return;
    }
    std::memset(b.out.data(), 0, b.out.size());
    const uint8_t* srcPlanes[4] = {b.frame.data(), nullptr, nullptr, nullptr};
    const int srcStrides[4] = {3 * c.w, 0, 0, 0};
    uint8_t* dstPlanes[4] = {b.out.data() + size_t(top) * b.picture.stride + size_t(left) * 3,
                             nullptr, nullptr, nullptr};
    const int dstStrides[4] = {int(b.picture.stride), 0, 0, 0};
    for (auto _ : state) {
        sws_scale(ctx, srcPlanes, srcStrides, 0, c.h, dstPlanes, dstStrides);
        benchmark::ClobberMemory();
    }
    sws_freeContext(ctx);
}

}  // namespace

int main(int argc, char** argv) {
    using Fn = void (*)(benchmark::State&, Case);
    const std::pair<const char*, Fn> kinds[] = {
        {"floor", Floor}, {"ours", Ours}, {"literal", Literal}, {"swscale", Swscale}};
    for (const Case& c : kCases) {
        for (const auto& [kind, fn] : kinds) {
            benchmark::RegisterBenchmark((std::string(kind) + "/" + CaseName(c)).c_str(), fn, c)
                ->Unit(benchmark::kMicrosecond)
                ->MinTime(0.1)
                ->Repetitions(15)
                ->DisplayAggregatesOnly(true);
        }
    }
    // The repetitions of all cases run in random order, so that the floor and the productions
    // of a case share the machine's state (other load, cache) rather than each getting its own
    // stretch of time. The command line may still turn this off.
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

    const auto ratio = [&](const char* kind, const Case& c) {
        const auto floor = reporter.medians.find("floor/" + CaseName(c));
        const auto it = reporter.medians.find(std::string(kind) + "/" + CaseName(c));
        if (floor == reporter.medians.end() || it == reporter.medians.end()) {
            return std::nan("");
        }
        return it->second / floor->second;
    };
    for (const Case& c : kCases) {
        std::printf("letterbox source=%dx%d output=%dx%d ours=%.2f literal=%.2f swscale=%.2f\n",
                    c.w, c.h, c.outW, c.outH, ratio("ours", c), ratio("literal", c),
                    ratio("swscale", c));
    }
    return 0;
}
