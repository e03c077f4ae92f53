// Parses and writes the same documents with SwJsonDocument, nlohmann-json and RapidJSON (DOM):
// one large generated configuration-like file, a 3 MB deeply nested document, the deployment's
// own configuration files (deploy/, found from the source tree or the first argument) and many
// small payload-like objects. Prints each library's median time (wall clock, and the thread's
// CPU time below it) and the ratios; parsing includes dropping the document. Not run by the
// tests.

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "SwJsonDocument.h"

namespace {

// Builds one valid JSON object with a "nodes" array and a trailing "version". The fixed seed
// repeats the same number sequence on every run, so timings from separate runs of one build
// compare the same text.
std::string makeConfig(std::size_t targetBytes) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> real(-1000.0, 1000.0);
    std::uniform_int_distribution<int> integer(0, 100000);
    std::string out = "{\n  \"nodes\": [\n";
    int n = 0;
    // The size is checked before each node, so the text ends up at or above the target by up to
    // one node plus the closing lines. A target of 0 gives an empty array, which is still valid
    // JSON.
    while (out.size() < targetBytes) {
        if (n) out += ",\n";
        out += "    {\"name\": \"node_" + std::to_string(n) +
               "\", \"enabled\": " + (n % 3 ? "true" : "false") +
               ", \"port\": " + std::to_string(integer(rng)) +
               ", \"gain\": " + std::to_string(real(rng)) + ", \"topic\": \"/camera" +
               std::to_string(n % 2) + "/render/image\", \"limits\": [" +
               std::to_string(real(rng)) + ", " + std::to_string(real(rng)) + ", " +
               std::to_string(integer(rng)) +
               "], \"timing\": {\"period_frames\": " + std::to_string(integer(rng) % 30) +
               ", \"budget_ms\": " + std::to_string(real(rng)) +
               ", \"label\": \"caf\\u00e9 \\\"q\\\"\"}}";
        ++n;
    }
    out += "\n  ],\n  \"version\": 3\n}\n";
    return out;
}

// Objects inside arrays inside objects, eight levels deep, until the text reaches the target
// size: the shape of a large recorded state or a scene description rather than a flat list.
void appendNested(std::string& out, std::mt19937& rng, int depth) {
    std::uniform_int_distribution<int> integer(0, 100000);
    std::uniform_real_distribution<double> real(-1.0, 1.0);
    out += "{\"id\": " + std::to_string(integer(rng)) +
           ", \"weight\": " + std::to_string(real(rng)) + ", \"tag\": \"n" + std::to_string(depth) +
           "\", \"children\": [";
    // Depth 0 ends the recursion with an empty "children" array. A call with depth 6 writes 1 + 4
    // + 16 + ... + 4096 = 5461 objects. The generator is passed by reference, so siblings draw
    // different numbers.
    if (depth > 0) {
        for (int i = 0; i < 4; ++i) {
            if (i) out += ", ";
            appendNested(out, rng, depth - 1);
        }
    }
    out += "]}";
}

std::string makeNested(std::size_t targetBytes) {
    std::mt19937 rng(5);
    std::string out = "{\"trees\": [";
    // The target is tested only between whole trees, so the result can exceed it by nearly one
    // tree of 5461 objects. Stopping inside a tree would leave brackets open.
    for (int n = 0; out.size() < targetBytes; ++n) {
        if (n) out += ",\n";
        appendNested(out, rng, 6);
    }
    out += "]}\n";
    return out;
}

std::vector<std::string> readDeploymentFiles(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overloads, a root that is absent or cannot be opened gives an empty list
    // instead of an exception. An error while advancing ends the walk and keeps what was read so
    // far. The visiting order is unspecified, which does not affect the comparison because each
    // library gets the same list.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".json") continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        out.push_back(text.str());
    }
    return out;
}

// Writes compact objects without whitespace, each with five top-level members and one detection.
// Coordinates are drawn from 0 to 1920, and dividing such a draw by 1920 brings the confidence
// into the range 0 to 1.
std::vector<std::string> makePayloads(int count) {
    std::vector<std::string> out;
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> px(0.0, 1920.0);
    for (int i = 0; i < count; ++i) {
        out.push_back(
            "{\"schema\":\"detection.v1\",\"frame_id\":" + std::to_string(100000 + i) +
            ",\"producer_uuid\":\"3f2a-77\",\"detections\":[{\"class_id\":" +
            std::to_string(i % 7) + ",\"confidence\":" + std::to_string(px(rng) / 1920.0) +
            ",\"x_px\":" + std::to_string(px(rng)) + ",\"y_px\":" + std::to_string(px(rng)) +
            ",\"w_px\":64.5,\"h_px\":32.25,\"track_id\":" + std::to_string(i) +
            "}],\"state\":\"tracking\"}");
    }
    return out;
}

// Milliseconds for SwJsonDocument, nlohmann-json and RapidJSON, in the order in which
// interleavedMedians takes its three functions.
struct Row {
    double sw, nl, rj;
};

// Wall-clock medians, and medians of the thread's CPU time: on a loaded machine the wall clock
// also counts the time the thread waited for a core.
struct Rows {
    Row wall, cpu;
};

// Only the difference between two readings on the same thread is meaningful. Work that a measured
// function handed to another thread would not be counted here.
double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Runs the three libraries in turn, round after round, so that load from other processes
// falls on all of them alike; returns each library's medians.
Rows interleavedMedians(int rounds, const std::function<void()>& sw,
                        const std::function<void()>& nl, const std::function<void()>& rj) {
    // Index k selects the same library in t (wall clock), c (CPU time) and fns, so the three
    // orders must stay aligned.
    std::vector<double> t[3], c[3];
    const std::function<void()>* fns[3] = {&sw, &nl, &rj};
    // One untimed call each, so that first-use costs such as lazy set-up and cold caches stay out
    // of the samples.
    for (auto* f : fns) (*f)();  // warm-up
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            // The CPU readings enclose the wall-clock readings, so the wall time covers only the
            // call itself, while the CPU time also includes the two steady_clock reads.
            const double ca = threadCpuMs();
            const auto a = std::chrono::steady_clock::now();
            (*fns[k])();
            const auto b = std::chrono::steady_clock::now();
            c[k].push_back(threadCpuMs() - ca);
            t[k].push_back(std::chrono::duration<double, std::milli>(b - a).count());
        }
    }
    // Sorts in place and takes the middle element, so rounds must be at least 1. With 31 samples
    // that is index 15, with 15 values on either side; an even count would give the upper of the
    // two middle values. Wall and CPU samples are sorted separately, so their medians may come
    // from different rounds.
    auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return Rows{Row{median(t[0]), median(t[1]), median(t[2])},
                Row{median(c[0]), median(c[1]), median(c[2])}};
}

// Every measured function adds a size to this total and main's exit code depends on it, so the
// compiler cannot discard the measured work as unused.
std::size_t sink = 0;

// Prints two lines, wall clock first. The ratios divide the SwJson time by the other one: 5 ms
// against 10 ms prints 0.50x.
void print(const char* what, const Rows& r) {
    std::printf("%-28s %10.3f %10.3f %10.3f    %6.2fx %6.2fx\n", what, r.wall.sw, r.wall.nl,
                r.wall.rj, r.wall.sw / r.wall.nl, r.wall.sw / r.wall.rj);
    std::printf("%-28s %10.3f %10.3f %10.3f    %6.2fx %6.2fx\n", "  thread CPU", r.cpu.sw, r.cpu.nl,
                r.cpu.rj, r.cpu.sw / r.cpu.nl, r.cpu.sw / r.cpu.rj);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string config = makeConfig(1 << 20);
    const std::string nested = makeNested(3 << 20);
    // PAYLOAD_SOURCE_DIR must expand to a string literal, because it is joined to "/deploy" by
    // literal concatenation.
    const std::string deployRoot = argc > 1 ? argv[1] : std::string(PAYLOAD_SOURCE_DIR "/deploy");
    const std::vector<std::string> deployFiles = readDeploymentFiles(deployRoot);
    std::size_t deployBytes = 0;
    for (const auto& f : deployFiles) deployBytes += f.size();
    const std::vector<std::string> payloads = makePayloads(5000);
    std::size_t payloadBytes = 0;
    for (const auto& p : payloads) payloadBytes += p.size();
    std::printf(
        "config: %zu bytes; nested: %zu bytes; deployment: %zu files, %zu bytes (%s); "
        "payloads: %zu objects, %zu bytes\n",
        config.size(), nested.size(), deployFiles.size(), deployBytes, deployRoot.c_str(),
        payloads.size(), payloadBytes);
    std::printf("%-28s %10s %10s %10s    %7s %7s\n", "median ms", "SwJson", "nlohmann", "RapidJSON",
                "Sw/nl", "Sw/rj");

    // The SwString copies are made before any timing starts, so converting from std::string is not
    // charged to SwJsonDocument.
    const SwString swConfig(config);
    std::vector<SwString> swPayloads(payloads.begin(), payloads.end());
    const int runs = 31;

    // Each function creates its document locally, so its destruction falls inside the timed call.
    // The config has two top-level members, so the nlohmann and RapidJSON calls each add 2 to the
    // sink.
    Rows parseConfig = interleavedMedians(
        runs,
        [&] {
            SwJsonDocument d;
            SwString e;
            d.loadFromJson(swConfig, e);
            sink += d.root().toObject().size();
        },
        [&] { sink += nlohmann::json::parse(config).size(); },
        [&] {
            rapidjson::Document d;
            d.Parse(config.c_str(), config.size());
            sink += d.MemberCount();
        });
    print("parse 1 MB config", parseConfig);

    const SwString swNested(nested);
    Rows parseNested = interleavedMedians(
        runs,
        [&] {
            SwJsonDocument d;
            SwString e;
            d.loadFromJson(swNested, e);
            sink += d.root().toObject().size();
        },
        [&] { sink += nlohmann::json::parse(nested).size(); },
        [&] {
            rapidjson::Document d;
            d.Parse(nested.c_str(), nested.size());
            sink += d.MemberCount();
        });
    print("parse 3 MB nested", parseNested);

    std::vector<SwString> swDeploy(deployFiles.begin(), deployFiles.end());
    // One sample covers the whole set of files. If none were found the loops do nothing, and the
    // printed ratios compare only the cost of empty calls.
    Rows parseDeploy = interleavedMedians(
        runs,
        [&] {
            for (const auto& f : swDeploy) {
                SwJsonDocument d;
                SwString e;
                d.loadFromJson(f, e);
                sink += d.root().toObject().size();
            }
        },
        [&] {
            for (const auto& f : deployFiles) sink += nlohmann::json::parse(f).size();
        },
        [&] {
            for (const auto& f : deployFiles) {
                rapidjson::Document d;
                d.Parse(f.c_str(), f.size());
                sink += d.MemberCount();
            }
        });
    print("parse deployment files", parseDeploy);

    // The documents are parsed once, outside the timing, so the samples below contain writing
    // only.
    SwJsonDocument swDoc;
    SwString err;
    swDoc.loadFromJson(swConfig, err);
    const nlohmann::json nlDoc = nlohmann::json::parse(config);
    rapidjson::Document rjDoc;
    rjDoc.Parse(config.c_str(), config.size());
    // The output string or buffer is created anew in every call, so its growth and release count
    // for each library. dump() without an indent and RapidJSON's Writer both produce compact text.
    Rows writeConfig = interleavedMedians(
        runs, [&] { sink += swDoc.toJson().size(); }, [&] { sink += nlDoc.dump().size(); },
        [&] {
            rapidjson::StringBuffer b;
            rapidjson::Writer<rapidjson::StringBuffer> w(b);
            rjDoc.Accept(w);
            sink += b.GetSize();
        });
    print("write 1 MB config", writeConfig);

    // The same after 64 documents were read and dropped: an allocator that handed freed nodes
    // out again last-freed-first would scatter the next document's members in memory.
    SwJsonDocument swAfter;
    nlohmann::json nlAfter;
    rapidjson::Document rjAfter;
    // Runs 65 times: passes 0 to 63 drop their documents and pass 64 keeps them. They are moved or
    // swapped out, since a copy would allocate its nodes afresh and the write below would no
    // longer measure the layout left by parsing.
    for (int i = 0; i <= 64; ++i) {
        SwJsonDocument d;
        d.loadFromJson(swConfig, err);
        if (i == 64) swAfter = std::move(d);
        nlohmann::json n = nlohmann::json::parse(config);
        if (i == 64) nlAfter = std::move(n);
        rapidjson::Document r;
        r.Parse(config.c_str(), config.size());
        if (i == 64) rjAfter.Swap(r);
    }
    Rows writeAfter = interleavedMedians(
        runs, [&] { sink += swAfter.toJson().size(); }, [&] { sink += nlAfter.dump().size(); },
        [&] {
            rapidjson::StringBuffer b;
            rapidjson::Writer<rapidjson::StringBuffer> w(b);
            rjAfter.Accept(w);
            sink += b.GetSize();
        });
    print("write config, 64 docs later", writeAfter);

    // A new document per payload makes set-up and teardown a visible share of the cost. The time
    // printed is for all 5000 objects, so 10 ms means 2 microseconds each.
    Rows parsePayloads = interleavedMedians(
        runs,
        [&] {
            for (const auto& p : swPayloads) {
                SwJsonDocument d;
                SwString e;
                d.loadFromJson(p, e);
                sink += d.root().toObject().size();
            }
        },
        [&] {
            for (const auto& p : payloads) sink += nlohmann::json::parse(p).size();
        },
        [&] {
            for (const auto& p : payloads) {
                rapidjson::Document d;
                d.Parse(p.c_str(), p.size());
                sink += d.MemberCount();
            }
        });
    print("parse 5000 payloads", parsePayloads);

    // rapidjson::Document cannot be copied, so its vector is sized up front and each element
    // parses in place. All 5000 documents per library stay alive through the write test, which
    // therefore walks many separate small trees.
    std::vector<SwJsonDocument> swDocs(payloads.size());
    std::vector<nlohmann::json> nlDocs;
    std::vector<rapidjson::Document> rjDocs(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        swDocs[i].loadFromJson(swPayloads[i], err);
        nlDocs.push_back(nlohmann::json::parse(payloads[i]));
        rjDocs[i].Parse(payloads[i].c_str(), payloads[i].size());
    }
    Rows writePayloads = interleavedMedians(
        runs,
        [&] {
            for (const auto& d : swDocs) sink += d.toJson().size();
        },
        [&] {
            for (const auto& d : nlDocs) sink += d.dump().size();
        },
        [&] {
            for (const auto& d : rjDocs) {
                rapidjson::StringBuffer b;
                rapidjson::Writer<rapidjson::StringBuffer> w(b);
                d.Accept(w);
                sink += b.GetSize();
            }
        });
    print("write 5000 payloads", writePayloads);
    std::printf("(ratios: SwJson time / other library time; below 1 means SwJson is faster)\n");
    // A total of zero means that no call reported any content, and the program then exits with 1.
    return sink == 0 ? 1 : 0;
}
