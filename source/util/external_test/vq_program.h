// The program's name, as its messages begin with it. No state.
#ifndef VQ_PROGRAM_H
#define VQ_PROGRAM_H

namespace vq_program {

constexpr char program_name[] = "vq_tamsil_external";

}  // namespace vq_program

#endif
