// --finish-stack FILE: completes a stack file that a killed run left, as
// the stack writer (vq_image_stack.h) would have finished it.
#ifndef VQ_STACK_FINISH_H
#define VQ_STACK_FINISH_H

#include <string>

#include "vq_stack_file.h"

namespace vq_stack {

// Completes a stack that a killed run left (every page's directory, its
// label and time, the description's true count), so that every TIFF reader
// sees every page, marks it finished= (the UTC time of the finishing, in
// done.finished) and sets done. Returns 0 (also for a stack that is already
// finished, left as it is: done.pages stays 0), 2 with the reason in error
// for a file this program did not write, that is cut short or whose counts
// pass its length (left unchanged), or that a run (or another finisher) is
// writing: it holds the file's flock; or 1 when a write fails. Holds the
// flock itself while it works. Any thread, one finisher per file.
int finish_stack_file(const std::string &path, std::string &error, closed_stack &done);

}  // namespace vq_stack

#endif
