#include "app/run_copy_job.h"

#include <utility>

#include "app/usage.h"
#include "job/copy_job.h"
#include "window/job_display.h"

int RunCopyJob(JobWindow& window, FileSystemPort& fs, std::vector<NativeString> arguments) {
  JobDisplay display(window, UsageLine());
  CopyJob job(display, fs, std::move(arguments));
  window.Prepare();
  job.Run();
  return window.FinishAndWait(job.State().hadErrors);
}
