// End-to-end tests checked against the reference model: a job's inputs are
// written into the test's directory, the built program runs the job, and its
// status, standard output and every byte of its output files must be what
// the model says. Only the e2e_tests target can include this (see e2e.h).
#pragma once

#include <string>

#include "e2e.h"
#include "model.h"

namespace fixture {

class ModelTest : public E2E {
 protected:
  // Writes the inputs, runs the job and checks the status, the whole standard
  // output and every byte of the three output files against the model. The
  // output is compared less the lines the model does not predict when the
  // job prints diagnostics or brings an input into step without the test
  // stating what the offset scan prints.
  model::Expected RunJob(const model::Job& job) {
    for (const model::Input& in : job.inputs) in.rec->Write(Path(in.name));
    model::Expected want = model::Expect(job);
    ran_ = Run(job.Args());
    EXPECT_EQ(want.status, ran_.status);
    bool unstatedScan = false;
    for (const model::Input& in : job.inputs)
      unstatedScan = unstatedScan || (!job.tsr && in.scanLines.empty() && !in.rec->entries.empty() &&
                                      in.rec->entries[0].e7 != 0);
    EXPECT_EQ(want.out, job.debug || unstatedScan ? model::Normalize(ran_.out) : ran_.out);
    EXPECT_EQ("", ran_.err);
    EXPECT_EQ("", model::CompareFiles(want, job, Path(job.outName), job.inputs[0].rec->hd));
    return want;
  }

  RunResult ran_;  // the last run
};

}  // namespace fixture
