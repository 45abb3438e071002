#pragma once

#include "http/router.h"

namespace norla::testing {

// Records an answer the way the server's own answers are recorded (support/answer_recorder.cc), for
// the few that reach the recorder without their body: answers streamed from a file, as the client
// received them. Does nothing while recording is off.
void RecordReceivedAnswer(const http::AnswerRecord& answer);

}  // namespace norla::testing
