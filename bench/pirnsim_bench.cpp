// pirnsim playing a scenario of 10,000 mailbox requests over four hub
// instances, through to the S3 resume replay and its verdict; and one
// request repeated a million times, with the peak memory of the process and
// the size of the reports it gives.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <ostream>
#include <streambuf>

#include "sim/Scenario.h"
#include "tools/Engine.h"
#include "tools/Report.h"

namespace {

sim::Scenario TenThousandRequests() {
  sim::Scenario S;
  S.Name = "bench";
  for (uint8_t Id = 0; Id < 4; Id++) {
    S.Instances.push_back({Id, static_cast<uint32_t>(Id) * 0x20 << 20, {}});
  }
  auto Step = [](sim::StepKind Kind) {
    sim::ScenarioStep Out;
    Out.Kind = Kind;
    return Out;
  };
  S.Steps.push_back(Step(sim::StepKind::PciIo));
  // 2,500 requests to each instance, the message and arguments varying.
  for (uint32_t Round = 0; Round < 25; Round++) {
    for (uint32_t Id = 0; Id < 4; Id++) {
      sim::ScenarioStep R = Step(sim::StepKind::Request);
      R.Instance = Id;
      R.Message = Round % 2 == 0 ? 0x001 : 0x010;
      R.Args = {Round, Id, 3, 4, 5, 6};
      R.Repeat = 100;
      S.Steps.push_back(R);
    }
  }
  S.Steps.push_back(Step(sim::StepKind::ReadyToLock));
  S.Steps.push_back(Step(sim::StepKind::ReadyToBoot));
  S.Steps.push_back(Step(sim::StepKind::Resume));
  return S;
}

void BM_Play10000Requests(benchmark::State &State) {
  const sim::Scenario S = TenThousandRequests();
  size_t Requests = 0;
  for (auto _ : State) {
    const pirnsim::PlayResult Result = pirnsim::Play(S, {});
    if (!Result.Report.Good) {
      State.SkipWithError("the replay verdict failed");
      break;
    }
    benchmark::DoNotOptimize(Result.Report.Replay.Registers.size());
    Requests += 10000;
  }
  State.counters["requests_per_second"] =
      benchmark::Counter(static_cast<double>(Requests), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Play10000Requests)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Counts what is written to it and keeps nothing.
class CountingBuffer : public std::streambuf {
 public:
  size_t Count = 0;

 protected:
  int_type overflow(int_type C) override {
    Count += traits_type::eq_int_type(C, traits_type::eof()) ? 0 : 1;
    return traits_type::not_eof(C);
  }
  std::streamsize xsputn(const char *, std::streamsize N) override {
    Count += static_cast<size_t>(N);
    return N;
  }
};

double PeakRssMegabytes() {
  rusage Usage{};
  getrusage(RUSAGE_SELF, &Usage);
  return static_cast<double>(Usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// One request repeated 1,000,000 times after ready-to-lock: the first 36
// calls fill the smallest table, the others lose their entries. The report
// summarises the alike calls, so its size and the memory held stay those of
// a few distinct calls. (Before ready-to-lock every call would add 18
// entries to the S3 Save State script, which the model keeps as the
// firmware would: that memory follows the script, not the report.)
void BM_PlayMillionCallRepeat(benchmark::State &State) {
  sim::Scenario S;
  S.Name = "million";
  S.Instances.push_back({0, 0x20U << 20, {}});
  sim::ScenarioStep Step;
  Step.Kind = sim::StepKind::PciIo;
  S.Steps.push_back(Step);
  Step.Kind = sim::StepKind::ReadyToLock;
  S.Steps.push_back(Step);
  sim::ScenarioStep Request;
  Request.Kind = sim::StepKind::Request;
  Request.Message = 0x001;
  Request.Args = {1, 2, 3, 4, 5, 6};
  Request.Repeat = 1000000;
  S.Steps.push_back(Request);
  Step.Kind = sim::StepKind::ReadyToBoot;
  S.Steps.push_back(Step);
  Step.Kind = sim::StepKind::Resume;
  S.Steps.push_back(Step);

  const double RssBefore = PeakRssMegabytes();
  size_t TextBytes = 0;
  size_t JsonBytes = 0;
  size_t Runs = 0;
  for (auto _ : State) {
    const pirnsim::PlayResult Result = pirnsim::Play(S, {});
    CountingBuffer Counter;
    std::ostream Out(&Counter);
    pirnsim::WriteText(Out, Result.Report, {});
    TextBytes = Counter.Count;
    JsonBytes = pirnsim::ToJson(Result.Report, {}).dump(2).size();
    Runs = Result.Report.Sections[3].Calls.size();
    if (Result.Report.Good || Result.Report.Sections[3].Request->Calls != 1000000) {
      State.SkipWithError("the million calls did not all run, or the lost entries went unnamed");
      return;
    }
  }
  State.counters["calls"] = 1000000;
  State.counters["call_runs_shown"] = static_cast<double>(Runs);
  State.counters["text_report_bytes"] = static_cast<double>(TextBytes);
  State.counters["json_report_bytes"] = static_cast<double>(JsonBytes);
  State.counters["peak_rss_mb"] = PeakRssMegabytes();
  State.counters["peak_rss_growth_mb"] = PeakRssMegabytes() - RssBefore;
}
BENCHMARK(BM_PlayMillionCallRepeat)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
