// Loading the store file: read + deserialize_store + validate_store, against
// the floor of reading the same file and running RapidJSON's SAX reader with
// a handler that does nothing (same flags as ours), and against simdjson's
// DOM parse for reference. Stores of 1k, 10k and 100k operations shaped like
// real use: uuids, a few devices, tasks and lists, every kind of field.
//
// Prints `MS <name> <ms>` per measurement (the best of several runs) and
// `RATIO load_<size> <load / bare SAX>`, `RATIO load_100k_vs_simdjson <load / simdjson>`.
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <simdjson.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "measure.h"
#include "store/store.h"
#include "support/store_fixtures.h"

namespace {

using namespace kelvory;
using namespace kelvory::bench;
namespace fs = std::filesystem;

class FileSink final : public json::Sink {
 public:
  explicit FileSink(const fs::path& path) : out_(path, std::ios::binary) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out_) return std::unexpected(std::string("write failed"));
    return {};
  }

 private:
  std::ofstream out_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  bytes.resize(fs::file_size(path));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench_load: %s\n", why.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  std::mt19937_64 random(42);
  fs::path dir = fs::temp_directory_path() / ("kelvory-bench-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct Size {
    const char* name;
    size_t ops;
    int runs;
  };
  const Size sizes[] = {{"1k", 1000, 300}, {"10k", 10000, 60}, {"100k", 100000, 12}};
  std::vector<std::string> ratios;
  for (const Size& size : sizes) {
    fs::path file = dir / ("data-" + std::string(size.name) + ".json");
    {
      store::Store s = testing_support::varied_text_store(size.ops, random);
      FileSink sink(file);
      if (auto w = store::serialize_store(s, sink); !w) die(w.error());
    }

    // The three take turns, so that a busy machine slows all of them alike;
    // each keeps its best run. Each does the whole one-time job, from the
    // file to the parsed result. The loaded Store is freed outside the
    // timing: the program keeps it for its whole run.
    double load = 1e300, sax = 1e300, simd = 1e300;
    for (int run = 0; run < size.runs; ++run) {
      {
        auto start = Clock::now();
        std::string bytes = read_file(file);
        auto s = store::deserialize_store(bytes);
        if (!s) die(s.error());
        if (auto v = store::validate_store(*s); !v) die(v.error());
        load = std::min(load, ms_since(start));
        if (s->ops.size() != size.ops) die("lost operations");
      }
      // A program loads its store into a fresh heap, not one full of the
      // previous run's freed nodes (which glibc would merge on the next big
      // allocation, inside the timing).
      malloc_trim(0);
      {
        auto start = Clock::now();
        std::string bytes = read_file(file);
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::MemoryStream stream(bytes.data(), bytes.size());
        rapidjson::Reader reader;
        constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag |
                                    rapidjson::kParseIterativeFlag;
        if (reader.Parse<kFlags>(stream, handler).IsError()) die("RapidJSON refused the store");
        sax = std::min(sax, ms_since(start));
      }
      {
        auto start = Clock::now();
        simdjson::padded_string bytes;
        if (simdjson::padded_string::load(file.string()).get(bytes)) die("simdjson could not read the file");
        // A load happens once per run of the program: simdjson's parser is
        // made for it, just as deserialize_store builds everything anew.
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (parser.parse(bytes).get(root)) die("simdjson refused the store");
        simd = std::min(simd, ms_since(start));
      }
    }

    std::printf("MS load_%s %.3f\nMS sax_%s %.3f\nMS simdjson_%s %.3f\n", size.name, load, size.name, sax,
                size.name, simd);
    char line[128];
    std::snprintf(line, sizeof line, "RATIO load_%s %.3f", size.name, load / sax);
    ratios.push_back(line);
    std::snprintf(line, sizeof line, "RATIO load_%s_vs_simdjson %.3f", size.name, load / simd);
    ratios.push_back(line);
    fs::remove(file);
  }
  fs::remove_all(dir);
  for (const auto& line : ratios) std::printf("%s\n", line.c_str());
  return 0;
}
