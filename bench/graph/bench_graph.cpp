// Measures lorquin-graph on 100,000 random vectors and prints each figure beside its baseline:
// (a) phase 1 against a plain read of the same input and a write of the same output size plus a
//     loop doing only the double divisions that phase 1's exact arithmetic requires (the plain
//     I/O alone is shown for information),
// (b) the median query over a 100,000-entry selection (k = 64) against a single-thread streaming
//     read of the same bytes (runs alternating, medians compared) and against numpy's float64
//     matrix-vector product on one thread,
// (c) the program's peak resident memory against 1.05 x (n + selection) KiB + 16 MiB.
#include <errno.h>
#include <fcntl.h>
#include <immintrin.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "graph_child.h"
#include "lorquin/write_all.h"
#include "reference.h"
#include "serve.h"
#include "temp_dir.h"
#include "vectors.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kVectors = 100000;
constexpr uint32_t kSelection = 100000;
constexpr uint32_t kTopK = 64;
constexpr int kPhaseRuns = 9;
constexpr int kQueries = 101;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double minimum(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Obtaining the vector table's memory alone, which the plain I/O does not need.
double table_memory_seconds() {
  const auto start = Clock::now();
  graph::VectorTable table = graph::VectorTable::zeros(kVectors);
  return seconds_since(start);
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || lorquin::write_all(fd, bytes)) {
    std::perror(path.c_str());
    std::exit(1);
  }
  close(fd);
}

int open_fresh_output(const std::string& path) {
  return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

// A run of phase 1 or of its baseline: the host has opened the input and a new, empty output
// file; what is timed ends with both descriptors closed. The output file is removed afterwards,
// outside the timing, so that no run pays for another's page cache or write-back.
template <typename Work>
double timed_run(const std::string& input, const std::string& output, Work work) {
  const int in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = open(output.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) {
    std::perror("open");
    std::exit(1);
  }
  const auto start = Clock::now();
  work(in, out);
  const double s = seconds_since(start);
  unlink(output.c_str());
  return s;
}

// The plain I/O of phase 1: read the input in 8 KiB reads, write as many bytes as the output file
// holds in 8 KiB writes.
double plain_io_seconds(const std::string& input, const std::string& output, size_t out_bytes) {
  return timed_run(input, output, [out_bytes](int in, int out) {
    std::vector<uint8_t> buf(graph::kIoBufferBytes, 1);
    while (read(in, buf.data(), buf.size()) > 0) {
    }
    for (size_t done = 0; done < out_bytes;) {
      const size_t n = std::min(buf.size(), out_bytes - done);
      if (write(out, buf.data(), n) != static_cast<ssize_t>(n)) std::exit(1);
      done += n;
    }
    close(out);
    close(in);
  });
}

// The divisions phase 1 cannot do without, alone, on the same records: each dequantised component
// divided by the vector count (the mean), and each component divided by its row's length (the unit
// vectors), in double and rounded to f32, vectorised as the program's own clones are.
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"))) void divide_rows(
    const uint8_t* records, uint32_t count, float* row) {
  const double n = count;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* record = records + size_t{i} * graph::kRecordBytes;
    float scale;
    std::memcpy(&scale, record + graph::DIMENSION, sizeof scale);
    const double length = 1.0 + std::fabs(static_cast<double>(scale));  // a row's own divisor
    for (size_t j = 0; j < graph::DIMENSION; ++j) {
      const float v = static_cast<float>(static_cast<int8_t>(record[j])) * scale;
      row[j] = static_cast<float>(static_cast<double>(v) / n);
    }
    for (size_t j = 0; j < graph::DIMENSION; ++j) {
      row[j] = static_cast<float>(static_cast<double>(row[j]) / length);
    }
    asm volatile("" : : "r"(row) : "memory");  // every row's quotients count
  }
}

double division_seconds(const std::vector<uint8_t>& input) {
  std::vector<float> row(graph::DIMENSION);
  const auto start = Clock::now();
  divide_rows(input.data() + graph::kHeaderBytes, kVectors, row.data());
  return seconds_since(start);
}

double prepare_seconds(const std::string& input, const std::string& output,
                       graph::VectorTable& table) {
  return timed_run(input, output, [&table](int in, int out) {
    graph::Result<graph::VectorTable> r = graph::prepare_vectors(in, out);
    if (!r.ok()) {
      std::fprintf(stderr, "prepare_vectors: %s\n", graph::describe_error(r.error()).c_str());
      std::exit(1);
    }
    table = std::move(r.value());
  });
}

// Reads every byte of data once, as fast as one thread streams it.
__attribute__((target("avx2"), noinline)) uint64_t stream_read(const float* data, size_t floats) {
  __m256i acc0 = _mm256_setzero_si256(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  const __m256i* p = reinterpret_cast<const __m256i*>(data);
  const size_t vectors = floats / 8;
  for (size_t i = 0; i + 4 <= vectors; i += 4) {
    acc0 = _mm256_xor_si256(acc0, _mm256_load_si256(p + i));
    acc1 = _mm256_xor_si256(acc1, _mm256_load_si256(p + i + 1));
    acc2 = _mm256_xor_si256(acc2, _mm256_load_si256(p + i + 2));
    acc3 = _mm256_xor_si256(acc3, _mm256_load_si256(p + i + 3));
  }
  const __m256i acc = _mm256_xor_si256(_mm256_xor_si256(acc0, acc1), _mm256_xor_si256(acc2, acc3));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  return lanes[0] ^ lanes[1] ^ lanes[2] ^ lanes[3];
}

// The streaming-read baseline over as many bytes as the selection's rows. Its runs alternate
// with the queries, so that both see the same load on the machine.
class StreamBaseline {
 public:
  StreamBaseline() : data_(size_t{kSelection} * graph::DIMENSION) {
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<float>(i);
  }
  double once() {
    const auto start = Clock::now();
    sink_ ^= stream_read(data_.data(), data_.size());
    return seconds_since(start);
  }
  uint64_t sink() const { return sink_; }

 private:
  graph::ZeroedArray<float> data_;
  uint64_t sink_ = 0;
};

struct Medians {
  double query_s;
  double stream_s;
};

// handle_query alone, in this process: the scoring and the reply without the pipes.
Medians in_process_query(graph::VectorTable table, const std::vector<uint32_t>& selection,
                         StreamBaseline& stream, std::mt19937& rng) {
  graph::GraphState state;
  state.vectors = std::move(table);
  if (!graph::handle_configure(state, graph_test::configure_payload(kTopK, 0.0, selection)).ok()) {
    std::exit(1);
  }
  std::vector<double> runs, streams;
  for (int q = 0; q < kQueries; ++q) {
    streams.push_back(stream.once());
    const std::vector<uint8_t> payload = graph_test::query_payload(rng() % kSelection);
    const auto start = Clock::now();
    const graph::Result<graph::Payload> reply = graph::handle_query(state, payload);
    runs.push_back(seconds_since(start));
    if (!reply.ok()) std::exit(1);
  }
  return {median(runs), median(streams)};
}

// numpy's float64 matrix-vector product over the prepared vectors with one BLAS thread; a
// negative result when python3 or numpy is unavailable. The system's python3 comes first: that is
// where the distribution's numpy is installed.
double numpy_seconds(const std::string& prepared_file) {
  const std::string script =
      "import sys, time\n"
      "import numpy as np\n"
      "m = np.fromfile(sys.argv[1], dtype='<f4', offset=1040).reshape(-1, 256).astype(np.float64)\n"
      "q = m[12345].copy()\n"
      "t = []\n"
      "for _ in range(101):\n"
      "    s = time.perf_counter(); r = m @ q; t.append(time.perf_counter() - s)\n"
      "t.sort(); print(t[len(t) // 2])\n";
  const std::string command =
      "OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 MKL_NUM_THREADS=1 BLIS_NUM_THREADS=1 "
      "$(test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3) "
      "-c \"$BENCH_GRAPH_SCRIPT\" '" +
      prepared_file + "' 2>/dev/null";
  setenv("BENCH_GRAPH_SCRIPT", script.c_str(), 1);
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  double s = -1;
  if (std::fscanf(p, "%lf", &s) != 1) s = -1;
  if (pclose(p) != 0) return -1;
  return s;
}

// VmHWM of a running process, in KiB.
long peak_resident_kib(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The host's end of the program's standard output: a pipe of its own, as large as the program
// asks for its replies, read with blocking reads straight into one reused buffer, so that the
// host's reading adds as little as possible to the query time it measures.
class ReplyPipe {
 public:
  ReplyPipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      std::exit(1);
    }
    read_fd_ = ends[0];
    write_fd_ = ends[1];
    (void)fcntl(read_fd_, F_SETPIPE_SZ, 1024 * 1024);
  }
  ~ReplyPipe() {
    close(read_fd_);
    close_write_end();
  }
  ReplyPipe(const ReplyPipe&) = delete;
  ReplyPipe& operator=(const ReplyPipe&) = delete;

  int write_fd() const { return write_fd_; }
  // After the child has its copy: our write end must go, so that the child's exit ends the pipe.
  void close_write_end() {
    if (write_fd_ >= 0) close(write_fd_);
    write_fd_ = -1;
  }

  // One whole frame, header and payload, in frame(); exits when the program stops first.
  void read_frame(host::Process& child) {
    frame_.resize(12);
    if (!read_exact(frame_.data(), 12)) stopped(child);
    const uint32_t payload_len = graph_test::get_u32(frame_, 0);
    frame_.resize(12 + size_t{payload_len});
    if (!read_exact(frame_.data() + 12, payload_len)) stopped(child);
  }
  const std::vector<uint8_t>& frame() const { return frame_; }

 private:
  bool read_exact(uint8_t* data, size_t size) {
    while (size > 0) {
      const ssize_t n = read(read_fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  [[noreturn]] static void stopped(host::Process& child) {
    std::fprintf(stderr, "lorquin-graph stopped: %s\n", child.stderr_text().c_str());
    std::exit(1);
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  std::vector<uint8_t> frame_;
};

void send_request(host::Process& child, const std::vector<uint8_t>& request) {
  if (const std::error_code error = child.write_stdin(request)) {
    std::fprintf(stderr, "lorquin-graph does not read: %s\n", error.message().c_str());
    std::exit(1);
  }
}

void verdict(const char* what, double ratio, double target, bool at_most) {
  const bool ok = at_most ? ratio <= target : ratio < target;
  std::printf("  %-44s %6.3f  (target %s %.2f)  %s\n", what, ratio, at_most ? "<=" : "<", target,
              ok ? "met" : "MISSED");
}

}  // namespace

int main() {
  const host::TempDir dir("bench-graph");
  const std::string input = dir.file("vectors.lgv1");
  const std::string output = dir.file("vectors.lgn1");

  std::mt19937 rng(20261212);
  const std::vector<uint8_t> input_bytes =
      graph_test::input_file(graph_test::random_records(rng, kVectors));
  write_file(input, input_bytes);
  const size_t out_bytes = 16 + 1024 + 1024 * size_t{kVectors};

  // (a) Phase 1, alternating runs so that both see the same page-cache state.
  std::vector<double> plain, divisions, prepare, memory;
  graph::VectorTable table;
  for (int r = 0; r < kPhaseRuns; ++r) {
    plain.push_back(plain_io_seconds(input, output, out_bytes));
    divisions.push_back(division_seconds(input_bytes));
    table = graph::VectorTable();  // the previous run's table goes outside the timing
    prepare.push_back(prepare_seconds(input, output, table));
    memory.push_back(table_memory_seconds());
  }
  const double plain_s = median(plain), prepare_s = median(prepare);
  const double divisions_s = median(divisions);

  // (b) and (c): the program itself, as the host runs it.
  const int in_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_fd = open_fresh_output(output);
  std::vector<double> query_runs, stream_runs;
  long peak_kib = 0;
  StreamBaseline stream;
  std::vector<uint32_t> selection(kSelection);
  for (uint32_t i = 0; i < kSelection; ++i) selection[i] = i;
  std::shuffle(selection.begin(), selection.end(), rng);
  const Medians in_process = in_process_query(std::move(table), selection, stream, rng);
  {
    ReplyPipe replies;
    host::Process child = graph_test::start_graph(
        {.args = {"--stdio"}, .fd3 = in_fd, .fd4 = out_fd, .stdout_fd = replies.write_fd()});
    replies.close_write_end();
    replies.read_frame(child);  // ready
    send_request(child,
                 graph_test::frame(1, 1, graph_test::configure_payload(kTopK, 0.0, selection)));
    replies.read_frame(child);
    for (int q = 0; q < kQueries; ++q) {
      stream_runs.push_back(stream.once());
      const uint32_t position = static_cast<uint32_t>(rng() % kSelection);
      const std::vector<uint8_t> request =
          graph_test::frame(2, static_cast<uint32_t>(q), graph_test::query_payload(position));
      const auto start = Clock::now();
      send_request(child, request);
      replies.read_frame(child);
      query_runs.push_back(seconds_since(start));
      if (graph_test::get_u32(replies.frame(), 12 + 4 * kSelection) != kTopK) {
        std::fprintf(stderr, "unexpected neighbour count\n");
        return 1;
      }
    }
    // The program's own high-water mark: the children's maxrss from wait4 would also count this
    // process, whose memory the child shares until it executes the program.
    peak_kib = peak_resident_kib(child.pid());
    child.close_stdin();
    if (child.wait() != host::ExitStatus::exited(0)) return 1;
  }
  close(in_fd);
  close(out_fd);
  const double query_s = median(query_runs);
  const double stream_s = median(stream_runs);
  if (stream.sink() == 42) std::puts("");
  const double numpy_s = numpy_seconds(output);

  std::printf("lorquin-graph, %u vectors, selection %u, k %u\n", kVectors, kSelection, kTopK);
  std::printf(
      "(a) phase 1 (median of %d): prepare_vectors %.1f ms, plain read %.1f MB + write "
      "%.1f MB %.1f ms, the %u divisions alone %.1f ms\n",
      kPhaseRuns, prepare_s * 1e3, (16 + 260.0 * kVectors) / 1e6, out_bytes / 1e6, plain_s * 1e3,
      2 * kVectors * graph::DIMENSION, divisions_s * 1e3);
  std::printf(
      "    fastest runs: prepare_vectors %.1f ms, plain I/O %.1f ms, divisions %.1f ms; obtaining "
      "the %.0f MB table alone: median %.1f ms\n",
      minimum(prepare) * 1e3, minimum(plain) * 1e3, minimum(divisions) * 1e3,
      1024.0 * kVectors / 1e6, median(memory) * 1e3);
  std::printf("    phase 1 / plain I/O %.3f (for information, without a target)\n",
              prepare_s / plain_s);
  verdict("phase 1 / (plain I/O + divisions)", prepare_s / (plain_s + divisions_s), 1.2, true);
  std::printf(
      "(b) median query (request to whole reply, over pipes) %.2f ms; streaming read of "
      "%.1f MB %.2f ms\n",
      query_s * 1e3, kSelection * 1024 / 1e6, stream_s * 1e3);
  verdict("query over pipes / streaming read", query_s / stream_s, 1.3, true);
  std::printf(
      "    handle_query in process (scores, neighbours, reply; no pipes) %.2f ms; "
      "streaming read in the same stretch %.2f ms\n",
      in_process.query_s * 1e3, in_process.stream_s * 1e3);
  verdict("query in process / streaming read", in_process.query_s / in_process.stream_s, 1.3, true);
  if (numpy_s < 0) {
    std::printf("    numpy comparison skipped: python3 with numpy is not available\n");
  } else {
    std::printf("    numpy float64 matrix-vector product, one BLAS thread: %.2f ms\n",
                numpy_s * 1e3);
    verdict("query / numpy", query_s / numpy_s, 1.0, false);
  }
  const double budget_kib = 1.05 * (kVectors + kSelection) + 16 * 1024;
  std::printf("(c) peak resident memory %ld KiB, budget %.0f KiB\n", peak_kib, budget_kib);
  verdict("peak memory / budget", peak_kib / budget_kib, 1.0, true);
  return 0;
}
