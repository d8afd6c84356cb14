// `orvane group`: grouping a file of spells through the module's exports,
// in parallel, with the answers in input order.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tools/group/answer_output.h"
#include "tools/group/group_modules.h"
#include "tools/group/group_summary.h"
#include "tools/group/read_ahead.h"
#include "tools/group/worker_pool.h"
#include "tools/io/progress_meter.h"
#include "tools/io/run_figures.h"
#include "tools/io/shown_text.h"
#include "tools/io/spell_input.h"

namespace orvane::cli {
namespace {

using grouping::AnswerBuffers;
using grouping::AnswerOutput;
using grouping::Batch;
using grouping::ChooseOutput;
using grouping::Context;
using grouping::kBatchesInFlightPerThread;
using grouping::KeptColumns;
using grouping::kSpellsPerBatch;
using grouping::Modules;
using grouping::OpenModules;
using grouping::OutputHeaderIsSound;
using grouping::ReadAhead;
using grouping::SpellJob;
using grouping::Summary;
using grouping::WorkerPool;
using grouping::WorkSafely;
using grouping::WriteHeader;
using grouping::WriteReport;
using grouping::WriteSummary;

// Reads the input's header (with the schema for CSV and normalising) and
// fills the workers' context from it: kExitOk, or the exit code.
int StartInput(const GroupOptions& options, SpellInput& input,
               Context& context) {
  // The schema tells the CSV columns' shapes and the fields normalised,
  // with the option or to tell what it would mend.
  const std::string schema = context.module->Schema();
  if (const int refused = input.Start(schema); refused != kExitOk) {
    return refused;
  }
  static_cast<InputContext&>(context) = input.context();
  context.input = &input;
  if (!options.normaliseCodes && options.newReference.empty()) {
    context.probe = &input.codeNormaliser();
  }
  if (context.csv && !KeptColumns(options.keep, context)) {
    return kExitDataProblem;
  }
  if (context.csvOut && !OutputHeaderIsSound(context)) return kExitUsage;
  return kExitOk;
}

// Groups every spell on this thread, one job for them all.
template <typename Emit>
void GroupHere(const Context& context, SpellInput& input,
               const AnswerOutput& output, Emit&& emit) {
  AnswerBuffers buffers;
  SpellJob job;
  while (!output.failed() && input.Next(job)) {
    WorkSafely(context, job, buffers);
    emit(job, input.bytesRead());
    job.Reuse();
  }
}

// Groups the spells on `threads` workers, in batches, and emits them in
// input order. The spells are read on a thread of their own: one thread
// that read the input (for CSV, found the rows and gathered them into
// spells) and wrote the answers in turn kept eight workers waiting.
template <typename Emit>
void GroupInBatches(const Context& context, unsigned threads, SpellInput& input,
                    const AnswerOutput& output, Emit&& emit) {
  // Declared in this order so that the workers are done with the batches
  // before these are freed, however the writing ends.
  ReadAhead ahead(kBatchesInFlightPerThread * threads);
  WorkerPool pool(threads, context);
  std::thread reader([&] {
    ahead.Read([&](Batch& batch) {
      batch.spells.resize(kSpellsPerBatch);
      std::size_t filled = 0;
      // Made ready here, not after writing: what the reader allocated is
      // freed on its own thread, where the allocator gives it back at
      // once rather than through its shared lists.
      while (filled < kSpellsPerBatch) {
        SpellJob& job = batch.spells[filled];
        job.Reuse();
        if (!input.Next(job)) break;
        ++filled;
      }
      batch.spells.resize(filled);
      batch.bytesRead = input.bytesRead();
      if (filled > 0) pool.Submit(&batch);
      return filled == kSpellsPerBatch;
    });
  });
  // The reader is joined however the writing ends.
  struct Joined {
    std::thread& thread;
    ReadAhead& ahead;
    ~Joined() {
      ahead.Stop();
      if (thread.joinable()) thread.join();
    }
  } joined{reader, ahead};
  while (Batch* front = ahead.Oldest()) {
    pool.Wait(front);
    for (const SpellJob& job : front->spells) emit(job, front->bytesRead);
    front->done = false;
    // The first write that fails ends the reading; what is read is still
    // counted.
    if (output.failed()) ahead.Stop();
    ahead.Written();
  }
  ahead.Stop();
  reader.join();
  ahead.RethrowFailure();
}

// Groups every spell of the input and writes what it came to, counting it
// in `summary`. False when any line had a problem, the input could not be
// read to its end, or the output could not be written.
bool GroupInput(const GroupOptions& options, const Context& context,
                SpellInput& input, AnswerOutput& output, Summary& summary) {
  const bool showProgress = !options.quiet && isatty(STDERR_FILENO) != 0;
  ProgressMeter progress(showProgress, input.knownSize());
  uint64_t written = 0;
  // The last input line whose answer was written.
  uint64_t answeredLine = 0;
  // A file that is wrong throughout (CSV sent as JSON lines, a column
  // missing in every row) would bury the summary under a line per spell.
  LineMessages messages(options.maxMessages);
  uint64_t lostSpells = 0;
  uint64_t firstLost = 0;
  std::size_t firstLostRows = 0;
  auto emit = [&](const SpellJob& job, uint64_t bytesRead) {
    if (job.lost && lostSpells++ == 0) {
      firstLost = job.line;
      firstLostRows = context.csv ? job.spell.lines.size() : 1;
    }
    if (!job.notes.empty()) progress.Finish();
    for (const std::string& note : job.notes) messages.Say(note);
    output.Put(job.output);
    summary.Add(job);
    if (!output.failed()) {
      answeredLine =
          std::max(answeredLine,
                   job.spell.lines.empty() ? job.line : job.spell.lines.back());
    }
    progress.Update(++written, bytesRead);
  };
  const unsigned threads = std::max(1u, options.threads);
  if (threads == 1) {
    GroupHere(context, input, output, emit);
  } else {
    GroupInBatches(context, threads, input, output, emit);
  }
  progress.Finish();

  std::vector<std::string> failures = input.Failures();
  if (lostSpells > 0) {
    failures.push_back(
        Where(context, firstLost) + "the spell that starts here (" +
        std::to_string(firstLostRows) +
        (firstLostRows == 1 ? " row" : " rows") +
        ") could not be grouped, nor answered with empty rows, for want of "
        "memory" +
        (lostSpells > 1 ? ", nor " + std::to_string(lostSpells - 1) + " more"
                        : std::string()) +
        ": the output lacks their lines");
  }
  for (const std::string& failure : failures) {
    std::fprintf(stderr, "orvane: %s\n", ShownText(failure).c_str());
  }
  bool ok = summary.problems() == 0 && failures.empty();
  // An input that cannot be read to its end is a failure like a write's:
  // the answers so far are not put in place as if they were all.
  if (!failures.empty()) {
    output.Abandon(context.inputName, answeredLine);
    summary.stopped = "the input could not be read to its end";
  } else if (!output.Finish()) {
    ok = false;
    summary.stopped = "the output could not be written";
  }
  if (!summary.stopped.empty()) {
    summary.stopped += answeredLine == 0 ? "; no line was answered"
                                         : "; the lines after line " +
                                               std::to_string(answeredLine) +
                                               " were not answered";
  }
  messages.Finish();
  return ok;
}

// The summary (a comparison's to --summary, a grouping's to stderr) and the
// report. False when one of them could not be written.
bool ReportRun(const GroupOptions& options, const Context& context,
               const Summary& summary, Modules& modules) {
  const bool comparing = !options.newReference.empty();
  RunFigures figures = summary.Figures();
  figures.command = comparing ? "compare" : "group";
  figures.input = context.inputName;
  figures.mode = options.mode;
  figures.runDate = summary.runDate;
  figures.toolVersion = ORVANE_VERSION;
  figures.module = DescribeModule(modules.old);
  figures.options = AnswerOptions(options);
  figures.references.push_back(
      {options.reference, modules.fingerprints[0].get()});
  bool ok = true;
  if (comparing) {
    figures.references.push_back(
        {options.newReference, modules.fingerprints[1].get()});
    if (!WriteSummary(options, figures)) ok = false;
  } else if (!options.quiet) {
    std::fprintf(stderr, "orvane: reference data %s, %s\n",
                 ShownText(options.reference).c_str(),
                 figures.references[0].fingerprint.c_str());
    summary.Print();
  }
  if (!options.report.empty() && !WriteReport(options.report, figures)) {
    ok = false;
  }
  return ok;
}

}  // namespace

int RunGroup(const GroupOptions& options) {
  SpellInput input;
  if (const int refused = input.Open(options); refused != kExitOk) {
    return refused;
  }
  Context context;
  if (const int wrong = ChooseOutput(options, input, context);
      wrong != kExitOk) {
    return wrong;
  }
  if (const int unreadable = input.OpenFile(); unreadable != kExitOk) {
    return unreadable;
  }
  Modules modules;
  if (!OpenModules(options, modules, context)) return kExitDataProblem;
  if (const int refused = StartInput(options, input, context);
      refused != kExitOk) {
    return refused;
  }
  AnswerOutput output;
  if (!output.Open(options.output)) return kExitDataProblem;
  WriteHeader(input, context, output);
  Summary summary(!options.newReference.empty());
  summary.normalising = options.normaliseCodes;
  if (!options.report.empty()) summary.runDate = RunDate(stderr);
  bool ok = GroupInput(options, context, input, output, summary);
  if (!ReportRun(options, context, summary, modules)) ok = false;
  return ok ? kExitOk : kExitDataProblem;
}

}  // namespace orvane::cli
