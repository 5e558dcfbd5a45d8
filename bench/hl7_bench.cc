// Cost of the per-chunk HL7 work (both renderings and the ACK packet) on the
// framed sample and on a full 4096-byte chunk, next to a plain memcpy of the
// same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "hl7/ack.h"
#include "hl7/hl7_parser.h"
#include "hl7/mllp.h"

namespace {

using kestravon::HL7Parser;

// Arg 0: the framed sample (951 bytes); arg 1: framed samples back to back,
// cut to the largest chunk one receive call returns.
const std::string& input(benchmark::State& state) {
  static const std::string kSample = kestravon::buildHL7Message();
  static const std::string kChunk = [] {
    std::string chunk;
    while (chunk.size() < 4096) chunk += kSample;
    chunk.resize(4096);
    return chunk;
  }();
  const std::string& in = state.range(0) == 0 ? kSample : kChunk;
  state.SetLabel(state.range(0) == 0 ? "sample" : "chunk4096");
  return in;
}

void finish(benchmark::State& state, const std::string& in) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(in.size()));
}

void BM_Memcpy(benchmark::State& state) {
  const std::string& in = input(state);
  std::vector<char> out(in.size());
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), in.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  finish(state, in);
}

void BM_ToDebugText(benchmark::State& state) {
  const std::string& in = input(state);
  const HL7Parser parser(in);
  for (auto _ : state) {
    std::string dump = parser.toDebugText();
    benchmark::DoNotOptimize(dump);
  }
  finish(state, in);
}

void BM_ToYAML(benchmark::State& state) {
  const std::string& in = input(state);
  const HL7Parser parser(in);
  for (auto _ : state) {
    std::string yaml = parser.toYAML();
    benchmark::DoNotOptimize(yaml);
  }
  finish(state, in);
}

// What the decoding server does per chunk: copy in, strip, render.
void BM_ParseAndToYAML(benchmark::State& state) {
  const std::string& in = input(state);
  for (auto _ : state) {
    const HL7Parser parser(in);
    std::string yaml = parser.toYAML();
    benchmark::DoNotOptimize(yaml);
  }
  finish(state, in);
}

void BM_BuildAckHL7Packet(benchmark::State& state) {
  const std::string& in = input(state);
  for (auto _ : state) {
    std::string ack = kestravon::buildAckHL7Packet(in);
    benchmark::DoNotOptimize(ack);
  }
  finish(state, in);
}

// The same without the clock read and local-time conversion.
void BM_BuildAckHL7PacketFixedTime(benchmark::State& state) {
  const std::string& in = input(state);
  const std::time_t now = std::time(nullptr);
  for (auto _ : state) {
    std::string ack = kestravon::buildAckHL7Packet(in, now);
    benchmark::DoNotOptimize(ack);
  }
  finish(state, in);
}

void BM_LocalTimestamp(benchmark::State& state) {
  for (auto _ : state) {
    std::string stamp = kestravon::formatHL7Timestamp(std::time(nullptr));
    benchmark::DoNotOptimize(stamp);
  }
}

BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);
BENCHMARK(BM_ToDebugText)->Arg(0)->Arg(1);
BENCHMARK(BM_ToYAML)->Arg(0)->Arg(1);
BENCHMARK(BM_ParseAndToYAML)->Arg(0)->Arg(1);
BENCHMARK(BM_BuildAckHL7Packet)->Arg(0)->Arg(1);
BENCHMARK(BM_BuildAckHL7PacketFixedTime)->Arg(0)->Arg(1);
BENCHMARK(BM_LocalTimestamp);

}  // namespace

BENCHMARK_MAIN();
